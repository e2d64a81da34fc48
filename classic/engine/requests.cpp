// The requests sent to agents and the handlers of their results.
#include "classic/engine/requests.h"

#include <algorithm>
#include <ctime>

#include "classic/engine/agents.h"
#include "classic/engine/cformat.h"
#include "classic/engine/disk-sort.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/perfmon.h"
#include "classic/engine/servers.h"
#include "classic/engine/utilities.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Looks an agent up by the index stored in its entry, not by its place in the list. The result is
// null for an unknown index and also for an agent marked dead, so callers must test it.
ProcEntry* liveProc(RunState& rs, int index) {
    for (ProcEntry& p : rs.work.procs)
        if (p.index == index && !p.dead) return &p;
    return nullptr;
}

// The query and delete requests ignore the index they are given and go to this agent, the first in
// the list that is not dead. Null means that none is left.
ProcEntry* firstProc(RunState& rs) {
    for (ProcEntry& p : rs.work.procs)
        if (!p.dead) return &p;
    return nullptr;
}

// The order is part of the message: both backup and restore requests carry these five values by
// position, so a change here must be matched where the agent reads them.
std::array<int32_t, 5> testSwitches(const RunState& rs) {
    return {rs.perfTest[0], rs.perfTest[1], rs.perfTest[2], rs.randomContent, rs.timeoutMillisec};
}

// A timeout of 1000 counts as not set. Any other value, or any of the three performance switches,
// makes do_backup_ok_msg add up the stage times.
bool anyTestSwitch(const RunState& rs) {
    return rs.perfTest[0] || rs.perfTest[1] || rs.perfTest[2] || rs.timeoutMillisec != 1000;
}

void progress(RunState& rs, bool backup) {
    Work& w = rs.work;
    const time_t now = ::time(nullptr);
    const long elapsed = static_cast<long>(now - rs.startOfRun);
    // A total of 0.1 or less counts as finished, which also avoids a division by zero. With 30 of
    // 120 bytes done this gives 25.0, and the second message then reports 90 left and 75.0
    // percent.
    const double percent = w.totalBytes <= 0.1 ? 100.0 : w.bytesDone / w.totalBytes * 100.0;
    const long remaining = estimateSeconds(elapsed, w.totalBytes, w.bytesDone);
    // A negative estimate means that no end time can be given, so dashes are shown in place of a
    // clock time.
    const std::string end = remaining < 0 ? std::string("--:--:--") : clockText(remaining);
    logMessage(rs, ZUQ0023I, kToAll, clockText(0), sizeText(w.bytesDone), percent, sizeText(w.totalBytes),
               end);
    const double left = w.totalBytes - w.bytesDone;
    if (backup)
        logMessage(rs, ZUQ0011I, kToAll, sizeText(left), 100.0 - percent, sizeText(w.totalBytes));
    else
        logMessage(rs, ZUQ0012I, kToAll, sizeText(left), 100.0 - percent, sizeText(w.totalBytes));
}

// Adds up the first six values. The seventh, values[6], is no time but the compression ratio that
// do_backup_ok_msg reads, so the bound must stay at six.
void addStageTimes(RunState& rs, const proto::FileStats& s) {
    for (size_t k = 0; k < 6; ++k) rs.work.stageTimes[k] += s.values[k];
}

// The next request for the agent after a handled result.
int nextRequest(RunState& rs, ProcEntry& proc, bool backup) {
    const int index = proc.index;
    // The agent must be set to 0 before the next file is asked for: both functions below return at
    // once, with nothing sent, while its status is not 0.
    SetProc(rs, index, 0);
    return backup ? backup_next_file(rs, index) : (restore_next_file(rs, index), 0);
}

// A restore takes no session of a server (its login is only looked up), so only a backup releases.
void releaseFirst(RunState& rs, ProcEntry& proc, bool backup, const std::string& server,
                  const std::string& mgmt, bool& ok) {
    // The flag is cleared before the release is tried and whatever its result, so the entry no
    // longer claims a session even when relServer fails and ok becomes false.
    proc.holdsSession = false;
    ok = !backup || relServer(rs, server, mgmt) == 0;
}

