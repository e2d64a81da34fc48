#include "classic/agent/agent-state.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "classic/protocol/protocol.h"

namespace kvz::classic::agent {

AgentState& state() {
    static AgentState s;
    return s;
}

std::mutex& socketMutex() {
    static std::mutex m;
    return m;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

void trace(int level, const char* file, int line, const std::string& text) {
    AgentState& s = state();
    if (s.traceLevel < level) return;
    std::string msg = text.substr(0, 2089);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    const std::string lineText =
        format("(%03d) %-10s[%4u]: \"%s\"\n", level, file, static_cast<unsigned>(line), msg.c_str());
    if (s.fd >= 0)
        proto::send_text_msg(s.fd, s.id, lineText);
    else
        std::fputs(lineText.c_str(), stderr);
}

void sendError(int32_t rc, int32_t exitClass, int32_t sysErr, const std::string& text) {
    AgentState& s = state();
    if (exitClass == kStorageError && rc != 0) s.reportedRc = rc;
    if (s.fd >= 0)
        proto::send_error_msg(s.fd, s.id, proto::ErrorMsg{rc, 0, exitClass, sysErr, text});
    else
        std::fprintf(stderr, "error rc=%d exit=%d sys_err=%d: %s\n", rc, exitClass, sysErr, text.c_str());
}

void sendStorageError(int32_t rc, int32_t reason, const std::string& text) {
    AgentState& s = state();
    if (s.fd >= 0)
        proto::send_error_msg(s.fd, s.id, proto::ErrorMsg{rc, reason, kStorageError, 0, text});
    else
        std::fprintf(stderr, "error rc=%d rs=%d exit=%d: %s\n", rc, reason, kStorageError, text.c_str());
}

void sendProgress(int32_t stream, double percent, const std::string& name, int32_t copy) {
    AgentState& s = state();
    if (s.fd >= 0) proto::send_progress_msg(s.fd, s.id, proto::ProgressMsg{stream, percent, name, copy, 0.0});
}

}  // namespace kvz::classic::agent
