/*
 * Formats each line before taking the lock, then replaces or extends one process-wide text under
 * it; readers get a copy taken under the same lock.
 */
#include "framework/msg/trace-buffer.h"

#include <mutex>

namespace {

struct TraceBuffer {
    std::mutex mutex;
    std::string text;
};

// Created on first use; lives until the process ends.
TraceBuffer& buffer() {
    static TraceBuffer instance;
    return instance;
}

}  // namespace

namespace okr_trace_detail {

void store(Kind kind, std::string_view text) {
    std::string line;
    // Six is the longest decoration, that of a reset: four characters before the text and two
    // behind it.
    line.reserve(text.size() + 6);
    switch (kind) {
        case Kind::Reset:
            line.append("\n\t[[").append(text).append("]]");
            break;
        case Kind::Error:
            line.append("\n\t<").append(text).append(">");
            break;
        case Kind::Trace:
            line.append("\n\t[").append(text).append("]");
            break;
    }
    TraceBuffer& b = buffer();
    std::lock_guard lock(b.mutex);
    if (kind == Kind::Reset) {
        b.text = line.substr(0, kOkrTraceBufferSize);
    } else if (b.text.size() < kOkrTraceBufferSize) {
        // With 2040 characters stored, only the first 8 of the line are added.
        b.text.append(line, 0, kOkrTraceBufferSize - b.text.size());
    }
}

}  // namespace okr_trace_detail

std::string okr_getTraceBuffer() {
    TraceBuffer& b = buffer();
    std::lock_guard lock(b.mutex);
    return b.text;
}
