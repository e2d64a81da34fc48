/*
 * Carries a restore from the server inquiries to its first requests, and keeps it going when a
 * request fails. InquiredMessages add the objects found; the closing Inquire_OK or Inquire_Err
 * moves on to the next server, so an error from one server does not end the search. After the last
 * server the restore list is built and the parallel sessions start. A Restore_Err puts the failed
 * objects back to waiting and sends objects out again in the same session. The handlers share the
 * session count, the stream index and the states of the restore list.
 */
#include "service/handlers/restore-reply-handlers.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "service/handlers/reply-support.h"
#include "service/handlers/restore-failure-replies.h"
#include "storage/run/backup-id.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(InquiredMessageHandler)
KESTEL_JOB_HANDLER_CLASS(Inquire_OK_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(Inquire_Err_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(Restore_Err_MessageHandler)

namespace {

// The restore list, then the first request of every parallel session; the job stops at once
// when the first session finds nothing.
void startRestore(Para& job, int socket, OKR_Log_Context* log, const char* function, bool withStat,
                  const char* nothingLine) {
    // The inquiries are over: the server sessions are reset and the list is built before any
    // session takes objects from it.
    job.resetServerSessions();
    job.genrestorelist();
    if (withStat) perfWarning(job, job.send_perf_stat());
    const int32_t parallel = job.getParallelSessions();
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                   kvz::format("objects to restore %d, sessions %d", job.num_objects, parallel));
    // The loop below would send nothing, and no reply would ever arrive to end the job.
    if (parallel < 1) {
        job.sendStop(0);
        return;
    }
    for (int32_t session = 1; session <= parallel; ++session) {
        Fileinfo slots[kMaxObjectsPerRequest];
        std::u16string server;
        const int32_t count = job.getNextRestoreFiles(std::span<Fileinfo>(slots), server, session, -1);
        if (count > 0)
            perfWarning(job, job.send_perf_agentinfostart(session, server, pointers(slots, count)));
        if (count == 0) {
            okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, function, nothingLine);
            // A later session may well find nothing: if two requests take all the objects and four
            // sessions are allowed, session 3 returns here and the replies to the first two carry
            // the job on. Only when session 1 gets nothing is no reply outstanding.
            if (session == 1) job.sendStop(0);
            return;
        }
        ++job.sessions;
        sendRestoreRequest(job, socket, log, function, slots, count, server, slots[0].request_index);
        // The next session's request must not share this index, because replies find their objects
        // by index alone.
        ++job.stream_index;
    }
}

// After the last storage server's inquiry: an inquire job ends, a restore starts.
void afterInquiry(Para& job, int socket, OKR_Log_Context* log, const char* function, bool withStat,
                  const char* nothingLine) {
    // An empty name means that no server is left to ask.
    const std::u16string server = job.getFreeServer(true);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function, u"next server: " + server);
    if (!server.empty()) {
        // The result can be ignored: with nothing to ask, sendInquiry stops the job itself.
        sendInquiry(job, socket, server, log);
    } else if (job.parameter.bi_function != FUNCTION_RESTORE) {
        job.sendStop(0);
    } else {
        startRestore(job, socket, log, function, withStat, nothingLine);
    }
}

}  // namespace

int32_t InquiredMessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "InquiredMessageHandler::handleMessage";
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    InquiredMessage reported;
    block.decodeMessage(reported);
    traceReceived(log, kFunction, "InquiredMessage", block);

    auto record = std::make_unique<Fileinfo>();
    const std::u16string bid = reported.getBackupId();
    record->setServer(reported.getServer());
    record->setBID(bid);
    // The class here and the sequence and copy number below are not fields read from the message;
    // they are worked out from the backup id.
    record->setMgmtclass(GetMgmtclass(bid));
    record->setfilename(reported.getFilename());
    record->size = reported.getSize();
    record->sequence = GetBIDSeq(bid);
    record->copy = GetCopyNr(bid);
    // The record is moved away whether or not it is added, so the trace line uses the local bid.
    // An object already recorded is no error.
    if (!job.addInquiredObject(std::move(record)))
        okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction, u"already recorded: " + bid);
    // Nothing is sent from here; the reply that closes the inquiry decides the next step.
    return 0;
}

int32_t Inquire_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Inquire_OK_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Inquire_OK_Message reply;
    block.decodeMessage(reply);
    traceReceived(jobLog(), kFunction, "Inquire_OK_Message", block);
    // Unlike the error path, this one has startRestore send the statistics record, should this
    // have been the last server.
    afterInquiry(*para(), getSocket(), jobLog(), kFunction, true,
                 "********** no files to restore ************");
    return 0;
}

