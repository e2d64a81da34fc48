/*
 * Turns each answer to a delete request into the next request or the end of the job. The two reply
 * handlers decode and trace their message and then hand over to nextDeletion, which asks the job
 * for one server per call, so the pass moves on by one server per answer. The state of the pass
 * lives in the Para object, not in the handlers. Each path through nextDeletion ends in
 * sendDeleteRequest or sendStop.
 */
#include "service/handlers/delete-reply-handlers.h"

#include <string>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/text/format.h"
#include "service/core/para.h"
#include "service/handlers/reply-support.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Delete_OK_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(Delete_Err_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(DeletedMessageHandler)

namespace {

// The pass's next server after an answer. `stopAtErrors`: a version pass ends once the job's
// return code is 2.
void nextDeletion(Para& job, int socket, OKR_Log_Context* log, const char* function, bool stopAtErrors) {
    const std::u16string server = job.getFreeServer(true);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function, u"next server: " + server);
    if (server.empty()) {
        job.sendStop(0);
        return;
    }
    // A delete job leaves through this branch, so neither the return code nor stopAtErrors affects
    // it. The list is asked for again on each answer.
    if (job.parameter.bi_function == FUNCTION_DELETE) {
        std::vector<Fileinfo> records;
        const int32_t count = job.getDeleteList(records);
        okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                       kvz::format("numfiles = %d", count));
        if (count == 0) {
            job.sendStop(0);
            return;
        }
        // The count must not be negative or exceed the number of records, because it sizes the
        // parts and indexes both vectors.
        std::vector<ZOLT_FilePart> parts(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            parts[static_cast<size_t>(i)].setNumber(i);
            parts[static_cast<size_t>(i)].setText2(records[static_cast<size_t>(i)].getShortBID());
        }
        sendDeleteRequest(job, socket, server, std::move(parts), 0, std::u16string(), log);
        return;
    }
    // With rc at 2, a Delete_OK ends the pass here while a Delete_Err goes on to the next server;
    // without new_version both end it.
    if (!job.parameter.new_version || (stopAtErrors && job.rc == 2)) {
        job.sendStop(0);
        return;
    }
    const int32_t version = job.getDelVersion();
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                   kvz::format("version %d, keep %d, delete up to %d", job.parameter.akt_version,
                               job.parameter.max_versions, version));
    if (version > 0) {
        // The reverse of the delete job's request: no parts, but a version limit and the prefix it
        // applies to.
        sendDeleteRequest(job, socket, server, {}, version, job.getBackupIdPrefix(), log);
    } else {
        job.sendStop(0);  // nothing to delete: no answer would come to end the job
    }
}

}  // namespace

int32_t Delete_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Delete_OK_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;  // a default instance serves no job
    Delete_OK_Message reply;
    block.decodeMessage(reply);
    traceReceived(jobLog(), kFunction, "Delete_OK_Message", block);
    // No field of the reply is passed on: its arrival alone moves the pass.
    nextDeletion(*para(), getSocket(), jobLog(), kFunction, true);
    return 0;
}

int32_t Delete_Err_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Delete_Err_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Delete_Err_Message reply;
    block.decodeMessage(reply);
    traceReceived(jobLog(), kFunction, "Delete_Err_Message", block);
    nextDeletion(*para(), getSocket(), jobLog(), kFunction, false);
    return 0;
}

// Leaves out nextDeletion, so this report neither takes a server from the job nor stops it.
int32_t DeletedMessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "DeletedMessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    DeletedMessage reported;
    block.decodeMessage(reported);
    traceReceived(jobLog(), kFunction, "DeletedMessage", block);
    return 0;
}

}  // namespace kestel
