/*
 * Sends an agent's trace lines, error reports and progress to its parent's connection; without
 * one, traces and errors go to the standard error stream. Both error functions pass through
 * report(), which delivers at once or, while a HeldReports lives, adds to a process-wide list. The
 * outermost HeldReports delivers that list when it ends, less what drop() removed. Traces and
 * progress are not held back.
 */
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
    // The first pass only measures the text and uses up its argument list, hence the copy. A
    // negative result, a format error, gives an empty string.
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
    // The cut comes first, then one closing newline is dropped, since the line format adds its
    // own.
    std::string msg = text.substr(0, 2089);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    const std::string lineText =
        format("(%03d) %-10s[%4u]: \"%s\"\n", level, file, static_cast<unsigned>(line), msg.c_str());
    if (s.fd >= 0)
        proto::send_text_msg(s.fd, s.id, lineText);
    else
        std::fputs(lineText.c_str(), stderr);
}

namespace {

// A report, and whether it is a storage-API one (it shows its reason without a parent).
struct Report {
    proto::ErrorMsg m;
    bool storage = false;
};

struct Held {
    std::mutex lock;
    bool holding = false;
    std::vector<Report> reports;
};
Held& held() {
    static Held h;
    return h;
}

void deliver(const Report& r) {
    AgentState& s = state();
    const proto::ErrorMsg& m = r.m;
    if (s.fd >= 0)
        proto::send_error_msg(s.fd, s.id, m);
    else if (r.storage)
        std::fprintf(stderr, "error rc=%d rs=%d exit=%d: %s\n", m.rc, m.rs, m.exitClass, m.text.c_str());
    else
        std::fprintf(stderr, "error rc=%d exit=%d sys_err=%d: %s\n", m.rc, m.exitClass, m.sysErr,
                     m.text.c_str());
}

void report(Report r) {
    Held& h = held();
    {
        std::lock_guard<std::mutex> guard(h.lock);
        // Testing the flag and storing the report under one lock means no report can enter the
        // list after the outermost HeldReports has emptied it.
        if (h.holding) {
            h.reports.push_back(std::move(r));
            return;
        }
    }
    deliver(r);
}

}  // namespace

HeldReports::HeldReports() {
    Held& h = held();
    std::lock_guard<std::mutex> guard(h.lock);
    // The flag is process-wide, so an object made on another thread while one lives counts as an
    // inner one too.
    outer_ = !h.holding;
    h.holding = true;
}

HeldReports::~HeldReports() {
    if (!outer_) return;
    Held& h = held();
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        h.holding = false;
        // The list is taken out under the lock but delivered after it, so a slow send does not
        // hold up threads that report meanwhile.
        reports.swap(h.reports);
    }
    for (const Report& r : reports) deliver(r);
}

void HeldReports::drop() {
    if (!outer_) return;
    Held& h = held();
    std::lock_guard<std::mutex> guard(h.lock);
    h.reports.clear();
}

void sendError(int32_t rc, int32_t exitClass, int32_t sysErr, const std::string& text) {
    AgentState& s = state();
    // Recorded at once, even if the report is held back and later dropped. A code of 0 does not
    // overwrite an earlier one.
    if (exitClass == kStorageError && rc != 0) s.reportedRc = rc;
    report({proto::ErrorMsg{rc, 0, exitClass, sysErr, text}, false});
}

void sendStorageError(int32_t rc, int32_t reason, const std::string& text) {
    report({proto::ErrorMsg{rc, reason, kStorageError, 0, text}, true});
}

void sendProgress(int32_t stream, double percent, const std::string& name, int32_t copy) {
    AgentState& s = state();
    // Without a connection, progress is dropped.
    if (s.fd >= 0) proto::send_progress_msg(s.fd, s.id, proto::ProgressMsg{stream, percent, name, copy, 0.0});
}

}  // namespace kvz::classic::agent
