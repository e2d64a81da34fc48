/*
 * Decides, for each restore session that starts, whether it begins a restore, joins the one in
 * progress or is refused, and counts the sessions' ends until the record can go back to rest. A
 * start locks and reads the shared record, compares its counts with the byte locks that sessions
 * still hold, takes its own byte lock and writes the record back. The place won that way travels
 * through the session's VendorCB from the start to the end, which counts it. One process-wide
 * mutex covers the in-memory record and the per-path counts throughout both steps.
 */
#include "vendor/qx4-restore-sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"

namespace kvzvendor {

namespace {

// The open sessions per state file; the mutex also runs the starts and ends one at a time.
struct Counts {
    std::mutex mutex;
    std::map<std::string, int> open;
};
Counts& counts() {
    static Counts c;
    return c;
}

// The defaulted file and line are evaluated at the call, so a trace line names its caller;
// traceFlags passes its own pair through for the same reason.
void trace(const char* function, const std::string& text, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

// Reads the shared record, so call it with the Counts mutex held.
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

// Looks at neither num_backobj nor guard, so the resting record {0,1,0,0} counts as not raised.
bool raised(const RestoreSessionFlags& f) {
    return f.sequence != 0 || f.counter != 0;
}

// A session's lock lies behind the 16 bytes, one byte per session number.
off_t lockByte(int32_t number) {
    return 16 + static_cast<off_t>(number);
}

// An open-file-description lock belongs to the description, not to the process: two sessions of
// one process exclude each other, and closing another descriptor of the file does not drop it. The
// zero initialisation is needed because these commands require l_pid to be 0. The call does not
// wait.
bool lockSession(int fd, int32_t number) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = lockByte(number);
    f.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &f) == 0;
}

// Whether a session (of any process, this one included) holds its lock; `fd` is a description of
// its own that holds none.
bool sessionOpen(int fd, int32_t number) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = lockByte(number);
    f.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// Far beyond any session count a database uses; a record raised further is damaged.
constexpr int32_t kMostSessions = 4096;

// What a start finds in a raised record.
struct Found {
    int32_t open = 0;
    bool activeOpen = false;
    bool dead = false;  // a session neither ended nor open while the active one is not open
};

// Sequence minus counter is the number of sessions that should still be open. With sequence 3,
// counter 1 and only session 2 open, 2 > 1 means one died, so the restore is dead; with sessions 2
// and 3 open, 2 > 2 fails and it is still in progress.
Found examine(const RestoreSessionFlags& f, const std::string& path) {
    Found found;
    // The upper bound also limits the loop below to 4096 lock queries.
    if (f.sequence < 0 || f.counter < 0 || f.sequence > kMostSessions || f.counter > f.sequence) {
        found.dead = true;  // damaged: no restore can have left it
        return found;
    }
    const int fd = RestoreStateDescription(path);
    if (fd < 0) {
        found.dead = true;
        return found;
    }
    for (int32_t n = 1; n <= f.sequence; ++n)
        if (sessionOpen(fd, n)) {
            ++found.open;
            if (n == 1) found.activeOpen = true;
        }
    ::close(fd);
    found.dead = !found.activeOpen && f.sequence - f.counter > found.open;
    return found;
}

void keptOut(const char* function, const std::string& path, const RestoreSessionFlags& f, const Found& found,
             std::string& why) {
    why = "kept out by a restore that has not ended: " + std::to_string(f.sequence) + " sessions started, " +
          std::to_string(f.counter) + " ended, " + std::to_string(found.open) + " open";
    trace(function, "restore state file " + path + " " + why);
    okr_log_msgid(zuq::ZUQ1226E, okr_log_context, 0, path, f.sequence, f.counter, found.open);
}

}  // namespace

RestoreSessionFlags& restoreFlags() {
    static RestoreSessionFlags flags{0, 0, 0, 0};
    return flags;
}

// Answers 0 for a path without an entry, since finish erases an entry when its count reaches zero.
int OpenRestoreSessions(const std::string& statePath) {
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(statePath);
    return it == c.open.end() ? 0 : it->second;
}

// Clearing restoreNumber makes a second adoption of the same block yield an empty count whose end
// does nothing. Without a place the block's descriptor is ignored, so a 0 there is not closed as
// descriptor 0.
RestoreSessionCount RestoreSessionCount::adopt(VendorCB& cb, const char* function) {
    RestoreSessionCount count;
    count.path_ = cb.restoreStatePath;
    count.sessions_ = cb.num_sessions;
    count.function_ = function;
    count.number_ = cb.restoreNumber;
    count.fd_ = cb.restoreNumber > 0 ? cb.restoreFd : -1;
    cb.restoreNumber = 0;
    return count;
}

