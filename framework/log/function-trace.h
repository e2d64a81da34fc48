// Trace lines and the function-trace scope.
//
// Each trace line is a LOG_Message of type 1 and priority 0 handed to a context's transport, with
// the text: time stamp, " (", thread id, "): ", source file, ":", line, ": ", function, ": " and the
// line's own text. A line is made only when its level does not exceed the context's verbosity.
//
// OKR_FunctionTrace writes the begin line when it is made and the end line when it is destroyed,
// each only if the context's verbosity is then at least LOG__TRACE; the two are decided separately.
// It does not own the context; the file and function texts must outlive it (literals do).
// OKR_FUNCTION_TRACE creates one only when the context's verbosity reaches the level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/log/log-context.h"

class OKR_FunctionTrace {
  public:
    OKR_FunctionTrace(const char* file, int line, OKR_Log_Context* context, std::string_view function);
    ~OKR_FunctionTrace();
    OKR_FunctionTrace(const OKR_FunctionTrace&) = delete;
    OKR_FunctionTrace& operator=(const OKR_FunctionTrace&) = delete;

  private:
    const char* file_;
    int line_;
    OKR_Log_Context* context_;
    std::string_view function_;
};

// The trace object of a traced scope when the context's verbosity is at least `level`, else null.
std::unique_ptr<OKR_FunctionTrace> okr_begin_function_trace(int32_t level, const char* file, int line,
                                                            OKR_Log_Context* context,
                                                            std::string_view function);

// The text of a trace line (time stamp, thread, place, function) followed by `text`.
std::u16string okr_trace_text(const char* file, int line, std::string_view function,
                              std::u16string_view text);

// Sends one trace line when `level` does not exceed the context's verbosity. Narrow texts are in
// the multibyte form.
void okr_trace_line(int32_t level, const char* file, int line, OKR_Log_Context* context,
                    std::string_view function, std::u16string_view text);
void okr_trace_line(int32_t level, const char* file, int line, OKR_Log_Context* context,
                    std::string_view function, std::string_view text);

// A warning line: the trace line of level LOG__WARNING whose text is "\t *** Warning ***: " + text.
void okr_trace_warning(const char* file, int line, OKR_Log_Context* context, std::string_view function,
                       std::u16string_view text);
void okr_trace_warning(const char* file, int line, OKR_Log_Context* context, std::string_view function,
                       std::string_view text);

#define OKR_FUNCTION_TRACE_AT(level, context, function)                              \
    const std::unique_ptr<OKR_FunctionTrace> okr_function_trace_ {                   \
        okr_begin_function_trace((level), __FILE__, __LINE__, (context), (function)) \
    }
#define OKR_FUNCTION_TRACE(context, function) OKR_FUNCTION_TRACE_AT(LOG__TRACE, context, function)
#define OKR_TRACE_LINE(level, context, function, text) \
    okr_trace_line((level), __FILE__, __LINE__, (context), (function), (text))
#define OKR_TRACE_WARNING(context, function, text) \
    okr_trace_warning(__FILE__, __LINE__, (context), (function), (text))
