// Scheduling of a backup's objects over sessions, disks, storage servers and management classes.
#include <algorithm>
#include <ctime>

#include "framework/log/function-trace.h"
#include "framework/text/format.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "service/core/vornserver.h"

namespace kestel {

namespace {

// Both values of mode steer how closely a session keeps to one copy number: HA can end a request
// or narrow the search by copy, while HP has no preferred copy after a release.
constexpr int32_t kModeHA = 0;
constexpr int32_t kModeHP = 1;

// A record can be handed out only in these two states. Once getNextFiles sets STATE_IN_BACKUP,
// every search below skips it until returnFiles puts the earlier state back.
bool waiting(const Fileinfo& record) {
    return record.state == STATE_NEW || record.state == STATE_WAITING_BACKUP;
}

}  // namespace

int32_t Para::getParallelSessions() const {
    return parameter.db == DB_BLAPI ? 1 : parameter.max_sessions;
}

// This is the upper bound of one getNextFiles request, so a BRARCHIVE request gets at most one
// file whatever the multiplexing setting.
int32_t Para::getMultiplexedFiles() const {
    if (parameter.bi_caller == CALLER_BRARCHIVE || parameter.bi_request == REQUEST_OLD ||
        parameter.db == DB_BLAPI)
        return 1;
    return parameter.multiplexing;
}

int32_t Para::getRLCompression() const {
    if (parameter.bi_caller == CALLER_BRARCHIVE || parameter.bi_request == REQUEST_OLD ||
        parameter.db == DB_BLAPI)
        return 0;
    return parameter.rl_compression;
}

std::u16string Para::getBID() {
    JobLock lock(job_mutex);
    return parameter.bid;
}

// Hands waiting records to a session and copies what it needs into slots. Choosing and marking
// happen under one lock, so two sessions cannot pick the same record; the search helpers take no
// lock themselves. The result is the number of slots filled: 0 after a stop or when nothing fits,
// and possibly fewer than asked for.
int32_t Para::getNextFiles(std::span<Fileinfo> slots, const std::u16string& server,
                           const std::u16string& mgmtclass, int32_t session, int32_t index) {
    JobLock lock(job_mutex);
    if (stop_sent) return 0;
    if (index == -1) index = stream_index;
    // Both bounds matter: a multiplexing of 4 with 2 slots gives a limit of 2, and an empty span
    // gives 0 and leaves the list untouched.
    const int32_t limit =
        static_cast<int32_t>(std::min<int64_t>(getMultiplexedFiles(), static_cast<int64_t>(slots.size())));
    int32_t count = 0;
    while (count < limit) {
        Fileinfo* r = nullptr;
        if (parameter.bi_caller == CALLER_BRARCHIVE) {
            const int32_t copy = getCopyNumberFromMgmtReleased();
            bool anyCopy = copy == -1;
            if (copy != -1) {
                // With 4 parallel sessions and redologs 2 in HA mode, finding nothing here ends
                // the request and keeps the released pair. With 1 session the search widens to
                // other copies, since no other session would take them.
                r = GetNextFileWithCopyNumber(copy);
                if (r == nullptr) {
                    // Every copy number has sessions of its own, and this one's has nothing left.
                    if (parameter.redologs > 1 && getParallelSessions() >= parameter.redologs &&
                        mode == kModeHA)
                        return count;
                    anyCopy = true;
                }
            }
            if (anyCopy) {
                // The next file may carry another copy number than the released class serves.
                // Forgetting the pair makes getServerAndMgmtclass search afresh instead of handing
                // it out again.
                released_server.clear();
                released_mgmtclass.clear();
                r = GetNextFile();
            }
        } else {
            r = GetNextFileOnIdleDisk();
            if (r == nullptr) r = GetNextFileOnAnyDisk();
        }
        if (r == nullptr) break;
        // Readers are counted before the next turn of the loop, so GetNextFileOnIdleDisk sees
        // these disks as busy and spreads even a single request over different disks.
        for (int32_t disk : r->disks) addDiskReader(disk);
        // Kept so that returnFiles can tell a new record from one that was already waiting for
        // backup.
        r->previous_state = r->state;
        r->state = STATE_IN_BACKUP;
        r->session = session;
        r->request_index = index;
        r->setServer(server);
        r->setMgmtclass(mgmtclass);

        Fileinfo& slot = slots[static_cast<size_t>(count)];
        slot.session = session;
        slot.copy = r->copy;
        slot.request_index = index;
        slot.number = r->number;
        slot.setfilename(r->getfilename());
        slot.size = r->size;
        slot.setServer(server);
        slot.setMgmtclass(mgmtclass);
        ++count;
    }
    return count;
}

// Takes the first waiting record in list order whose disks all have no reader. One busy disk rules
// a record out, and a record without disks counts as idle.
Fileinfo* Para::GetNextFileOnIdleDisk() {
    for (auto& record : backup_list) {
        if (!waiting(*record)) continue;
        const bool idle = std::all_of(record->disks.begin(), record->disks.end(),
                                      [this](int32_t disk) { return getDiskReaders(disk) == 0; });
        if (idle) return record.get();
    }
    return nullptr;
}

Fileinfo* Para::GetNextFileOnAnyDisk() {
    for (auto& record : backup_list) {
        if (waiting(*record)) return record.get();
    }
    return nullptr;
}

Fileinfo* Para::GetNextFileWithCopyNumber(int32_t copy) {
    for (auto& record : backup_list) {
        if (waiting(*record) && record->copy == copy) return record.get();
    }
    return nullptr;
}

// Finds the next redo log file for any copy. In HA mode with fewer sessions than copies, low copy
// numbers go first through a window that widens only when nothing inside it can be taken. With 2
// sessions and redologs 4, copies up to 2 are tried first, then up to 4.
Fileinfo* Para::GetNextFile() {
    const int32_t sessionsOfJob = getParallelSessions();
    // A job without sessions still widens its window, one copy at a time.
    const int32_t step = std::max(sessionsOfJob, 1);
    // Zero means that the window has not been opened yet. It is a member, so a later call goes on
    // from the width already reached.
    if (copy_window == 0) copy_window = step;
    if (sessionsOfJob < parameter.redologs && mode == kModeHA) {
        for (;;) {
            for (auto& record : backup_list) {
                if (waiting(*record) && record->copy <= copy_window && isCopyNumberAvailable(record->copy))
                    return record.get();
            }
            // Tested after the search, so the full width gets one pass before giving up. The step
            // is at least 1, which guarantees that the loop ends.
            if (copy_window >= parameter.redologs) return nullptr;
            copy_window += step;
        }
    }
    for (auto& record : backup_list) {
        if (waiting(*record) && isCopyNumberAvailable(record->copy)) return record.get();
    }
    return nullptr;
}

// Tells whether a file of this copy could be stored now. Numbers up to 0 and jobs not tied to
// copies pass at once; otherwise one usable server needs both a free assigned session and an
// available archive class of that copy.
bool Para::isCopyNumberAvailable(int32_t copy) const {
    if (copy <= 0) return true;
    const int32_t caller = parameter.bi_caller;
    if (caller == CALLER_BRBACKUP || caller == 0) return true;
    if (caller == CALLER_BRARCHIVE && parameter.redologs <= 1) return true;
    for (const auto& server : parameter.servers) {
        if (!server->isAvailable(parameter.bi_function)) continue;
        if (server->active_sessions >= server->assigned_sessions) continue;
        for (const auto& c : server->archive_classes) {
            if (c->available == 1 && c->copy == copy) return true;
        }
    }
    return false;
}

// Gives the copy number served by the class just released, so that the session can go on with the
// same copy. -1 means no preference and sends getNextFiles to the general search.
int32_t Para::getCopyNumberFromMgmtReleased() {
    if (mode == kModeHP) {
        if (log)
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::getCopyNumberFromMgmtReleased",
                           kvz::wformat(u"mode = %d (HP)", mode));
        return -1;
    }
    if (released_server.empty() || released_mgmtclass.empty()) return -1;
    const Vornserver* server = findServer(released_server);
    return server != nullptr ? server->getArchiveMgmtclassCopy(released_mgmtclass) : -1;
}