bool atWork(const FileRecord& r) {
    return r.status == kBackupRunning || r.status == kRestoreRunning;
}

// The record of the agent's request that a result slot names, taken off the request: the one of
// that copy (0 = any), else one of any copy; none when it is no longer at work. Another request
// may carry the same file under another backup id, so the lists are not searched by name.
FileRecord* takeInFlight(ProcEntry& proc, const std::string& name, int copy) {
    // A result may name the file by either of the record's two names, so both are compared.
    auto named = [&](const FileRecord* r) { return r->name == name || r->real == name; };
    // With copies 1 and 2 of one file in the same request, a result for copy 2 takes the second
    // record. With copy 0, as the restore handlers pass it, the first record of that name is
    // taken.
    auto at = std::find_if(proc.inFlight.begin(), proc.inFlight.end(),
                           [&](const FileRecord* r) { return named(r) && (copy == 0 || r->copy == copy); });
    if (at == proc.inFlight.end()) at = std::find_if(proc.inFlight.begin(), proc.inFlight.end(), named);
    if (at == proc.inFlight.end()) return nullptr;
    FileRecord* r = *at;
    // The record leaves the list even if it turns out to be no longer at work. A second slot with
    // the same name therefore gets the next matching record, or none, and no record is settled
    // twice.
    proc.inFlight.erase(at);
    return atWork(*r) ? r : nullptr;
}

}  // namespace

