/*
 * Gives the request handlers their common tools: tracing a request, sending a reply, describing a
 * storage session and wrapping the controller for the storage layer. The functions keep no state
 * of their own; they work on the controller passed in, the log context and the shared sendMutex.
 */
#include "engine/handlers/request-handler.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "engine/control/control-mutexes.h"
#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "storage/run/run-session.h"

namespace kvz::handlers {

// Returns before encoding when the level is below 50, so a quiet run does not pay for building the
// text.
void requestTrace(const char* where, const char* messageName, OKR_Message& masked) {
    if (LOG_context_->verbosity() < 50) return;
    OKR_TRACE_LINE(50, LOG_context_, where,
                   std::string("==============================") + messageName +
                       " for PID : " + std::to_string(::getpid()));
    masked.encode();
    OKR_TRACE_LINE(50, LOG_context_, where, "Message block:" + kvz::toMultibyte(masked.getText()));
}

// Not for callers that already hold sendMutex, such as sendInquireForRestore, which write to the
// socket directly.
void sendDirect(ZOLT_Control& control, OKR_Message& message) {
    std::lock_guard lock(sendMutex);
    message.sendToSocket(control.portal.fd());
}

std::u16string optionFile(const std::u16string& server) {
    return kvz::fromMultibyte(serverOptionFile(server));
}

std::string localTimeText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    // strftime returns 0 when the text does not fit into the 64 bytes, and the result is then an
    // empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
    return std::string(buffer, n);
}

void logObjectInProcess(const ZOLT_Control& control, const OKR_Object_Description& od, double size,
                        const std::u16string& server) {
    okr_log_msgid(zuq::ZUQ0027I, LOG_context_, 0, localTimeText(), od.objectNumber(),
                  control.stat_info.filestodo, kvz::toMultibyte(od.fileName()), FormatSize(size), od.mclass(),
                  server);
}

OKR_Vorn::Session_Description transferSession(const std::u16string& node, const std::u16string& owner,
                                              const std::u16string& password, const std::u16string& server) {
    return OKR_Vorn::Session_Description(node, owner, password, kApplicationType, optionFile(server),
                                         u"-se=" + server + u" -compressalways=yes", server);
}

// The context borrows the controller's lists and mutex, and its callbacks capture the controller's
// address, so it must not outlive the controller. The caller kind and function are read once, at
// the time of this call.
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
    run.fail_run = [ctrl] {
        ctrl->setError(2);
        ctrl->run_failed = true;
    };
    // Marks the run as failed but leaves the error flag alone, whereas fail_run also raises it to
    // 2.
    run.fail_exit = [ctrl] { ctrl->run_failed = true; };
    run.host_output = [ctrl](const std::u16string& line) { callHostOutput(*ctrl, line); };
    run.host_list_output = [ctrl](const std::u16string& line) { callHostOutput(*ctrl, line); };
    run.list_mutex = &control.run_list_mutex;
    return run;
}

}  // namespace kvz::handlers
