// Trace lines, internal errors and consistency checks of the storage wrapper.
//
// Everything goes to the current log context (LOG_context_); a line is made only when
// its level does not exceed that context's verbosity. Callable from any thread.
#pragma once

#include <sstream>
#include <string>

#include "framework/task/assertion-text.h"

namespace OKR_Vorn::detail {

// True when the current log context writes lines of `level`.
bool tracing(int level);

// One trace line at `level`: time stamp, thread, file:line, operation, text.
void trace(int level, const char* file, int line, const char* operation, const std::string& text);

// ZUQ9001E "Internal error: %s\n" with "  ***  file:line: operation: detail".
void internal_error(const char* file, int line, const char* operation, const std::string& detail);

// Logs the failed condition text as an internal error and throws it as OKR_AssertionText.
[[noreturn]] void check_failed(const char* file, int line, const char* operation,
                               const std::string& condition_text);

}  // namespace OKR_Vorn::detail

// Writes a trace line built with stream syntax, only when the level is traced.
#define VORN_TRACE(level, operation, expr)                                                         \
    do {                                                                                           \
        if (::OKR_Vorn::detail::tracing(level)) {                                                  \
            std::ostringstream vorn_trace_os_;                                                     \
            vorn_trace_os_ << expr;                                                                \
            ::OKR_Vorn::detail::trace(level, __FILE__, __LINE__, operation, vorn_trace_os_.str()); \
        }                                                                                          \
    } while (0)

// A consistency check: "(<condition as written>) not satisfied." is logged and thrown
// (OKR_AssertionText, which a stage's thread loop reports).
#define VORN_CHECK(condition, operation)                                         \
    do {                                                                         \
        if (!(condition))                                                        \
            ::OKR_Vorn::detail::check_failed(__FILE__, __LINE__, operation,      \
                                             "(" #condition ") not satisfied."); \
    } while (0)