// Undoes getNextFiles for files that were not backed up. A negative count is taken as 0, and a
// count beyond the span is cut to its size.
void Para::returnFiles(std::span<const Fileinfo> slots, int32_t count) {
    JobLock lock(job_mutex);
    const size_t n = std::min(slots.size(), static_cast<size_t>(std::max(count, 0)));
    for (size_t i = 0; i < n; ++i) {
        for (auto& record : backup_list) {
            // The state test keeps the reader counts right: a slot listed twice finds its record
            // no longer in backup and does not remove the disk readers a second time.
            if (record->state != STATE_IN_BACKUP || !record->equals(slots[i])) continue;
            for (int32_t disk : record->disks) removeDiskReader(disk);
            record->state = record->previous_state;
            record->session = -1;
            break;
        }
    }
}

bool Para::getServerAndMgmtclass(std::u16string& server, std::u16string& mgmtclass, int32_t copy) {
    JobLock lock(job_mutex);
    const bool archive = !(parameter.bi_caller == CALLER_BRBACKUP || parameter.bi_caller == 0);
    // A pair left by releaseSession and releaseMgmtclass goes ahead of the search, and copy plays
    // no part then. The session is counted again because releaseSession had subtracted it.
    if (!released_server.empty() && !released_mgmtclass.empty()) {
        server = released_server;
        mgmtclass = released_mgmtclass;
        if (Vornserver* entry = findServer(server)) {
            ++entry->active_sessions;
            if (archive)
                entry->takeArchiveMgmtclass(mgmtclass);
            else
                entry->takeBackupMgmtclass(mgmtclass);
        }
        return true;
    }
    // The first pass asks for a class with ignoreUsed 0, and only when no server yields one does
    // the second ask with 1.
    for (int32_t ignoreUsed = 0; ignoreUsed <= 1; ++ignoreUsed) {
        if (log)
            OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::getServerAndMgmtclass",
                           kvz::wformat(u"ignore used = %d", ignoreUsed));
        for (const auto& entry : parameter.servers) {
            const bool usable = entry->isAvailable(parameter.bi_function);
            if (usable && entry->active_sessions < entry->session_limit) {
                server = entry->name;
                mgmtclass = getMgmtclass(entry->name, ignoreUsed, copy);
                if (!mgmtclass.empty()) {
                    ++entry->active_sessions;
                    return true;
                }
            }
            // In HA mode the second pass tries the first usable server only.
            if (ignoreUsed == 1 && mode == kModeHA && usable) break;
        }
    }
    // On failure server may still name the last entry tried, so the result or the empty class is
    // what tells the caller.
    mgmtclass.clear();
    return false;
}

