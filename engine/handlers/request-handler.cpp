#include "engine/handlers/request-handler.h"

#include <unistd.h>

#include <mutex>

#include "engine/control/control-mutexes.h"
#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/text/wide.h"
#include "storage/run/run-session.h"

namespace kvz::handlers {

void requestTrace(const char* where, const char* messageName, OKR_Message& masked) {
    if (LOG_context_->verbosity() < 50) return;
    OKR_TRACE_LINE(50, LOG_context_, where,
                   std::string("==============================") + messageName +
                       " for PID : " + std::to_string(::getpid()));
    masked.encode();
    OKR_TRACE_LINE(50, LOG_context_, where, "Message block:" + kvz::toMultibyte(masked.getText()));
}

void sendDirect(ZOLT_Control& control, OKR_Message& message) {
    std::lock_guard lock(sendMutex);
    message.sendToSocket(control.portal.fd());
}

std::u16string optionFile(const std::u16string& server) {
    return kvz::fromMultibyte(serverOptionFile(server));
}

RunContext runContext(ZOLT_Control& control) {
    RunContext run;
    run.file_list = control.file_list.get();
    run.inquire_list = control.inquire_list.get();
    run.inquire_set_list = control.inquire_set_list.get();
    run.caller_kind = control.stat_info.database;
    run.function = control.stat_info.type;
    run.profile = control.stat_info.profile;
    run.function_word = control.stat_info.function;
    ZOLT_Control* ctrl = &control;
    run.set_error = [ctrl](int32_t flag) { ctrl->setError(flag); };
    run.host_output = [ctrl](const std::u16string& line) { callHostOutput(*ctrl, line); };
    run.host_list_output = [ctrl](const std::u16string& line) { callHostOutput(*ctrl, line); };
    return run;
}

}  // namespace kvz::handlers