// Asks for up to eight files and sends them as one request with one server and one class. Returns
// 0 when a request went out or there was nothing to do, 1 when the agent is unknown or dead, and
// -1 when the choice of files failed.
int backup_next_file(RunState& rs, int index) {
    Work& w = rs.work;
    if (w.procs.empty()) {
        writeStderr("backup_next_file(): proclist empty!!!\n");
        return 0;
    }
    // A session limit of 0 or less means no limit. With a limit of 4 and 4 already running,
    // nothing is sent and the files keep waiting.
    if (w.running >= rs.sessions && rs.sessions > 0) {
        writeStdout(cformat("process %2d: to many processes activ: only %d allowed\n", index, rs.sessions));
        return 0;
    }
    ProcEntry* proc = liveProc(rs, index);
    if (!proc) return 1;
    // An agent that still has a request must not get a second one, since inFlight is replaced as a
    // whole when a request is sent and the records of the first would be lost.
    if (proc->status != 0) return 0;
    Slots names;
    std::array<double, 8> sizes{};
    std::array<int, 8> copies{};
    Records records{};
    const int found = getNextBackupFiles(rs, names, sizes, copies, &records);
    if (found < 0) return -1;
    if (found == 0) {
        // This agent has no more work, so it is stopped and the call is repeated for another idle
        // one. The recursion ends when nextIdleProcess gives a negative index.
        stop_agents(rs, index);
        const int next = nextIdleProcess(rs);
        return next >= 0 ? backup_next_file(rs, next) : 0;
    }
    perfmon_send_agentstart(rs, index, names, copies);
    for (int i = 0; i < found; ++i)
        CLASSIC_TRACE(rs, 1, "GetNextBackupFile for node '%s' is '%s'", w.hostName,
                      names[static_cast<size_t>(i)]);
    // One number serves the whole batch: three files sent together share it, in their records and
    // in their backup ids. A restore instead counts up for each file.
    ++w.backupRequests;
    proto::BackupRequest req;
    ServConf server;
    std::string mgmt;
    bool chosen = false;
    std::vector<FileRecord*> taken;
    for (int i = 0; i < found; ++i) {
        const size_t s = static_cast<size_t>(i);
        FileRecord* r = records[s];
        if (!r) {
            writeStderr("No file found\n");
            continue;
        }
        if (!chosen) {
            // The copy number of the first record found decides the server and class for the whole
            // batch. On failure the loop is left before any record has been changed, and the
            // branch after it puts the files back.
            if (getVornMgmt(rs, server, mgmt, copies[s]) != 0) break;
            chosen = true;
        }
        r->request = w.backupRequests;
        const std::string shown = server.name.empty() ? "default" : server.name;
        if (r->copy == 0)
            outMessage(rs, ZUQ0027I, clockText(0), r->index, w.objects, r->name, sizeText(r->size), mgmt,
                       shown);
        else
            outMessage(rs, ZUQ0026I, clockText(0), r->index, w.objects, r->name, sizeText(r->size), mgmt,
                       shown, static_cast<int>(r->copy));
        // The id is built from the server, the class, the request number and the copy, so it can
        // be made only after the server is chosen. The same text goes to the agent and stays in
        // the record for later messages.
        r->bid = makeObjectDesc(rs.runBid, server.name, mgmt, w.backupRequests, r->copy, rs.currentVersion,
                                rs.startSecond, rs.caller == kBrarchive);
        req.names[s] = r->name;
        req.descs[s] = r->bid;
        req.sizes[s] = r->size;
        req.copies[s] = r->copy;
        taken.push_back(r);
    }
    if (!chosen) {
        // No server or class for this batch now: the files wait again; without any other agent at
        // work nothing can free one, so they fail.
        for (int i = 0; i < found; ++i) {
            FileRecord* r = records[static_cast<size_t>(i)];
            if (!r) continue;
            // The files were already handed out by getNextBackupFiles, so their disks must be
            // given back here, as no result will ever arrive to do it.
            diskRelease(rs, r->disk);
            if (w.running == 0) {
                r->status = kFailed;
                resultLine(rs, errorLine(r->name));
                rs.raise(2);
            } else {
                r->status = kBackupWaiting;
            }
        }
        stop_agents(rs, index);
        return 0;
    }
    req.server = server.name;
    req.mgmt = mgmt;
    req.password = server.password;
    req.node = server.node;
    req.retries = rs.retries;
    req.delay = randomUpto(rs.tcpWait);
    req.diskBuffer = rs.diskBuffer;
    req.vornBuffer = rs.vornBuffer;
    req.compression = rs.rlCompression;
    req.tests = testSwitches(rs);
    // The entry is completed before the message is sent: takeInFlight finds the records of the
    // result through inFlight, and holdsSession notes the session that releaseFirst gives back.
    SetProc(rs, index, 1);
    proc->inFlight = taken;
    proc->server = server.name;
    proc->mgmt = mgmt;
    proc->holdsSession = true;
    rs.releasedServer.clear();
    rs.releasedClass.clear();
    proto::send_backup_msg(proc->fd, req);
    return 0;
}