int32_t Inquire_Err_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Inquire_Err_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Inquire_Err_Message reply;
    block.decodeMessage(reply);
    traceReceived(jobLog(), kFunction, "Inquire_Err_Message", block);
    afterInquiry(*para(), getSocket(), jobLog(), kFunction, false,
                 "********** no more files to restore ************");
    return 0;
}

int32_t Restore_Err_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Restore_Err_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Restore_Err_Message reply;
    block.decodeMessage(reply);
    traceReceived(log, kFunction, "Restore_Err_Message", block);

    const int32_t index = reply.getIdx();
    const std::u16string file = reply.getFilename();
    // Each object's outcome by the reply's mark (framework/msg/file-outcome.h): a finished one keeps
    // it, a given-up one is lost at once; the library names them before the request's others.
    const int32_t mark = reply.getInt2();
    const bool refused = mark == kvz::outcome::kObjectGivenUp;
    const bool finished = mark == kvz::outcome::kObjectFinished;
    // Stays -1 until one of the Para calls below fills it in.
    int32_t session = -1;
    // This comes before the in-work test because the objects may be in work again under the same
    // index. If request 7 holds A and B, the reply for A sends both out again as 7; the reply for
    // B from the first try must then not count against the second.
    if (passOverCountedFailure(job, index, file)) {
        // The object's own outcome still applies when the failure is already counted, but the
        // session count stays and no request goes out.
        if (refused) job.giveUpRefusedTarget(index, file, session);
        if (finished) job.keepFinishedFile(index, file, session);
        okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, kFunction,
                       kvz::wformat(u"Restore_Err for request %d, object '%s': the failure of its "
                                    u"request is counted already",
                                    index, file));
        return 0;
    }
    // Asked twice: before the mark is applied, and after it, when the object may have left
    // STATE_IN_RESTORE.
    auto inWork = [&job, index] {
        return std::any_of(job.restore_list.begin(), job.restore_list.end(), [index](const auto& e) {
            return e->request_index == index && e->state == STATE_IN_RESTORE;
        });
    };
    if (!inWork()) {
        okr_trace_warning(
            __FILE__, __LINE__, log, kFunction,
            kvz::format("Restore_Err for request %d, which no object in work carries: ignored", index));
        return 0;
    }
    // A marked reply settles only its own object. With A given up while B and C are in work, the
    // session count and the due names stay untouched. If A was the last one in work, control falls
    // through, so that the request is closed and its session can take other work.
    if (refused || finished) {
        if (refused) job.giveUpRefusedTarget(index, file, session);
        if (finished) job.keepFinishedFile(index, file, session);
        // The replies of the request's other objects follow: the first of them counts the failure.
        if (inWork()) return 0;
    }
    // This collects the names of objects in STATE_IN_RESTORE, so it has to run before
    // retryRestoreFile puts them back to waiting.
    expectFailureReplies(job, index, file);
    if (job.sessions > 0) --job.sessions;

    // Besides marking the objects, this gives back the session of the failed request, which the
    // next request and the performance records need.
    const int32_t marked = job.retryRestoreFile(index, STATE_WAITING_RESTORE, session, mark, file);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction,
                   kvz::format("numfiles = %d, session = %d", marked, session));

    // The objects of the failed request go out again under its index.
    Fileinfo slots[kMaxObjectsPerRequest];
    std::u16string server;
    // The old index is passed instead of -1, and the stream index is not advanced afterwards,
    // since this number was used up by the first send.
    const int32_t count = job.getNextRestoreFiles(std::span<Fileinfo>(slots), server, session, index);
    perfWarning(job, job.send_perf_dyn());
    if (count > 0) {
        perfWarning(job, job.send_perf_agentinfostart(session, server, pointers(slots, count)));
        // Makes up for the decrement above: with three sessions running, the count goes from 3 to
        // 2 and back to 3.
        ++job.sessions;
        sendRestoreRequest(job, getSocket(), log, kFunction, slots, count, server, slots[0].request_index);
        return 0;
    }

    okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, kFunction,
                   "********* No more files to process ********");
    // No request replaced the failed one. At zero no other session is left to end the job, so it
    // has to be settled here.
    if (job.getsessions() == 0) {
        // With an object still handed out, its reply ends the run.
        if (job.countFilesInState(STATE_IN_RESTORE) == 0) {
            job.sendStop(0);
            perfWarning(job, job.send_perf_agentinfostop(session));
        }
    } else {
        okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, kFunction,
                       "*** this is not the last session! Doing nothing.");
        // Only this session ends; the replies still outstanding for the others carry the job on.
        perfWarning(job, job.send_perf_agentinfostop(session));
    }
    return 0;
}

}  // namespace kestel