// Records a server choice made after the files were handed out. It changes neither state nor disk
// readers, so returnFiles still works on these records.
void Para::assignServerAndMgmtclass(std::span<const Fileinfo> slots, int32_t count, int32_t session,
                                    const std::u16string& server, const std::u16string& mgmtclass) {
    JobLock lock(job_mutex);
    const auto chosen = slots.first(std::min(slots.size(), static_cast<size_t>(std::max(count, 0))));
    for (auto& record : backup_list) {
        const bool inRequest = std::any_of(chosen.begin(), chosen.end(),
                                           [&](const Fileinfo& slot) { return record->equals(slot); });
        if (!inRequest) continue;
        record->setServer(server);
        record->setMgmtclass(mgmtclass);
        record->session = session;
    }
}

// An empty result means an unknown server or no fitting class. The copy number binds only for
// BRARCHIVE with more than one redo log copy; otherwise the flag lets any copy do.
std::u16string Para::getMgmtclass(const std::u16string& server, int32_t ignoreUsed, int32_t copy) {
    const bool anyCopy = !(parameter.bi_caller == CALLER_BRARCHIVE && parameter.redologs > 1);
    Vornserver* entry = findServer(server);
    if (entry == nullptr) return {};
    const uint8_t flag = anyCopy ? 1 : 0;
    return parameter.bi_caller == CALLER_BRARCHIVE ? entry->getnextArchiveMgmtclass(ignoreUsed, copy, flag)
                                                   : entry->getnextBackupMgmtclass(ignoreUsed, copy, flag);
}

int32_t Para::releaseMgmtclass(const std::u16string& server, const std::u16string& mgmtclass) {
    released_mgmtclass = mgmtclass;
    Vornserver* entry = findServer(server);
    if (entry == nullptr) return 0;
    return parameter.bi_caller == CALLER_BRARCHIVE ? entry->releaseArchiveMgmtclass(mgmtclass)
                                                   : entry->releaseBackupMgmtclass(mgmtclass);
}

// Reserves a session on the first usable server with room and returns its name, or an empty string
// when there is none.
std::u16string Para::getFreeServer(bool takeAll) {
    for (const auto& entry : parameter.servers) {
        if (!entry->isAvailable(parameter.bi_function) || entry->active_sessions >= entry->session_limit)
            continue;
        // With a limit of 4 and 1 active session, takeAll raises the count to 4, so the limit test
        // above passes this server over for later callers.
        if (takeAll)
            entry->active_sessions = entry->session_limit;
        else
            ++entry->active_sessions;
        return entry->name;
    }
    return {};
}

// Remembers the server for reuse and returns its remaining sessions. An unknown name gives -1 and
// leaves the remembered server as it was.
int32_t Para::releaseSession(const std::u16string& server) {
    Vornserver* entry = findServer(server);
    if (entry == nullptr) return -1;
    released_server = entry->name;
    return --entry->active_sessions;
}

int32_t Para::resetServerSessions() {
    for (const auto& entry : parameter.servers) entry->active_sessions = 0;
    return -1;
}

Vornserver* Para::findServer(const std::u16string& name) const {
    for (const auto& entry : parameter.servers) {
        if (entry->name == name) return entry.get();
    }
    return nullptr;
}

}  // namespace kestel