// Works like backup_next_file, but the files are chosen for the agent's host and the server comes
// with them, so no class is chosen and no session is held. It returns 1 for an unknown or dead
// agent, otherwise 0.
int restore_next_file(RunState& rs, int index) {
    Work& w = rs.work;
    if (w.procs.empty()) {
        writeStderr("restore_next_file(): ProcList empty!!!\n");
        return 0;
    }
    if (w.running > rs.sessions && rs.sessions > 0) {
        writeStdout(cformat("process %2d: to many processes activ: only %d allowed\n", index, rs.sessions));
        return 0;
    }
    ProcEntry* proc = liveProc(rs, index);
    if (!proc) return 1;
    if (proc->status != 0) return 0;
    Slots names, paths, descs;
    std::array<double, 8> sizes{};
    std::string serverName;
    Records records{};
    const int found = getNextRestoreFiles(rs, proc->host, names, paths, sizes, descs, serverName, records);
    if (found == 0) {
        stop_agents(rs, index);
        const int next = nextIdleProcess(rs);
        if (next >= 0) restore_next_file(rs, next);
        return 0;
    }
    std::array<int, 8> copies{};
    for (int i = 0; i < found; ++i) {
        const size_t s = static_cast<size_t>(i);
        // The preferred copy is looked up for the performance monitor; the request itself carries
        // no copy number.
        copies[s] = getPreferredRedoLogCopy(rs, names[s]);
        writeStdout(cformat("file[%d] = '%s'\npath[%d] = '%s'\nbid[%d]  = '%s'\nsize[%d] = %lf\n", i,
                            names[s].c_str(), i, paths[s].c_str(), i, descs[s].c_str(), i, sizes[s]));
        CLASSIC_TRACE(rs, 1, "GetNextRestoreFile for node '%s' is '%s'", proc->host, names[s]);
    }
    perfmon_send_agentstart(rs, index, names, copies);
    proto::RestoreRequest req;
    std::string password, node;
    // One login serves the batch because getNextRestoreFiles returns a single server name for all
    // the files it found.
    const bool login = getServerLogin(rs, serverName, &password, &node) == 0;
    std::vector<FileRecord*> taken;
    size_t slot = 0;
    for (int i = 0; i < found; ++i) {
        const size_t s = static_cast<size_t>(i);
        ++w.restoreRequests;
        FileRecord* r = records[s];
        if (!r) continue;
        if (!login) {
            writeStderr("Couldn't find an Vorquay server.\n");
            r->status = kRestoreWaiting;
            // A missing login is treated like a failed restore, so it uses up a try of the file or
            // moves it to another copy.
            fileNotDone(rs, r, r->name, index);
            continue;
        }
        r->request = w.restoreRequests;
        outMessage(rs, ZUQ0030I, clockText(0), r->xindex, w.objects, r->name, sizeText(r->size), serverName);
        // Names are packed by slot rather than by i, because the result handlers stop at the first
        // empty name. If the second of three files has no record, the third goes to slot 1, with
        // its path still read from index 2.
        req.names[slot] = r->name;
        req.paths[slot] = paths[s];
        req.descs[slot] = r->bid;
        ++slot;
        taken.push_back(r);
    }
    // Nothing was left to send, for want of records or of a login, so the agent is stopped instead
    // of getting an empty request.
    if (slot == 0) {
        stop_agents(rs, index);
        return 0;
    }
    req.server = serverName;
    req.password = password;
    req.node = node;
    req.retries = rs.retries;
    req.delay = randomUpto(rs.tcpWait);
    req.diskBuffer = rs.diskBuffer;
    req.vornBuffer = rs.vornBuffer;
    req.tests = testSwitches(rs);
    req.fsync = rs.fsyncCount;
    SetProc(rs, index, 1);
    proc->inFlight = taken;
    proto::send_restore_msg(proc->fd, req);
    return 0;
}

// Sends one waiting query per call and returns 0, or stops the agent and returns 1 when none can
// be sent.
int query_next_file(RunState& rs, int) {
    Work& w = rs.work;
    ProcEntry* proc = firstProc(rs);
    // A query whose server has no login is passed over, so that the agent is never left idle.
    for (FileRecord& next : w.send) {
        if (!proc) break;
        if (next.status != kQueryWaiting) continue;
        // The status changes before the login is looked up, so a query that is passed over is not
        // picked again by the next call.
        next.status = kRequested;
        CLASSIC_TRACE(rs, 1, "Query server %s for BID='%s' and FILE='%s'", next.server, next.bid, next.name);
        proto::QueryRequest req;
        if (getServerLogin(rs, next.server, &req.password, &req.node) != 0) continue;
        req.server = next.server;
        req.bid = next.bid;
        req.name = next.name;
        req.retries = rs.retries;
        req.delay = randomUpto(rs.tcpWait);
        // The list holds the address of the record in w.send, not a copy, so that record must stay
        // in place until the result has been handled.
        proc->inFlight = {&next};
        proto::send_query_msg(proc->fd, req);
        return 0;
    }
    stop_agents(rs, proc ? proc->index : 1);
    return 1;
}

