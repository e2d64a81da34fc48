/*
 * Walks the servers' passwords one at a time. An accepted reply stores the password for the server
 * it names, takes the next name from getFreeServer and sends that server a PasswordMessage, so one
 * reply leads to at most one request. The chain ends with sendStop(0) when no name comes back or
 * when an error reply arrives.
 */
#include "service/handlers/password-reply-handlers.h"

#include <string>

#include "framework/log/function-trace.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "service/core/para.h"
#include "service/handlers/reply-support.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Password_OK_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(Password_Err_MessageHandler)

int32_t Password_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Password_OK_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Password_OK_Message reply;
    block.decodeMessage(reply);
    // This reply carries a password, so the masking traceSent is used; traceReceived would dump
    // the block's text as it came in.
    traceSent(log, kFunction, "Password_OK_Message", reply);  // the received one, masked

    const std::u16string server = reply.getVornserver();
    job.setVornPassword(server, reply.getPassword());
    if (job.parameter.bi_caller == CALLER_BRARCHIVE) {
        // Such a job never writes the configuration file: the run must not end as if the
        // password had been stored.
        job.rc = 2;
        job.logMessage(zuq::ZUQ1225E, server);
    }
    const std::u16string next = job.getFreeServer(true);
    okr_trace_line(
        kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction,
        u"server " + server + u", password " + std::u16string(kMaskedPassword) + u", next server " + next);
    if (next.empty()) {
        job.sendStop(0);
        return 0;
    }
    // The job may have been stopped while servers were still left; the name just taken is then
    // dropped.
    if (job.stop_sent) return 0;
    PasswordMessage request;
    request.setServer(next);
    // Only the server and node go out; the password comes back in the reply.
    request.setNode(job.getVornNodename(next));
    sendTraced(request, getSocket(), log, kFunction, "PasswordMessage");
    return 0;
}

int32_t Password_Err_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Password_Err_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Password_Err_Message reply;
    block.decodeMessage(reply);
    traceReceived(jobLog(), kFunction, "Password_Err_Message", block);
    para()->sendStop(0);
    return 0;
}

}  // namespace kestel
