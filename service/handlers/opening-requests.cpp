/*
 * Opens a job's sessions by handing objects from its lists to storage servers in request messages.
 * For a backup, dobackup calls sendBackupRequest once per parallel session; that takes objects
 * first and then looks for a server and management class, while dormanbackup chooses those first
 * and asks for objects with them. For a restore, dorestore sends a single inquiry covering the
 * whole list. They share the Para object's stop_sent, which each checks on entry, and the backup
 * paths also advance its sessions and stream_index.
 */
#include "service/handlers/opening-requests.h"

#include <algorithm>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/file-part.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "service/core/para.h"
#include "service/handlers/object-requests.h"

namespace kestel {

namespace {

// The pointers refer into the caller's vector, so they hold only while it is neither resized nor
// destroyed.
std::vector<const Fileinfo*> pointers(const std::vector<Fileinfo>& slots, int32_t count) {
    std::vector<const Fileinfo*> objects;
    for (int32_t i = 0; i < count; ++i) objects.push_back(&slots[static_cast<size_t>(i)]);
    return objects;
}

// A failure to reach the performance receiver gives only a warning; the caller goes on to send its
// request.
void agentinfoStart(Para& job, int32_t session, const std::u16string& server,
                    const std::vector<Fileinfo>& slots, int32_t count) {
    if (job.send_perf_agentinfostart(session, server, pointers(slots, count)) != 0)
        job.warning(zuq::ZUQ1223W);
}

void tracePass(OKR_Log_Context* log, const char* function, int32_t count, const std::u16string& server,
               const std::u16string& mgmtclass, const std::u16string& description) {
    OKR_TRACE_LINE(kReplyDecisionLevel, log, function, kvz::format("numfiles = %d", count));
    OKR_TRACE_LINE(kReplyDecisionLevel, log, function,
                   u"server = " + server + u", mgmtclass = " + mgmtclass + u", description = " + description);
}

}  // namespace

void dumpMessageBlock(OKR_Log_Context* log, const char* function, const char* className,
                      const std::u16string& text) {
    // Checked before the lines are put together, so a low verbosity costs no string building; a
    // null log is accepted here.
    if (log == nullptr || log->verbosity() < kReplyTraceLevel) return;
    OKR_TRACE_LINE(kReplyTraceLevel, log, function, std::string(30, '=') + className);
    OKR_TRACE_LINE(kReplyTraceLevel, log, function, u"Message block:" + text);
}

// Gives one session its next objects. The result tells the caller whether a request went out, no
// object was left (also the answer for a stopped job), or no server was free.
SessionRequest sendBackupRequest(Para& job, int socket, int32_t session, int32_t index) {
    static constexpr const char* kFunction = "sendBackupRequest";
    OKR_Log_Context* log = job.log.get();
    if (job.stop_sent) return SessionRequest::NothingLeft;
    // An index of -1 means a new request under the job's running number, which moves on only after
    // the send, so a failed attempt uses up no number. With stream_index at 20000, a call with -1
    // sends 20000 and leaves 20001; a call with 20000 sends the same number and leaves the counter
    // alone.
    const int32_t requestIndex = index == -1 ? job.stream_index : index;
    // One slot for each file that may share the session, and at least one even when the setting is
    // 0, because slots[0] is read below.
    std::vector<Fileinfo> slots(static_cast<size_t>(std::max(job.getMultiplexedFiles(), 1)));
    const int32_t count = job.getNextFiles(slots, std::u16string(), std::u16string(), session, requestIndex);
    if (count == 0) {
        OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                       kvz::format("session %d: no object left", session));
        return SessionRequest::NothingLeft;
    }
    std::u16string server, mgmtclass;
    // The first object's copy number speaks for the whole set: server, management class and
    // description are all chosen by it.
    const int32_t copy = slots[0].copy;
    if (!job.getServerAndMgmtclass(server, mgmtclass, copy)) {
        // The objects wait for a later session instead of staying in work for ever.
        job.returnFiles(slots, count);
        OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                       kvz::format("session %d: no server and management class free", session));
        return SessionRequest::NoServer;
    }
    const std::u16string description = job.make_description(server, mgmtclass, copy, requestIndex);
    job.assignServerAndMgmtclass(slots, count, session, server, mgmtclass);
    tracePass(log, kFunction, count, server, mgmtclass, description);
    agentinfoStart(job, session, server, slots, count);

    // Counted only past the early returns, so an attempt without objects or without a server
    // leaves the number of sessions as it was.
    ++job.sessions;
    BackupMessage request =
        makeBackupRequest(job, slots, count, description, server, mgmtclass, requestIndex);
    request.sendToSocket(socket);
    if (index == -1) ++job.stream_index;
    dumpSentMessage(log, kFunction, "BackupMessage", request);
    return SessionRequest::Sent;
}