// Asks one server per call and returns 0; a further call goes on to the next server still marked.
// When none is left it stops the agent, writes the list of what was deleted, if there is any, and
// returns 1.
int delete_versions(RunState& rs, int) {
    ProcEntry* proc = firstProc(rs);
    // With current version 120 and 5 to keep, the request carries 115. With version 3 and 5 to
    // keep, the result is raised to 0, and anything below 1 means that no delete is sent.
    int version = rs.currentVersion - rs.versionsToKeep;
    if (version < 0) version = 0;
    std::vector<int8_t>& marks = rs.work.serverMarks;
    if (marks.size() != rs.servers.size()) marks.assign(rs.servers.size(), 1);
    ServConf* server = nullptr;
    std::string password, node;
    for (size_t i = 0; i < rs.servers.size(); ++i) {
        ServConf& s = rs.servers[i];
        if (!(s.available && s.ok && marks[i])) continue;
        if (getServerLogin(rs, s.name, &password, &node) == 0) {
            server = &s;
            // The mark is taken away when the server is chosen, not when its result arrives, so a
            // refused delete does not bring the same server up again.
            marks[i] = 0;
            rs.work.deleteServer = static_cast<int32_t>(i);
            break;
        }
    }
    if (!server || version < 1 || !proc) {
        stop_agents(rs, proc ? proc->index : 1);
        if (version >= 1 && !rs.work.deleted.empty()) {
            writeOut(rs, "\n");
            logMessage(rs, ZUQ0028I, kToAll, version);
            writeDeletedLines(rs);
        }
        return 1;
    }
    CLASSIC_TRACE(rs, 1, "Delete versions: prefix '%s', version %d, server '%s', node '%s'", rs.prefix,
                  version, server->name, node);
    proto::DeleteRequest req{server->name,          node, password, rs.prefix, version, rs.retries,
                             randomUpto(rs.tcpWait)};
    proto::send_delete_msg(proc->fd, req);
    return 0;
}

// Sends one backup id to one server per call, going through all ids for a server before the next.
// With two servers and three ids, calls 1 to 3 ask the first server, calls 4 to 6 the second, and
// call 7 stops the agent and returns 1.
int delete_bid(RunState& rs, int) {
    Work& w = rs.work;
    ProcEntry* proc = firstProc(rs);
    if (w.bidCounters.size() != rs.servers.size()) w.bidCounters.assign(rs.servers.size(), 0);
    if (w.serverMarks.size() != rs.servers.size()) w.serverMarks.assign(rs.servers.size(), 1);
    for (size_t i = 0; proc && i < rs.servers.size(); ++i) {
        ServConf& s = rs.servers[i];
        if (!(s.available && s.ok && w.serverMarks[i])) continue;
        // The counter has reached the number of ids, so this server is finished. The ids are set
        // back to kRequestRead because the next server must be asked for them all again. With no
        // ids at all, 0 >= 0 ends each server at once.
        if (w.bidCounters[i] >= static_cast<int32_t>(w.input.size())) {
            w.serverMarks[i] = 0;
            w.bidCounters[i] = 0;
            for (FileRecord& r : w.input) r.status = kRequestRead;
            continue;
        }
        ++w.bidCounters[i];
        std::string password, node;
        if (getServerLogin(rs, s.name, &password, &node) != 0) {
            writeStderr("Couldn't find an VORN server.\n");
            continue;
        }
        for (FileRecord& r : w.input) {
            if (r.status != kRequestRead) continue;
            r.status = kRequested;
            CLASSIC_TRACE(rs, 1, "Delete backup id '%s' on server '%s', node '%s'", r.bid, s.name, node);
            // Kept so that delete_refused can name the server if this request is turned down.
            w.deleteServer = static_cast<int32_t>(i);
            proto::DeleteRequest req{s.name, node, password, r.bid, 0, rs.retries, randomUpto(rs.tcpWait)};
            proto::send_delete_bid_msg(proc->fd, req);
            return 0;
        }
    }
    stop_agents(rs, proc ? proc->index : 1);
    return 1;
}

