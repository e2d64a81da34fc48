/*
 * Serves a parent process over one connection: runAgent reads a request, decodes it and runs the
 * matching job, which sends its results and a closing success or error message. The jobs share the
 * session in state(), which signOn opens or reuses and which can stay open between requests.
 * Server work goes through storeRetried as a sign-on step and a work step. The work step must be
 * fit to run again from its start, so it drops what an earlier try collected. Results go to the
 * parent after the work has succeeded, for a delete batch by batch.
 */
#include "classic/agent/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "classic/agent/agent-state.h"
#include "classic/agent/layout.h"
#include "classic/agent/mover.h"
#include "classic/agent/numbers.h"
#include "classic/agent/restore.h"
#include "classic/agent/session.h"
#include "classic/protocol/file-kind.h"
#include "platform/os/clock.h"

namespace kvz::classic::agent {

namespace {

// When set, signOn skips the start delay and passes 0 instead of 1 as the last argument of
// InitSession.
bool noDelays = false;

// The request's start delay comes before a new sign-on only; a request on the open session of its
// server starts at once.
int16_t signOn(const std::string& server, const std::string& node, const std::string& password, int retries,
               int delay) {
    // Both parts are needed: a session open to another server does not count, so a request for a
    // different server still waits its delay.
    const bool open = state().handle != 0 && state().server == server;
    if (!open && !noDelays && delay > 0) kvz::clock().sleepFor(std::chrono::seconds(delay));
    return InitSession(server, node, password, retries, noDelays ? 0 : 1);
}

std::string rcText(int16_t rc) {
    return vorn_rc_string(rc);
}

PerfTest perfOf(const std::array<int32_t, 5>& t) {
    // The numbers map by position. The fifth becomes 1000 when it is zero or negative, so 0, 0, 0,
    // 0, 0 turns into 0, 0, 0, 0, 1000.
    PerfTest p{t[0], t[1], t[2], t[3], t[4] > 0 ? t[4] : 1000};
    return p;
}

proto::FileStats statsOf(const FileResult& r) {
    proto::FileStats s;
    // The values are told apart by position alone, so this order is part of the message.
    s.values = {r.diskActive, r.diskWaiting, r.cmprActive, r.cmprWaiting,
                r.vornActive, r.vornWaiting, r.ratio};
    return s;
}

// Raised before use, so the first transaction gets 1 and a retried one gets a new number. Together
// with the process id this gives the data object of each try its own name.
int32_t muxSequence = 0;

// Sends one object (name, description, info) into the open transaction.
int16_t beginObject(const char* space, const std::string& ll, const std::string& desc,
                    const std::string& info, double size, const std::string& mgmt) {
    vlqObjName name{};
    std::snprintf(name.fs, sizeof name.fs, "%s", space);
    std::snprintf(name.hl, sizeof name.hl, "%s", kHighLevel);
    std::snprintf(name.ll, sizeof name.ll, "%s", ll.c_str());
    name.objType = VLQ_OBJ_FILE;
    vlqSndArchiveData arch{1, desc.c_str()};
    vlqObjAttr attr{};
    attr.stVersion = 2;
    const dsStruct64_t est = Int64FromDouble(size);
    attr.sizeEstimate = vlqU64{est.hi, est.lo};
    // The encoded info contains zero bytes, so its length comes from size() and not from a string
    // length. The attribute holds a pointer into info, which must stay alive until vlqSendObj
    // returns.
    attr.objInfoLength = static_cast<uint16_t>(info.size());
    attr.objInfo = info.data();
    attr.mcNameP = mgmt.empty() ? nullptr : mgmt.c_str();
    // No file data goes with this call. After a 0 the object is open, and the caller must end it
    // with vlqEndSendObj: at once for a stub, after the files' data for a data object.
    return vlqSendObj(state().handle, stArchiveMountWait, &arch, &name, &attr, nullptr);
}

// One try of a backup's transaction on the open session: the stubs, the data object with the
// files' data, the commit. 0, or the code it failed with, its text in `failure`; every refusal is
// noted by the rule (session.h) for the retry.
int16_t backupTxn(const proto::BackupRequest& req, std::vector<MoverFile>& files, Results* results,
                  double* diskTime, double* vornTime, std::string* failure) {
    AgentState& s = state();
    const size_t n = files.size();
    auto failed = [&](int16_t code, const std::string& text) {
        *failure = text;
        // Failures found on this side, such as too many objects, have no server code. They become
        // -1, because a 0 would reach the caller as success.
        return code != 0 ? code : int16_t{-1};
    };
    // Several files take one stub each plus the shared data object, so 4 files need 5 objects; a
    // single file needs 1. The check comes before vlqBeginTxn, so a refusal here leaves no
    // transaction to end.
    const size_t objects = n == 1 ? 1 : n + 1;
    if (objects > s.sessInfo.maxObjPerTxn) {
        sendError(0, kBackintError, 0,
                  format("%zu objects do not fit into one transaction of at most %u.", objects,
                         static_cast<unsigned>(s.sessInfo.maxObjPerTxn)));
        return failed(0, "too many objects for one transaction");
    }
    int diskBlock = req.diskBuffer > 0 ? req.diskBuffer : 32768;
    int vornBlock = req.vornBuffer > 0 ? req.vornBuffer : 131072;
    // Takes both sizes by pointer and may change them, so it runs before they are copied into the
    // infos: the stored info must name the sizes the buffers are created with.
    AdjustBlockSizes(&diskBlock, &vornBlock);
    const int compression = req.compression != 0 ? 1 : 0;
    const MuxId mux{static_cast<int32_t>(::getpid()), ++muxSequence, 0x7f000001u};
    for (size_t i = 0; i < n; ++i) {
        ObjectInfo& info = files[i].info;
        info.version = 2;
        info.setSize(static_cast<uint64_t>(files[i].size));
        info.storeType = n == 1 ? kStoreStandard : kStoreStub;
        // The shared id ties the stubs to their data object, whose name is built from the same id.
        // A single file has no stub and gets an empty id.
        info.mux = n == 1 ? MuxId{} : mux;
        info.compression = compression;
        info.diskBlock = diskBlock;
        info.vornBlock = vornBlock;
        info.files = static_cast<int32_t>(n);
        info.headerLength = kHeaderLength;
        info.stream = static_cast<int32_t>(i);
    }
    // Cleared for each transaction, so a code reported during an earlier one cannot match this
    // one's abort reason and suppress its report.
    s.reportedRc = 0;
    int16_t rc = vlqBeginTxn(s.handle);
    if (rc != 0) {
        noteAnswer(OKR_Vorn::StoreCall::Other, rc);
        sendError(rc, kStorageError, 0, "*** vlqBeginTxn failed.");
        return failed(rc, rcText(rc));
    }
    // The end's reason says why the server refused the transaction (a full store, say): it goes
    // to the parent with the report, which shows it where the bare code is not shown.
    // A send that failed makes the server refuse the transaction with the send's code as the
    // reason; that code was reported and shown already (all but 157, whose text the parent leaves
    // to the reason), so the reason would only repeat it.
    auto abortTxn = [&](int16_t code, const std::string& text) {
        if (code != 0) noteAnswer(OKR_Vorn::StoreCall::Other, code);
        uint16_t reason = 0;
        const int16_t end = vlqEndTxn(s.handle, VLQ_VOTE_ABORT, &reason);
        const int16_t asCode = static_cast<int16_t>(reason);
        // With code 0, a reported 41 and a reason of 41, this is true and nothing is sent again. A
        // reason of 41 after a reported 12 is new to the parent and is sent.
        const bool repeated = code == 0 && reason != 0 && asCode == s.reportedRc && asCode != 157;
        // A nonzero code is sent whatever the reason is. With code 0 the report needs a reason,
        // and the result of vlqEndTxn takes the place of the code.
        if ((code != 0 || reason != 0) && !repeated) sendStorageError(code != 0 ? code : end, reason, text);
        return failed(code, code != 0 ? rcText(code) : text);
    };
    // Stubs carry a name, a description and the info but no data, hence the size estimate of 0.
    // One stub must be ended before the next object is begun.
    if (n > 1) {
        for (size_t i = 0; i < n; ++i) {
            rc = beginObject(kSingleSpace, files[i].name, req.descs[i], encodeObjectInfo(files[i].info), 0,
                             req.mgmt);
            if (rc == 0) rc = vlqEndSendObj(s.handle);
            if (rc != 0) return abortTxn(rc, "*** vlqSendObj failed.");
        }
    }
    // The data object carries the first file's info and description in both cases. deleteJob
    // relies on that description to find the shared object.
    const ObjectInfo& dataInfo = files[0].info;
    rc = n == 1 ? beginObject(kSingleSpace, files[0].name, req.descs[0], encodeObjectInfo(dataInfo),
                              files[0].size, req.mgmt)
                : beginObject(kMuxSpace, muxLowName(s.sessInfo.hldelim, mux), req.descs[0],
                              encodeObjectInfo(dataInfo), files[0].size, req.mgmt);
    if (rc != 0) return abortTxn(rc, "*** vlqSendObj failed.");
    int totalDisk = 0, totalVorn = 0;
    if (CreateAndInitBcs(diskBlock, &totalDisk, vornBlock, &totalVorn, static_cast<int>(n), VORN_BACKUP,
                         kHeaderLength) != 0)
        return abortTxn(0, "buffer control failed");
    const PerfTest perf = perfOf(req.tests);
    // A performance test sends blocks of a chosen compressibility in place of the files' data.
    if (perf.iDiskDoNothing || perf.iCmprDoNothing || perf.iVornDoNothing)
        InitBuffersWithRandomContent(perf.iRandomContent);
    *results = Results{};
    *diskTime = *vornTime = 0;
    // The results and times were zeroed just above, so they describe this try alone and not the
    // sum of several.
    const int put = PutFiles(files, compression, perf, s.handle, diskTime, vornTime, results);
    // Comes before the result is looked at, so the buffers are released on the failing path too.
    DestroyBcs();
    if (put != 0) return abortTxn(0, "backup of the files failed");
    rc = vlqEndSendObj(s.handle);
    if (rc != 0) return abortTxn(rc, "*** vlqEndSendObj failed.");
    uint16_t reason = 0;
    rc = vlqEndTxn(s.handle, VLQ_VOTE_COMMIT, &reason);
    // Success needs both values to be 0. A reason that comes with a 0 is a failure as well and
    // leaves as -1 through failed.
    if (rc != 0 || reason != 0) {
        // A refused commit stored nothing: the whole transaction may go again. Its reason, where
        // it gives one, says why.
        noteAnswer(OKR_Vorn::StoreCall::Other, rc == VLQ_RC_CHECK_REASON_CODE && reason != 0 ? reason : rc);
        sendStorageError(rc, reason, format("*** vlqEndTxn failed, reason %u.", reason));
        // A failure other than a refusal with its reason leaves the session in doubt, so the next
        // request signs on anew.
        if (rc != VLQ_RC_CHECK_REASON_CODE) {
            AGENT_TRACE(11, "Session ended after the failed %s.", "vlqEndTxn");
            EndSession();
        }
        return failed(rc, rcText(rc));
    }
    return 0;
}

}  // namespace

void setJobDelaysForTests(bool none) {
    noDelays = none;
    setRetryWaitForTests(none ? 0 : -1);
}

// Checks the files first and then sends them in one transaction, so the request succeeds or fails
// as a whole: one unreadable file fails it before the sign-on.
void backupJob(int fd, const proto::BackupRequest& req) {
    AgentState& s = state();
    proto::BackupError err;
    err.server = req.server;
    err.mgmt = req.mgmt;
    err.names = req.names;
    err.copy = req.copies[0];
    auto fail = [&](const std::string& text) {
        err.error = text.substr(0, 255);
        proto::send_message(fd, proto::kBackupError, s.id, proto::encode(err));
    };
    std::vector<MoverFile> files;
    // The first empty name ends the list; names after a gap are not looked at.
    for (size_t i = 0; i < proto::kSlots && !req.names[i].empty(); ++i) {
        MoverFile f;
        f.name = req.names[i];
        f.copy = req.copies[i];
        struct stat st {};
        // stat follows symbolic links, so a link is judged and measured by its target.
        if (::stat(f.name.c_str(), &st) != 0) {
            // Copied at once, because formatting and sending the message may change errno before
            // it is used.
            const int code = errno;
            sendError(0, kSystemError, code,
                      format("File '%s' cannot be read : %s", f.name.c_str(), std::strerror(code)));
            return fail("cannot read " + f.name);
        }
        // Only regular files are read; a FIFO would wait for a writer and a device never tells its
        // end. The file fails by itself, the run goes on.
        if (!S_ISREG(st.st_mode)) {
            const std::string text = notRegularText(f.name, st.st_mode);
            sendError(0, kBackintError, 0, text);
            return fail(text);
        }
        f.size = static_cast<double>(st.st_size);
        // Runs before backupTxn sets the version, size, store type, block and stream fields of the
        // same info, so whatever it leaves in those fields is replaced.
        if (ntGetFileAttrib(f.name, &f.info) != 0) return fail("cannot read " + f.name);
        files.push_back(f);
    }
    if (files.empty()) return fail("no files");
    const size_t n = files.size();
    Results results{};
    double diskTime = 0, vornTime = 0;
    std::string failure;  // the text of the last try's failure
    int16_t rc = 0;
    // The whole transaction is the unit a transient refusal asks again: nothing of a transaction
    // that was not committed is stored, so its objects are sent again from their start.
    const int result = storeRetried(
        "The backup",
        [&] {
            rc = signOn(req.server, req.node, req.password, req.retries, req.delay);
            if (rc != 0) failure = rcText(rc);
            return rc;
        },
        [&]() -> int {
            // Cleared for the new try, so the text of an earlier one is not reported for a later
            // failure.
            failure.clear();
            // Repeated with each try, because the sign-on before it may have opened a new session.
            if ((rc = registerFileSpaces()) != 0) {
                noteAnswer(OKR_Vorn::StoreCall::Other, rc);
                failure = rcText(rc);
                return rc;
            }
            return backupTxn(req, files, &results, &diskTime, &vornTime, &failure);
        });
    // A failure that left no text is described by the text of its code.
    if (result != 0) return fail(failure.empty() ? rcText(static_cast<int16_t>(result)) : failure);
    proto::BackupOk ok;
    ok.server = req.server;
    ok.mgmt = req.mgmt;
    for (size_t i = 0; i < n; ++i) {
        ok.names[i] = files[i].name;
        ok.stats[i] = statsOf(results[i]);
    }
    ok.copy = req.copies[0];
    ok.diskTime = diskTime;
    ok.vornTime = vornTime;
    proto::send_message(fd, proto::kBackupOk, s.id, proto::encode(ok));
}

void restoreJob(int fd, const proto::RestoreRequest& req) {
    AgentState& s = state();
    proto::RestoreError err;
    err.server = req.server;
    err.bids = req.descs;
    err.names = req.names;
    int16_t rc = 0;
    RetrieveOutcome out;
    // The empty slots are copied too, so an index means the same file in these lists, in the
    // request and in the answer.
    const std::vector<std::string> names(req.names.begin(), req.names.end()),
        paths(req.paths.begin(), req.paths.end()), descs(req.descs.begin(), req.descs.end());
    const int result = storeRetried(
        "The restore",
        [&] { return rc = signOn(req.server, req.node, req.password, req.retries, req.delay); },
        [&] {
            // A fresh outcome for each try keeps an earlier try's refusal or times out of the
            // answer.
            out = RetrieveOutcome{};
            return RetrieveFileInfo(names, paths, descs, req.diskBuffer > 0 ? req.diskBuffer : 32768,
                                    perfOf(req.tests), req.fsync, &out);
        });
    if (result != 0) {
        // A refused target is marked by kTargetsRefused combined with the refusal's value;
        // otherwise the parent gets the result of storeRetried.
        err.rc = out.refused != 0 ? proto::kTargetsRefused | static_cast<int32_t>(out.refused) : result;
        // rc holds the answer of the last sign-on alone. It is nonzero here when that sign-on
        // failed, and its text then wins over the two fixed ones.
        err.error = rc != 0 ? rcText(rc) : out.refused != 0 ? "restore target refused" : "restore failed";
        proto::send_message(fd, proto::kRestoreError, s.id, proto::encode(err));
        return;
    }
    proto::RestoreOk ok;
    ok.server = req.server;
    for (size_t i = 0; i < proto::kSlots && !req.names[i].empty(); ++i) {
        ok.bids[i] = req.descs[i];
        ok.names[i] = req.names[i];
        // destinations may be shorter than the request; a slot without an entry reports the path
        // that was asked for.
        ok.paths[i] = i < out.destinations.size() ? out.destinations[i] : req.paths[i];
        ok.stats[i] = statsOf(out.results[i]);
    }
    ok.diskTime = out.diskTime;
    ok.vornTime = out.vornTime;
    proto::send_message(fd, proto::kRestoreOk, s.id, proto::encode(ok));
}

namespace {

std::string dateText(const vlqDate& d, bool expiry) {
    if (expiry && d.year == 65535) return "unlimited";
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. As
    // an insert date, 5 March 2024 07:08:09 becomes 20240305070809, while an expiry date takes the
    // locale's form.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    char buf[64];
    std::strftime(buf, sizeof buf, expiry ? "%x %X" : "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Every archive object of a space whose description matches the pattern, in the query's order.
int16_t listObjects(const char* space, const std::string& descPattern, std::vector<vlqArchiveResp>* out) {
    AgentState& s = state();
    vlqObjName name{};
    std::snprintf(name.fs, sizeof name.fs, "%s", space);
    std::snprintf(name.hl, sizeof name.hl, "%s", kHighLevel);
    std::snprintf(name.ll, sizeof name.ll, "*");
    name.objType = VLQ_OBJ_FILE;
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &name;
    q.owner = "";
    // dateText shows the expiry year 65535 as unlimited, so the upper bound has to reach it or
    // such objects would fall outside the range.
    q.insDateUpperBound.year = 65535;
    q.expDateUpperBound.year = 65535;
    q.descr = descPattern.c_str();
    int16_t rc = vlqBeginQuery(s.handle, qtArchive, &q);
    if (rc != 0) {
        noteAnswer(OKR_Vorn::StoreCall::QueryBegin, rc);
        sendError(rc, kStorageError, 0, "*** vlqBeginQuery failed.");
        return rc;
    }
    auto r = std::make_unique<vlqArchiveResp>();
    // The list may already hold entries when it is passed in, so the count is taken here to let
    // `first` speak of this query's answers alone.
    const size_t before = out->size();
    for (;;) {
        *r = vlqArchiveResp{};
        r->stVersion = 2;
        // The answer is written straight into *r. It is cleared and given its version again before
        // each call, so nothing carries over from the object before.
        vlqDataBlk blk{1, sizeof(vlqArchiveResp), 0, reinterpret_cast<char*>(r.get())};
        rc = vlqGetNextQObj(s.handle, &blk);
        // An object is kept on 2200; another code ends the loop and is judged below.
        if (rc != 2200) break;
        out->push_back(*r);
    }
    // Nothing matched is the end of the answers only as the first answer.
    const bool first = out->size() == before;
    const bool ended =
        OKR_Vorn::storeAnswer(OKR_Vorn::StoreCall::QueryAnswer, rc, first) == OKR_Vorn::StoreAnswer::Goes ||
        (rc == 2 && first);
    if (!ended) {
        noteAnswer(OKR_Vorn::StoreCall::QueryAnswer, rc, first);
        sendError(rc, kStorageError, 0, "*** vlqGetNextQObj failed.");
    }
    // The query is ended after a failure too, and the failure's code then wins over that of the
    // end.
    const int16_t end = checkEnd(vlqEndQuery(s.handle), "vlqEndQuery");
    return ended ? end : rc;
}

}  // namespace

// Sends one kQueried per matching object and then kQueryOk, which comes alone when nothing
// matched. The objects are collected before the first message goes out, so a retried query cannot
// send one twice.
void queryJob(int fd, const proto::QueryRequest& req) {
    AgentState& s = state();
    auto fail = [&](const std::string& text) {
        proto::ErrorTexts e;
        e.texts = {req.bid, req.name, text.substr(0, 255)};
        proto::send_message(fd, proto::kQueryError, s.id, proto::encode(e));
    };
    std::vector<vlqArchiveResp> objects;
    const int16_t rc = static_cast<int16_t>(storeRetried(
        "The query", [&] { return signOn(req.server, req.node, req.password, req.retries, req.delay); },
        [&] {
            objects.clear();
            // The id is used as a prefix: ABC asks for ABC*, and an empty id or #NULL for the
            // whole space. Shared data objects are kept in the other space and so are not listed.
            return listObjects(kSingleSpace, req.bid == "#NULL" || req.bid.empty() ? "*" : req.bid + "*",
                               &objects);
        }));
    if (rc != 0) return fail(rcText(rc));
    for (const vlqArchiveResp& o : objects) {
        const ObjectInfo info = decodeObjectInfo(o.objInfo, o.objInfolen);
        // The drive is kept in the object info and not in the stored name, so the full name is
        // known after decoding: drive C: and low name /x/a give C:/x/a. The name filter is
        // therefore applied here and not in the query.
        const std::string full = info.drive + o.objName.ll;
        if (req.name != "#NULL" && !req.name.empty() && full != req.name) continue;
        proto::QueryResult r{req.server,
                             o.descr,
                             full,
                             dateText(o.insDate, false),
                             dateText(o.expDate, true),
                             static_cast<double>(info.size())};
        proto::send_message(fd, proto::kQueried, s.id, proto::encode(r));
    }
    proto::send_message(fd, proto::kQueryOk, s.id, {});
}

namespace {
// The version number at the end of a description ("... 0003" -> 3), -1 without one.
int versionOf(const std::string& desc) {
    size_t end = desc.size();
    size_t begin = end;
    while (begin > 0 && desc[begin - 1] >= '0' && desc[begin - 1] <= '9') --begin;
    // The digits need a space in front of them: "x 0012" gives 12, while "x12" and a bare "12"
    // give -1.
    if (begin == end || begin == 0 || desc[begin - 1] != ' ') return -1;
    return std::atoi(desc.c_str() + begin);
}
}  // namespace

// Collects the matching objects of both spaces, then deletes them in batches and reports each
// batch after its commit. When a later batch fails, the request ends with kDeleteError, but the
// batches before it stay deleted and reported.
void deleteJob(int fd, int32_t type, const proto::DeleteRequest& req) {
    AgentState& s = state();
    const bool versions = type == proto::kDeleteRequest;
    auto fail = [&](const std::string& text) {
        proto::ErrorTexts e;
        e.texts = {req.bid, "", text.substr(0, 255)};
        proto::send_message(fd, proto::kDeleteError, s.id, proto::encode(e));
    };
    // A request for versions takes the whole id as prefix and leaves the choice to versionOf
    // below; the other type takes at most the first 16 characters of the id.
    const std::string pattern = versions ? req.bid + "*" : req.bid.substr(0, 16) + "*";
    std::vector<std::pair<vlqArchiveResp, bool>> doomed;  // object, reported (a file of its own space)
    int16_t rc = static_cast<int16_t>(storeRetried(
        "The delete's query",
        [&] { return signOn(req.server, req.node, req.password, req.retries, req.delay); },
        [&] {
            // Emptied for each try, or a retry after a partly read list would hold objects twice.
            doomed.clear();
            for (const char* space : {kSingleSpace, kMuxSpace}) {
                std::vector<vlqArchiveResp> objects;
                if (const int16_t listed = listObjects(space, pattern, &objects); listed != 0) return listed;
                for (const vlqArchiveResp& o : objects) {
                    if (versions) {
                        const int v = versionOf(o.descr);
                        // For version 5, a description ending in " 0003" is deleted and one ending
                        // in " 0007" stays. One without a number stays too.
                        if (v < 0 || v > req.version) continue;
                    }
                    // This compares pointers, which works because the loop runs over the two
                    // constants themselves.
                    doomed.emplace_back(o, space == kSingleSpace);
                }
            }
            return int16_t{0};
        }));
    if (rc != 0) return fail(rcText(rc));
    // One transaction per batch the server takes, each the unit a transient refusal asks again on a
    // new session (the object ids hold across sessions). An object already gone is what the delete
    // wanted: it counts as deleted.
    const size_t batch = s.sessInfo.maxObjPerTxn > 0 ? s.sessInfo.maxObjPerTxn : 1;
    for (size_t at = 0; at < doomed.size(); at += batch) {
        const size_t end = std::min(doomed.size(), at + batch);
        rc = static_cast<int16_t>(storeRetried(
            "The delete", [&] { return signOn(req.server, req.node, req.password, req.retries, req.delay); },
            [&]() -> int16_t {
                int16_t code = vlqBeginTxn(s.handle);
                if (code != 0) {
                    noteAnswer(OKR_Vorn::StoreCall::Delete, code);
                    return code;
                }
                for (size_t i = at; i < end && code == 0; ++i) {
                    vlqDelArchive del{1, doomed[i].first.objId};
                    code = vlqDeleteObj(s.handle, dtArchive, del);
                    if (code == VLQ_RC_ABORT_NO_MATCH) {
                        AGENT_TRACE(11, "Object '%s' is gone already.", doomed[i].first.objName.ll);
                        code = 0;
                    }
                }
                uint16_t reason = 0;
                if (code != 0) {
                    noteAnswer(OKR_Vorn::StoreCall::Delete, code);
                    // The abort's reason is not used: the code of the failed delete is what goes
                    // back to storeRetried.
                    vlqEndTxn(s.handle, VLQ_VOTE_ABORT, &reason);
                    return code;
                }
                code = vlqEndTxn(s.handle, VLQ_VOTE_COMMIT, &reason);
                if (code == 0 && reason == 0) return 0;
                noteAnswer(OKR_Vorn::StoreCall::Delete,
                           code == VLQ_RC_CHECK_REASON_CODE && reason != 0 ? reason : code);
                // As a backup's: a commit that failed without its reason leaves the session in doubt.
                if (code != VLQ_RC_CHECK_REASON_CODE) EndSession();
                return code != 0 ? code : int16_t{-1};
            }));
        if (rc != 0) return fail(rcText(rc));
        for (size_t i = at; i < end; ++i) {
            // A shared data object is deleted without a message; the parent hears of the files'
            // own objects.
            if (!doomed[i].second) continue;
            const vlqArchiveResp& o = doomed[i].first;
            const ObjectInfo info = decodeObjectInfo(o.objInfo, o.objInfolen);
            proto::DeletedMsg m{o.descr, info.drive + o.objName.ll};
            proto::send_message(fd, versions ? proto::kDeleted : proto::kBidDeleted, s.id, proto::encode(m));
        }
    }
    // Sent as well when nothing matched, since the batch loop then does not run.
    proto::send_message(fd, versions ? proto::kDeleteOk : proto::kDeleteBidOk, s.id, {});
}

int runAgent(int fd, int32_t id, int32_t job) {
    AgentState& s = state();
    // Set before the first job, because the jobs label their messages with this id and sendError
    // is called without a descriptor.
    s.fd = fd;
    s.id = id;
    InitThreadSync();
    AllocateBuffers();
    proto::send_ok_msg(fd, id, job);
    for (;;) {
        const proto::Received m = proto::receive_message(fd);
        // A failed receive, the connection's end and a stop leave the loop the same way, so the
        // cleanup below runs for each of them.
        if (m.kind <= 0 || m.header.type == proto::kStop) break;
        try {
            switch (m.header.type) {
                case proto::kBackupRequest:
                    backupJob(fd, proto::decode<proto::BackupRequest>(m.body));
                    break;
                case proto::kRestoreRequest:
                    restoreJob(fd, proto::decode<proto::RestoreRequest>(m.body));
                    break;
                case proto::kQueryRequest:
                    queryJob(fd, proto::decode<proto::QueryRequest>(m.body));
                    break;
                case proto::kDeleteRequest:
                case proto::kDeleteBidRequest:
                    deleteJob(fd, m.header.type, proto::decode<proto::DeleteRequest>(m.body));
                    break;
                default:
                    // An unknown type is dropped without an answer.
                    break;
            }
        } catch (const std::exception& e) {
            // An exception from decoding or from a job is reported and the loop goes on, so one
            // bad request does not end the agent.
            sendError(0, kInternalError, 0, e.what());
        }
    }
    // A session may be left open for the next request, so the last one is ended here. The buffers
    // and the thread sync follow in the reverse order of their setup.
    EndSession();
    FreeBuffers();
    CleanupThreadSync();
    s.fd = -1;
    return 0;
}

}  // namespace kvz::classic::agent
