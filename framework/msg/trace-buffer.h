// The message library's trace buffer: a process-wide text of the last steps of sends, receives and
// C-interface calls, kept for diagnosis.
//
// At most 2048 characters. A reset line "\n\t[[...]]" replaces the contents; error lines
// "\n\t<...>" and trace lines "\n\t[...]" are appended, cut to what still fits, and dropped once the
// buffer is full. Lines are formatted with kvz::format. Thread-safe (one lock around the buffer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/text/format.h"

namespace okr_trace_detail {
enum class Kind { Reset, Error, Trace };
void store(Kind kind, std::string_view text);
}  // namespace okr_trace_detail

constexpr size_t kOkrTraceBufferSize = 2048;

template <class... A>
void okr_resetTrace(std::string_view format, const A&... args) {
    okr_trace_detail::store(okr_trace_detail::Kind::Reset, kvz::format(format, args...));
}

template <class... A>
void okr_errorTrace(std::string_view format, const A&... args) {
    okr_trace_detail::store(okr_trace_detail::Kind::Error, kvz::format(format, args...));
}

template <class... A>
void okr_trace(std::string_view format, const A&... args) {
    okr_trace_detail::store(okr_trace_detail::Kind::Trace, kvz::format(format, args...));
}

// A copy of the present contents.
std::string okr_getTraceBuffer();
