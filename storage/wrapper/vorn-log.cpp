/*
 * Passes the wrapper's trace lines and internal errors on to the framework's log under the current
 * LOG_context_.
 */
#include "storage/wrapper/vorn-log.h"

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/log/message-format.h"

namespace OKR_Vorn::detail {

// The limit is inclusive: at verbosity 70 a line of level 70 is written, one of level 71 is not.
bool tracing(int level) {
    return level <= LOG_context_->verbosity();
}

void trace(int level, const char* file, int line, const char* operation, const std::string& text) {
    okr_trace_line(level, file, line, LOG_context_, operation, std::string_view(text));
}

void internal_error(const char* file, int line, const char* operation, const std::string& detail) {
    okr_log_internal_error(LOG_context_, okr_log_origin(), file, line, operation, detail);
}

// Logs before it throws, so the failure is on record even when a catcher drops the exception.
void check_failed(const char* file, int line, const char* operation, const std::string& condition_text) {
    internal_error(file, line, operation, condition_text);
    throw OKR_AssertionText(condition_text);
}

}  // namespace OKR_Vorn::detail