int delete_refused(RunState& rs, int index, const std::string& bid, const std::string& reason) {
    Work& w = rs.work;
    const int32_t i = w.deleteServer;
    // The stored number is checked against the list before use; if it does not fit, the message is
    // written with an empty server name.
    const bool known = i >= 0 && static_cast<size_t>(i) < rs.servers.size();
    // The agent asked a transient refusal again already (classic/agent/session.h storeRetried):
    // this one is for good. The run says so and fails; the next delete is asked.
    logMessage(rs, ZUQ1133E, kToAll, known ? rs.servers[i].name : std::string(), bid, reason);
    rs.raise(2);
    return rs.function == kDelete ? delete_bid(rs, index) : delete_versions(rs, index);
}

// Decides what becomes of a file that was not saved or restored. Uncounted puts it back unchanged,
// GivenUp fails it without another try, and otherwise it is retried, then, for a restore, moved to
// another copy, and only then failed.
void fileNotDone(RunState& rs, FileRecord* r, const std::string& name, int, kvz::outcome::Fate fate) {
    Work& w = rs.work;
    const bool backup = rs.function == kBackup;
    const bool lasting = fate == kvz::outcome::Fate::GivenUp;
    const int waiting = backup ? kBackupWaiting : kRestoreWaiting;
    if (r && fate == kvz::outcome::Fate::Uncounted) {
        // Not at fault: it goes again as it was.
        r->status = static_cast<int16_t>(waiting);
        if (backup) diskRelease(rs, r->disk);
        CLASSIC_TRACE(rs, 1, "File '%s' copy %d goes again: its partner's target was refused.", name,
                      static_cast<int>(r->copy));
        return;
    }
    // Raised even if a later try succeeds; the final failures below raise 2.
    rs.raise(1);
    // Without a record there is nothing to put back in the queue, so the file is reported as
    // failed at once.
    if (!r) {
        rs.raise(2);
        resultLine(rs, errorLine(name));
        return;
    }
    r->status = static_cast<int16_t>(waiting);
    r->eTime = static_cast<int32_t>(::time(nullptr));
    if (backup) diskRelease(rs, r->disk);
    // The count is this record's own: another record of the same name has its own tries.
    const int count = r->retry;
    writeStdout(cformat("Retry count for file '%s' copy %d is %d.\n", name.c_str(), static_cast<int>(r->copy),
                        count));
    // With fileRetries at 3, failures at counts 0, 1 and 2 are retried and the fourth is final. An
    // operator's decision to continue lifts this limit, but not in batch mode and not for a file
    // given up.
    const bool retry = !lasting && (count < rs.fileRetries || (w.operatorContinue && rs.batch == 0));
    if (retry) {
        const int number = count;
        ++r->retry;
        const std::string shown = r->copy > 0 ? cformat("%s (%d.Copy)", name.c_str(), r->copy) : name;
        outMessage(rs, ZUQ1125W, shown, number);
        return;
    }
    // Another copy goes to the same target: a refused one is refused again.
    if (!backup && !lasting) {
        const int failing = r->copy;
        const int other = switchRestoreCopy(rs, name);
        CLASSIC_TRACE(rs, 1, "[2] Copy is %d.", failing);
        if (other > 0) {
            // The records of the failing copy are closed so that it is not chosen again. The
            // return comes before the final error, as the file can still be restored from the
            // other copy.
            for (FileRecord& x : w.restore)
                if (x.name == name && x.copy == failing) x.status = kFailed;
            CLASSIC_TRACE(rs, 1, "[3] Copy is %d.", other);
            return;
        }
    }
    rs.raise(2);
    // For this caller one file that fails for good fails the whole run's files, so no single error
    // line is written here.
    if (backup && rs.caller == kBrarchive) {
        markAllFiles(rs, kFailed);
        return;
    }
    if (exitOnErrorFired(rs)) return;
    if (backup)
        markRecord(rs, *r, kFailed);
    else
        r->status = kFailed;
    r->eTime = static_cast<int32_t>(::time(nullptr));
    resultLine(rs, errorLine(name));
}

