/*
 * Builds trace lines and hands them to a context's transport. The public functions test the level
 * first and return before any text is built, so a suppressed line costs little; the rest goes
 * through okr_trace_text and send. Warnings add their prefix and then take the same path as
 * ordinary lines. A null context silently drops the line.
 */
#include "framework/log/function-trace.h"

#include <string>

#include "framework/log/timestamp.h"
#include "framework/text/numbers.h"
#include "framework/text/wide.h"

namespace {

constexpr std::u16string_view kWarning = u"\t *** Warning ***: ";

// Does not test the context or the level; its callers must have done both.
void send(OKR_Log_Context* context, std::u16string text) {
    context->transport(std::make_unique<LOG_Message>(1, 0, std::move(text)));
}

}  // namespace

std::u16string okr_trace_text(const char* file, int line, std::string_view function,
                              std::u16string_view text) {
    std::string head = okr_timestamp().get();
    head += " (";
    head += kvz::toDecimal(static_cast<long long>(okr_thread_id()));
    head += "): ";
    // A null file name leaves its place empty, as appending a null pointer to a string is
    // undefined.
    head += file ? file : "";
    head += ":";
    head += kvz::toDecimal(static_cast<long long>(line));
    head += ": ";
    head += function;
    head += ": ";
    // Only the narrow head is converted; the text is already wide and is appended unchanged.
    std::u16string out = kvz::fromMultibyte(head);
    out += text;
    return out;
}

OKR_FunctionTrace::OKR_FunctionTrace(const char* file, int line, OKR_Log_Context* context,
                                     std::string_view function)
    : file_(file), line_(line), context_(context), function_(function) {
    if (context_ && context_->verbosity() >= LOG__TRACE) {
        send(context_, okr_trace_text(file_, line_, function_, u"{ BEGIN ..."));
    }
}

// The verbosity is read again, so a change during the scope can leave a begin line without its end
// line, or the reverse.
OKR_FunctionTrace::~OKR_FunctionTrace() {
    if (context_ && context_->verbosity() >= LOG__TRACE) {
        // An end line that cannot be made must not escape a destructor.
        try {
            send(context_, okr_trace_text(file_, line_, function_, u"  END; }"));
        } catch (...) {
        }
    }
}

// The level decides only whether the object exists; its lines still need LOG__TRACE. With level 60
// and verbosity 70 an object is made, but it writes nothing unless the verbosity reaches 80 before
// it ends.
std::unique_ptr<OKR_FunctionTrace> okr_begin_function_trace(int32_t level, const char* file, int line,
                                                            OKR_Log_Context* context,
                                                            std::string_view function) {
    if (!context || context->verbosity() < level) return nullptr;
    return std::make_unique<OKR_FunctionTrace>(file, line, context, function);
}

void okr_trace_line(int32_t level, const char* file, int line, OKR_Log_Context* context,
                    std::string_view function, std::u16string_view text) {
    // At verbosity 50 a line of level 70 stops here, while a warning of level 35 passes.
    if (!context || context->verbosity() < level) return;
    send(context, okr_trace_text(file, line, function, text));
}

void okr_trace_line(int32_t level, const char* file, int line, OKR_Log_Context* context,
                    std::string_view function, std::string_view text) {
    if (!context || context->verbosity() < level) return;
    // Converted only after the level test, so suppressed lines skip that work too.
    send(context, okr_trace_text(file, line, function, kvz::fromMultibyte(text)));
}

void okr_trace_warning(const char* file, int line, OKR_Log_Context* context, std::string_view function,
                       std::u16string_view text) {
    std::u16string full(kWarning);
    full += text;
    okr_trace_line(LOG__WARNING, file, line, context, function, std::u16string_view(full));
}

void okr_trace_warning(const char* file, int line, OKR_Log_Context* context, std::string_view function,
                       std::string_view text) {
    // The converted temporary lives until the end of this statement, so the view stays valid
    // during the call.
    okr_trace_warning(file, line, context, function, std::u16string_view(kvz::fromMultibyte(text)));
}