RestoreSessionCount::RestoreSessionCount(RestoreSessionCount&& other) noexcept
    : path_(std::move(other.path_)),
      sessions_(other.sessions_),
      function_(other.function_),
      number_(std::exchange(other.number_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

// Does nothing after end, handOver or a move, which all leave number_ at 0.
RestoreSessionCount::~RestoreSessionCount() {
    try {
        finish(true);
    } catch (...) {
        // Only a trace line can throw here (out of memory); the place has been given up first.
    }
}

int RestoreSessionCount::open(const std::string& statePath, uint32_t sessions, const char* function,
                              bool& active, std::string& why) {
    // Gives up a place this object still holds. It must come before the lock below, because finish
    // takes the same non-recursive mutex.
    end();
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    RestoreSessionFlags& flags = restoreFlags();
    // Once this succeeds, each way out below has called WriteRestoreState with guard 0, even where
    // the counts did not change; a new exit must do the same.
    const int locked = LockRestoreState(&flags, statePath, &why);
    if (locked == kRestoreStateUnusable) return kRestoreStateUnusable;
    if (locked != 0) flags = kInitialRestoreState;
    traceFlags(function, "tmp_rfile read #1 rc = ", locked);
    const RestoreSessionFlags previous = flags;
    bool starts = !raised(flags);
    if (!starts) {
        const Found found = examine(flags, statePath);
        if (found.dead) {
            trace(function, "restore state of a restore whose sessions died taken over");
            starts = true;
        } else if (static_cast<uint32_t>(flags.sequence) >= sessions) {
            // With sessions 3, a sequence of 2 still has room and the newcomer becomes number 3; a
            // sequence of 3 ends here.
            keptOut(function, statePath, flags, found, why);
            flags.guard = 0;
            WriteRestoreState(&flags, statePath);
            return kRestoreKeptOut;
        }
    }
    if (starts) {
        flags = RestoreSessionFlags{1, 1, 0, 1};
        if (RenewRestoreState(&flags, statePath) != 0) {
            why = std::string("cannot be replaced: ") + std::strerror(errno);
            flags = previous;
            flags.guard = 0;
            WriteRestoreState(&flags, statePath);
            return kRestoreStateUnusable;
        }
    } else {
        flags.sequence += 1;
    }
    // The session's lock on the file its restore lives in, taken before others may look.
    const int fd = RestoreStateDescription(statePath);
    // The lock must precede the write of the raised sequence. Otherwise, with session 1 ended and
    // this one number 2, another start could find 2 - 1 > 0 open sessions and take the live
    // restore over.
    if (fd < 0 || !lockSession(fd, flags.sequence)) {
        why = std::string("cannot be locked for session ") + std::to_string(flags.sequence);
        if (fd >= 0) ::close(fd);
        // A starting session has already replaced the file, so the old counts no longer apply; a
        // joining one gets them back.
        flags = starts ? kInitialRestoreState : previous;
        flags.guard = 0;
        WriteRestoreState(&flags, statePath);
        return kRestoreStateUnusable;
    }
    flags.guard = 0;
    const int written = WriteRestoreState(&flags, statePath);
    // Saved first, as tracing may change errno.
    const int writeError = errno;
    traceFlags(function, "tmp_rfile written #1 rc = ", written);
    if (written != 0) {
        why = std::string("cannot be written: ") + std::strerror(writeError);
        ::close(fd);
        flags = previous;
        return kRestoreStateUnusable;
    }
    c.open[statePath] += 1;
    active = starts;
    path_ = statePath;
    sessions_ = sessions;
    function_ = function;
    number_ = flags.sequence;
    fd_ = fd;
    return 0;
}

void RestoreSessionCount::end() {
    finish(false);
}

void RestoreSessionCount::finish(bool startFailed) {
    if (number_ == 0) return;
    // Cleared before anything can throw, so a place is ended at most once.
    const int32_t number = std::exchange(number_, 0);
    const int fd = std::exchange(fd_, -1);
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(path_);
    if (it != c.open.end() && --it->second <= 0) c.open.erase(it);
    RestoreSessionFlags& flags = restoreFlags();
    const int locked = LockRestoreState(&flags, path_);
    traceFlags(function_, "tmp_rfile read #2 rc = ", locked);
    if (locked == kRestoreStateUnusable) {
        ::close(fd);
        return;
    }
    if (locked != 0) flags = kInitialRestoreState;
    flags.guard = 0;
    // Only the session's own restore, while it has not ended, takes the end.
    const bool own = locked == 0 && raised(flags) && fd >= 0 && RestoreStateAtPath(fd, path_);
    bool reset = false;
    if (!own) {
        trace(function_, "the session's restore has ended: state left as it is");
    } else if (startFailed && number == 1) {
        trace(function_, "the restore's start failed: state put back");
        reset = true;
    } else {
        flags.counter += 1;
        // With sessions_ 3, the end that raises counter from 2 to 3 resets the record.
        reset = static_cast<uint32_t>(flags.counter) >= sessions_;
    }
    if (reset) flags = kInitialRestoreState;
    // The session is no longer open once the record says it ended.
    if (fd >= 0) ::close(fd);
    const int written = WriteRestoreState(&flags, path_);
    traceFlags(function_, reset ? "tmp_rfile written #4 rc = " : "tmp_rfile written #3 rc = ", written);
}

// Only number and descriptor are stored: the block's restoreStatePath and num_sessions must
// already match what open was given, because adopt reads them from there.
void RestoreSessionCount::handOver(VendorCB& cb) {
    cb.restoreNumber = std::exchange(number_, 0);
    cb.restoreFd = std::exchange(fd_, -1);
}

}  // namespace kvzvendor