// Only builds the message: counting the session, moving the index and sending stay with the
// caller. The count must not exceed the number of slots, since that many are read.
BackupMessage makeBackupRequest(Para& job, const std::vector<Fileinfo>& slots, int32_t count,
                                const std::u16string& description, const std::u16string& server,
                                const std::u16string& mgmtclass, int32_t requestIndex) {
    BackupMessage request;
    request.setParts(slotParts(slots, count, [](ZOLT_FilePart& part, const Fileinfo& slot) {
        part.setFilename(slot.getfilename());
        part.setSize(slot.size);
    }));
    request.setDescription(description);
    addressRequest(job, request, server);
    request.setMgmtClass(mgmtclass);
    request.setIdx(requestIndex);
    return request;
}

int32_t dobackup(Para& job, int socket) {
    static constexpr const char* kFunction = "Config_OK_MessageHandler::dobackup";
    OKR_Log_Context* log = job.log.get();
    if (job.stop_sent) return 0;
    const int32_t parallel = job.getParallelSessions();
    // With no session allowed the loop below would not run at all, so the job is stopped here.
    if (parallel < 1) {
        OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, kvz::format("parallel sessions = %d", parallel));
        job.sendStop(0);
        return 0;
    }
    for (int32_t i = 0; i < parallel; ++i) {
        // Sessions are numbered from 1. With 4 parallel sessions and objects for only 2, the third
        // attempt finds nothing and ends the loop, and the job goes on with 2.
        if (sendBackupRequest(job, socket, i + 1, -1) == SessionRequest::Sent) continue;
        // Without a first session the job has nothing running; later sessions only end the loop.
        if (i == 0) job.sendStop(0);
        break;
    }
    return 0;
}

int32_t dormanbackup(Para& job, int socket) {
    static constexpr const char* kFunction = "Config_OK_MessageHandler::dormanbackup";
    OKR_Log_Context* log = job.log.get();
    if (job.stop_sent) return 0;
    const int32_t parallel = job.getParallelSessions();
    for (int32_t i = 0; i < parallel; ++i) {
        std::vector<Fileinfo> slots(static_cast<size_t>(std::max(job.getMultiplexedFiles(), 1)));
        // Server and class are settled before any object is taken, because getNextFiles is given
        // both here, where sendBackupRequest passes empty strings.
        const std::u16string server = job.getFreeServer(false);
        const std::u16string mgmtclass = job.getMgmtclass(server, -1, -1);
        // Read once, so that the description, the objects taken and the request all carry the same
        // number; the counter moves on only after the send.
        const int32_t index = job.stream_index;
        const std::u16string description = job.make_description(server, mgmtclass, 0, index);
        const int32_t count = job.getNextFiles(slots, server, mgmtclass, i, index);
        tracePass(log, kFunction, count, server, mgmtclass, description);
        if (count == 0) {
            // Only an empty first round stops the job; in a later one, earlier requests are
            // already out.
            if (i == 0) job.sendStop(0);
            break;
        }
        agentinfoStart(job, i + 1, server, slots, count);

        ++job.sessions;
        BackupMessage request;
        request.setParts(slotParts(slots, count, [](ZOLT_FilePart& part, const Fileinfo& slot) {
            part.setFilename(slot.getfilename());
        }));
        request.setDescription(description);
        addressRequest(job, request, server);
        request.setMgmtClass(mgmtclass);
        request.setIdx(index);
        request.sendToSocket(socket);
        ++job.stream_index;
        dumpSentMessage(log, kFunction, "BackupMessage", request);
    }
    return 0;
}

// Sends one inquiry to one server; unlike the backup paths it neither counts a session nor moves
// stream_index.
int32_t dorestore(Para& job, int socket) {
    static constexpr const char* kFunction = "Config_OK_MessageHandler::dorestore";
    OKR_Log_Context* log = job.log.get();
    if (job.stop_sent) return 0;
    const std::u16string server = job.getFreeServer(true);
    std::vector<Fileinfo> slots;
    const int32_t count = job.getInquireList(slots);
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, kvz::format("numfiles = %d", count));
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, u"server = " + server);
    // Must come before the request is built, which reads slots[0].
    if (count == 0) {
        job.sendStop(0);
        return 0;
    }
    const bool blapi = job.parameter.db == DB_BLAPI;
    InquireMessage request;
    request.setParts(slotParts(slots, count, [&](ZOLT_FilePart& part, const Fileinfo& entry) {
        part.setFilename(entry.getfilename());
        // A DB_BLAPI job inquires by the prefix common to its backup ids, other jobs by the id
        // kept with each entry.
        part.setDescription(blapi ? job.getBackupIdPrefix() : entry.getShortBID());
        part.setTargetName(entry.getTargetname());
    }));
    addressRequest(job, request, server);
    // The whole inquiry goes under the first entry's request index.
    request.setIdx(slots[0].request_index);
    request.sendToSocket(socket);
    dumpSentMessage(log, kFunction, "InquireMessage", request);
    return 0;
}

}  // namespace kestel
