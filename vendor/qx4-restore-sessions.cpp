#include "vendor/qx4-restore-sessions.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "framework/log/function-trace.h"

namespace kvzvendor {

namespace {

// The open sessions per state file; the mutex also runs the opens and ends one at a time.
struct Counts {
    std::mutex mutex;
    std::map<std::string, int> open;
};
Counts& counts() {
    static Counts c;
    return c;
}

void trace(const char* function, const std::string& text, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

void traceFlags(const char* function, const char* what, int rc, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
    if (!okr_log_context || okr_log_context->verbosity() < LOG__VERBOSE) return;
    const RestoreSessionFlags& f = restoreFlags();
    trace(function, std::string(what) + std::to_string(rc), file, line);
    trace(function, "msrflags (sequence): " + std::to_string(f.sequence), file, line);
    trace(function, "msrflags (num_backobj): " + std::to_string(f.num_backobj), file, line);
    trace(function, "msrflags (counter): " + std::to_string(f.counter), file, line);
    trace(function, "msrflags (guard): " + std::to_string(f.guard), file, line);
}

bool raised(const RestoreSessionFlags& f) {
    return f.sequence != 0 || f.counter != 0;
}

// One session's end, with the process's lock held.
void countOut(const std::string& path, uint32_t sessions, const char* function) {
    RestoreSessionFlags& flags = restoreFlags();
    const int locked = LockRestoreState(&flags, path);
    traceFlags(function, "tmp_rfile read #2 rc = ", locked);
    flags.counter += 1;
    flags.guard = 0;
    bool reset = static_cast<uint32_t>(flags.counter) >= sessions;
    auto& open = counts().open;
    auto it = open.find(path);
    // A block the process never counted (made by hand) leaves the count at 0.
    const int left = it == open.end() || it->second <= 1 ? 0 : it->second - 1;
    if (left == 0) {
        if (it != open.end()) open.erase(it);
        // Under the file's lock: a process that raises the record takes its stake before it lets go.
        ReleaseRestoreState(path);
        if (!reset && RestoreStateAbandoned(path)) {
            trace(function, "no restore session of the database is open: state put back");
            reset = true;
        }
    } else {
        it->second = left;
    }
    if (reset) flags = kInitialRestoreState;
    traceFlags(function, reset ? "tmp_rfile written #4 rc = " : "tmp_rfile written #3 rc = ",
               WriteRestoreState(&flags, path));
}

}  // namespace

RestoreSessionFlags& restoreFlags() {
    static RestoreSessionFlags flags{0, 0, 0, 0};
    return flags;
}

int OpenRestoreSessions(const std::string& statePath) {
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(statePath);
    return it == c.open.end() ? 0 : it->second;
}

RestoreSessionCount RestoreSessionCount::adopt(const std::string& statePath, uint32_t sessions,
                                               const char* function) {
    RestoreSessionCount count;
    count.path_ = statePath;
    count.sessions_ = sessions;
    count.function_ = function;
    count.counted_ = true;
    return count;
}

RestoreSessionCount::RestoreSessionCount(RestoreSessionCount&& other) noexcept
    : path_(std::move(other.path_)),
      sessions_(other.sessions_),
      function_(other.function_),
      counted_(std::exchange(other.counted_, false)) {}

RestoreSessionCount::~RestoreSessionCount() {
    try {
        end();
    } catch (...) {
        // Only a trace line can throw here (out of memory); the count has been taken down first.
    }
}

int RestoreSessionCount::open(const std::string& statePath, uint32_t sessions, const char* function,
                              bool& active, std::string& why) {
    end();
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    RestoreSessionFlags& flags = restoreFlags();
    const int locked = LockRestoreState(&flags, statePath, &why);
    if (locked == kRestoreStateUnusable) return kRestoreStateUnusable;
    if (locked != 0) flags = kInitialRestoreState;
    traceFlags(function, "tmp_rfile read #1 rc = ", locked);
    // A raised record that no live process has a stake in was left by sessions that died before
    // their end: this restore starts afresh instead of waiting behind them.
    if (locked == 0 && raised(flags) && RestoreStateAbandoned(statePath)) {
        trace(function, "restore state of ended sessions taken over");
        flags = kInitialRestoreState;
    }
    const int before = c.open.count(statePath) ? c.open[statePath] : 0;
    if (before == 0) HoldRestoreState(statePath);
    const RestoreSessionFlags previous = flags;
    flags.sequence += 1;
    flags.guard = 0;
    const int written = WriteRestoreState(&flags, statePath);
    const int writeError = errno;
    traceFlags(function, "tmp_rfile written #1 rc = ", written);
    if (written != 0) {
        why = std::string("cannot be written: ") + std::strerror(writeError);
        flags = previous;
        if (before == 0) ReleaseRestoreState(statePath);
        return kRestoreStateUnusable;
    }
    c.open[statePath] = before + 1;
    // Only the session whose own start made the sequence 1 reads the image.
    active = flags.sequence == 1;
    path_ = statePath;
    sessions_ = sessions;
    function_ = function;
    counted_ = true;
    return 0;
}

void RestoreSessionCount::end() {
    if (!counted_) return;
    counted_ = false;
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    countOut(path_, sessions_, function_);
}

void RestoreSessionCount::handOver() {
    counted_ = false;
}

}  // namespace kvzvendor
