// Plain forms of the object-list, scheduling and configuration-file operations that the
// job messages, the job end and the restore reply use. They go when the full forms land.
#include <chrono>

#include "platform/os/clock.h"
#include "service/core/para.h"
#include "service/core/server-facts.h"

namespace kestel {

int32_t Para::resetServerSessions() {
    for (auto& server : parameter.servers) server->active_sessions = 0;
    return -1;
}

int32_t Para::removeDiskReader(int32_t /*disk*/) {
    return -1;  // no disk list yet
}

// Hands out the next group of waiting files and returns how many slots were filled, so slots needs
// room for 8. With nothing waiting it returns 0 and leaves server and slots alone.
int32_t Para::getNextRestoreFiles(Fileinfo* slots, std::u16string& server, int32_t session, int32_t index) {
    if (index == -1) index = default_request_index;
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    auto waiting = [](const Fileinfo& f) { return f.state == STATE_NEW || f.state == STATE_WAITING_RESTORE; };
    auto fill = [&](Fileinfo& slot, Fileinfo& e) {
        // The entry stops being a waiting one here, which keeps a later call from handing it out
        // again.
        e.state = STATE_IN_RESTORE;
        e.start_time = now;
        e.session = session;
        // Cleared first, so that no field keeps a value from the slot's earlier use.
        slot = Fileinfo();
        slot.bid = e.getShortBID() == u"#NULL" ? parameter.bidprefix : e.bid;
        slot.session = session;
        slot.number = e.number;
        slot.copy = e.copy;
        slot.request_index = index;
        slot.filename = e.filename;
        slot.size = e.size;
        slot.targetname = e.targetname;
        slot.server = e.server;
    };
    size_t at = 0;
    while (at < restore_list.size() && !waiting(*restore_list[at])) ++at;
    if (at == restore_list.size()) return 0;
    Fileinfo& e = *restore_list[at];
    fill(slots[0], e);
    server = e.server;
    // Read before request_index is overwritten below, because the loop still compares the other
    // entries with the old value.
    const int32_t sequence = e.request_index;
    const std::u16string shortBid = e.getShortBID();
    e.request_index = index;
    int32_t count = 1;
    // Only files with the first one's request index and short BID join it. Of ten such files this
    // call takes eight, and the next call begins with the ninth.
    for (size_t i = at + 1; i < restore_list.size() && count < 8; ++i) {
        Fileinfo& f = *restore_list[i];
        if (!waiting(f) || f.request_index != sequence || f.getShortBID() != shortBid) continue;
        fill(slots[count], f);
        f.request_index = index;
        ++count;
    }
    return count;
}

// Switches the restore to the copy number of a parked entry for the lost file and returns that
// number, or 0 when there is no such entry or its copy is 0.
int32_t Para::getInactiveRedolog(Fileinfo& lost) {
    auto& list = restore_list;
    const Fileinfo* parked = nullptr;
    for (const auto& f : list) {
        if (f->filename == lost.filename && f->state == STATE_PARKED) {
            parked = f.get();
            break;
        }
    }
    if (parked == nullptr || parked->copy == 0) return 0;
    const int32_t c = parked->copy;
    auto inWork = [](const Fileinfo& f) {
        return f.state == STATE_WAITING_RESTORE || f.state == STATE_IN_RESTORE;
    };
    // The parked copy is the lost one itself. If another copy of the file is already waiting or
    // being restored, its number is the answer and no state changes.
    if (c == lost.copy) {
        for (const auto& f : list) {
            if (f->filename == lost.filename && inWork(*f)) return f->copy;
        }
    }
    // Each file in work changes places with its copy c, provided that copy exists and is not lost;
    // a file without one stays as it is.
    for (auto& x : list) {
        if (!inWork(*x)) continue;
        for (auto& y : list) {
            if (y->filename == x->filename && y->copy == c && y->state != STATE_LOST) {
                // An interim state, because the outer loop may still reach this entry. If it were
                // already STATE_WAITING_RESTORE, it would count as in work, find itself as copy c
                // and end up parked.
                y->state = STATE_TO_RESTORE;
                x->state = STATE_TO_PARK;
                break;
            }
        }
    }
    // Only now, with all pairs marked, do the interim states become the real ones.
    for (auto& f : list) {
        if (f->state == STATE_TO_PARK)
            f->state = STATE_PARKED;
        else if (f->state == STATE_TO_RESTORE)
            f->state = STATE_WAITING_RESTORE;
    }
    return c;
}

std::u16string Para::getVornPassword(const std::u16string& server) {
    for (const auto& s : parameter.servers) {
        if (s->name == server) return s->password;
    }
    return {};
}

std::u16string Para::getVornNodename(const std::u16string& server) {
    for (const auto& s : parameter.servers) {
        if (s->name == server) return s->node;
    }
    return {};
}

int32_t Para::savezuqfile(int32_t /*error*/) {
    return 0;  // no configuration file yet
}

namespace {

std::u16string classList(const std::vector<std::unique_ptr<Mgmtclass>>& classes) {
    std::u16string out;
    // Unavailable classes appear in brackets and each name is followed by a blank: A available and
    // B not gives "A [B] ".
    for (const auto& c : classes) out += c->available ? c->name + u" " : u"[" + c->name + u"] ";
    return out;
}

}  // namespace

ServerFacts serverFacts(const Vornserver& server, int32_t function) {
    ServerFacts facts;
    // Decided before ok and assigned_sessions are looked at, so a password job can use a server
    // that has no share of sessions.
    if (function == FUNCTION_PASSWORD) {
        facts.usable = true;
    } else if (server.ok == 0 || server.assigned_sessions == 0) {
        facts.usable = false;
    } else if (function == FUNCTION_BACKUP) {
        const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
        std::tm local{};
        // Job threads may get here at the same time, and localtime would share one static buffer
        // between them.
        localtime_r(&now, &local);
        // tm_wday counts from Sunday as 0, so on a Wednesday in local time entry 3 of use_at
        // decides.
        facts.usable = server.use_at[static_cast<size_t>(local.tm_wday % 7)] != 0;
    } else {
        facts.usable = true;
    }
    // The entry keeps no server-reported texts yet: they stay empty.
    facts.backupClasses = classList(server.backup_classes);
    facts.archiveClasses = classList(server.archive_classes);
    return facts;
}

int32_t Para::getParallelSessions() {
    return parameter.db == DB_BLAPI ? 1 : parameter.max_sessions;
}

int32_t Para::getMultiplexedFiles() {
    const Parameter& p = parameter;
    // These three kinds of job get one file per session, whatever the profile asks for.
    if (p.bi_caller == CALLER_BRARCHIVE || p.bi_request == REQUEST_OLD || p.db == DB_BLAPI) return 1;
    return p.multiplexing;
}

int32_t Para::getRLCompression() {
    const Parameter& p = parameter;
    // The same three cases as in getMultiplexedFiles, here with compression off.
    if (p.bi_caller == CALLER_BRARCHIVE || p.bi_request == REQUEST_OLD || p.db == DB_BLAPI) return 0;
    return p.rl_compression;
}

}  // namespace kestel