// Follows the same retry rule as fileNotDone, but has no other copy to turn to and shows the count
// after adding one. A query with the name #NULL is shown by its backup id.
void queryNotDone(RunState& rs, FileRecord& r) {
    rs.raise(1);
    const std::string shown = r.name == "#NULL" ? r.bid : r.name;
    if (r.retry < rs.fileRetries || (rs.work.operatorContinue && rs.batch == 0)) {
        ++r.retry;
        r.status = kQueryWaiting;
        outMessage(rs, ZUQ1125W, shown, static_cast<int>(r.retry));
        return;
    }
    r.status = kFailed;
    r.eTime = static_cast<int32_t>(::time(nullptr));
    rs.raise(2);
}

// Queries are kept in w.send apart from the input records, so the two are matched by backup id and
// name together; either alone could belong to another query.
bool queryFailed(const RunState& rs, const FileRecord& in) {
    return std::any_of(rs.work.send.begin(), rs.work.send.end(), [&](const FileRecord& q) {
        return q.status == kFailed && q.bid == in.bid && q.name == in.name;
    });
}

int do_backup_ok_msg(RunState& rs, ProcEntry& proc, const proto::BackupOk& m) {
    Work& w = rs.work;
    for (size_t i = 0; i < proto::kSlots; ++i) {
        const std::string& name = m.names[i];
        if (name.empty()) break;
        writeStdout(cformat("do_backup_ok_msg(%d): filename[%zu] = '%s' copy %d.\n", proc.index, i,
                            name.c_str(), m.copy));
        CLASSIC_TRACE(rs, 1,
                      "received backup_ok_message from id %d for file '%s'\n\t      disktime %f, vorntime %f",
                      proc.index, name, m.diskTime, m.vornTime);
        FileRecord* r = takeInFlight(proc, name, m.copy);
        bool released = true;
        // The session belongs to the request, not to a file, so it is given back once, at the
        // first slot, and before nextRequest looks for a server again.
        if (i == 0) releaseFirst(rs, proc, true, m.server, m.mgmt, released);
        if (!r || markRecord(rs, *r, kSaved) != 0 || !released) {
            resultLine(rs, errorLine(name));
            continue;
        }
        if (r->flag != 2) {
            w.bytesSaved += r->size;
            w.bytesDone += r->size;
        }
        bool line = false;
        if (r->flag == 1 && (rs.caller == kBrbackup || rs.caller == kNoCaller)) line = true;
        if (rs.caller == kBrarchive && r->flag == 1) {
            if (rs.biRequest != 1)
                line = true;
            else
                line = countDoneCopies(rs, name) == (rs.redologCopies == 0 ? 1 : rs.redologCopies);
        }
        if (line) resultLine(rs, savedLine(rs, name));
        diskRelease(rs, r->disk);
        outMessage(rs, ZUQ0053I, clockText(0), r->index, w.objects, name, sizeText(r->size), rs.runBid);
        const double ratio = m.stats[i].values[6];
        if (rs.rlCompression) outMessage(rs, ZUQ2018I, name, ratio);
        // A file of 100 bytes with ratio 4 adds 25. Without a ratio above 0 the full size is
        // added, which also avoids a division by zero.
        w.compressed += ratio > 0 ? r->size / ratio : r->size;
        if (rs.reportLevel >= 1) outMessage(rs, ZUQ0048I, name, sizeText(r->size), r->bid);
        if (anyTestSwitch(rs)) addStageTimes(rs, m.stats[i]);
        progress(rs, true);
        perfmon_send_dyn(rs);
    }
    return nextRequest(rs, proc, true);
}

// Passes the failed files one by one to fileNotDone, which puts them back or fails them, and then
// gives the agent its next request, which may hold the same files again.
int do_backup_error_msg(RunState& rs, ProcEntry& proc, const proto::BackupError& m) {
    for (size_t i = 0; i < proto::kSlots; ++i) {
        const std::string& name = m.names[i];
        if (name.empty()) break;
        writeStdout(cformat("do_backup_error_msg(%d): filename[%zu] = '%s'.\n", proc.index, i, name.c_str()));
        CLASSIC_TRACE(rs, 1, "received backup_error_message from id %d for file '%s'\n\t      '%s'",
                      proc.index, name, m.error);
        bool released = true;
        if (i == 0) releaseFirst(rs, proc, true, m.server, m.mgmt, released);
        fileNotDone(rs, takeInFlight(proc, name, m.copy), name, proc.index);
    }
    return nextRequest(rs, proc, true);
}

