/*
 * Turns a successful restore reply into the next step of the same session. The request index leads
 * to the records in work; marking them restored also gives back their session, which then takes
 * its next objects under a new index or, with none left, sends the end message. The session count
 * drops by one for the finished request and rises again for a new one, so zero with no object in
 * work means that this reply ends the job.
 */
#include "service/handlers/restore-ok-handler.h"

#include <algorithm>
#include <span>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "service/core/para.h"
#include "service/handlers/reply-support.h"
#include "service/handlers/restore-failure-replies.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Restore_OK_MessageHandler)

int32_t Restore_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Restore_OK_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Restore_OK_Message reply;
    block.decodeMessage(reply);
    traceReceived(log, kFunction, "Restore_OK_Message", block);

    const int32_t index = reply.getIdx();
    // Tested before any state changes: once a reply has marked its objects restored, a repeat of
    // it finds none in work and cannot lower the session count a second time.
    const bool inWork = std::any_of(job.restore_list.begin(), job.restore_list.end(), [index](const auto& e) {
        return e->request_index == index && e->state == STATE_IN_RESTORE;
    });
    if (!inWork) {
        // A stale or repeated reply: no session finished, nothing to hand out.
        OKR_TRACE_WARNING(
            log, kFunction,
            kvz::format("Restore_OK for request %d, which no object in work carries: ignored", index));
        return 0;
    }
    // A failed request is repeated under the same index, so names may still be due from an earlier
    // try. Left in place, they would make a later failure under this index pass unnoticed.
    forgetFailureReplies(job, index);
    if (job.sessions > 0) --job.sessions;

    int32_t session = 0;
    const int32_t marked = job.retryRestoreFile(index, STATE_RESTORED, session);
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                   kvz::format("numfiles = %d, session = %d", marked, session));

    Fileinfo slots[kMaxObjectsPerRequest];
    std::u16string server;
    // The -1 asks for a new request rather than a repeat; the records taken carry its index, which
    // is read from slots[0] below.
    const int32_t count = job.getNextRestoreFiles(std::span<Fileinfo>(slots), server, session, -1);
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, kvz::format("numfiles = %d", count));

    perfWarning(job, job.send_perf_dyn());
    if (count > 0) perfWarning(job, job.send_perf_agentinfostart(session, server, pointers(slots, count)));

    if (count == 0) {
        OKR_TRACE_LINE(kReplyTraceLevel, log, kFunction, "********* No more files to process ********");
        // The end message goes out whenever this session finds no more work, even while others are
        // still running.
        RestoreEndMessage end;
        end.sendToSocket(getSocket());
        OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                       kvz::format("para->getsessions() = %d", job.getsessions()));
        // Stays 0 when no stop record is attempted, so that case gives no warning.
        int32_t stopRecord = 0;
        if (job.getsessions() == 0) {
            // With an object still handed out, its reply ends the run.
            if (job.countFilesInState(STATE_IN_RESTORE) == 0) {
                job.sendStop(0);
                stopRecord = job.send_perf_agentinfostop(session);
            }
        } else {
            stopRecord = job.send_perf_agentinfostop(session);
        }
        if (stopRecord != 0) job.warning(zuq::ZUQ1223W);
        return 0;
    }

    ++job.sessions;
    sendRestoreRequest(job, getSocket(), log, kFunction, slots, count, server, slots[0].request_index);
    // Moves on only after the send, so a send that throws leaves the number unspent.
    ++job.stream_index;
    return 0;
}

}  // namespace kestel