int do_restore_ok_msg(RunState& rs, ProcEntry& proc, const proto::RestoreOk& m) {
    Work& w = rs.work;
    for (size_t i = 0; i < proto::kSlots; ++i) {
        const std::string& name = m.names[i];
        if (name.empty()) break;
        writeStdout(cformat("do_restore_ok_msg(%d): filename[%zu] = '%s'.\n", proc.index, i, name.c_str()));
        CLASSIC_TRACE(
            rs, 1,
            "received restore_ok_message from id %d :\n\t      server '%s' bid '%s'\n\t      file '%s' "
            "path '%s' disktime %f, vrqtime %f",
            proc.index, m.server, m.bids[i], name, m.paths[i], m.diskTime, m.vornTime);
        bool released = true;
        if (i == 0) releaseFirst(rs, proc, false, m.server, "", released);
        FileRecord* r = takeInFlight(proc, name, 0);
        if (!r || markRecord(rs, *r, kRestored) != 0 || !released) {
            // The file is not marked done, so it fails once here rather than twice.
            if (r) r->status = kFailed;
            rs.raise(2);
            resultLine(rs, errorLine(name));
            continue;
        }
        w.bytesRestored += r->size;
        w.bytesDone += r->size;
        // The first 16 characters of the id stand for it in the result line and the message; a
        // shorter id is taken whole.
        const std::string id = m.bids[i].substr(0, 16);
        resultLine(rs, cformat("%s %s %s\n", "#RESTORED", id.c_str(), name.c_str()));
        outMessage(rs, ZUQ0054I, clockText(0), r->xindex, w.objects, name, sizeText(r->size), id);
        if (rs.reportLevel >= 1) outMessage(rs, ZUQ0049I, name, sizeText(r->size), r->bid);
        if (rs.perfTest[0] || rs.perfTest[1] || rs.perfTest[2]) addStageTimes(rs, m.stats[i]);
        progress(rs, false);
        perfmon_send_dyn(rs);
    }
    return nextRequest(rs, proc, false);
}

int do_restore_error_msg(RunState& rs, ProcEntry& proc, const proto::RestoreError& m) {
    for (size_t i = 0; i < proto::kSlots; ++i) {
        const std::string& name = m.names[i];
        if (name.empty()) break;
        writeStdout(
            cformat("do_restore_error_msg(%d): filename[%zu] = '%s'.\n", proc.index, i, name.c_str()));
        CLASSIC_TRACE(
            rs, 1,
            "received restore_error_message from id %d :\n\t      server '%s' bid '%s' rc %d\n\t      file "
            "'%s' msg '%s'",
            proc.index, m.server, m.bids[i], m.rc, name, m.error);
        bool released = true;
        if (i == 0) releaseFirst(rs, proc, false, m.server, "", released);
        FileRecord* r = takeInFlight(proc, name, 0);
        const int copy = r ? r->copy : getPreferredRedoLogCopy(rs, name);
        CLASSIC_TRACE(rs, 1, "[1] Copy is %d.", copy);
        // A refused target costs its own file alone; its partners go again uncounted.
        const bool refusal = (m.rc & ~0xFF) == proto::kTargetsRefused;
        const bool named = refusal && ((m.rc >> i) & 1) != 0;
        fileNotDone(rs, r, name, proc.index,
                    refusal ? kvz::outcome::fateOf(kvz::outcome::kObjectGivenUp, named)
                            : kvz::outcome::Fate::Counted);
    }
    return nextRequest(rs, proc, false);
}

}  // namespace kvz::classic
