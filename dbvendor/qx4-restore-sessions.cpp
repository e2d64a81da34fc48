#include "dbvendor/qx4-restore-sessions.h"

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

// A session's lock lies far behind the record's bytes, one byte per session number.
off_t lockByte(int32_t number) {
    return 4096 + static_cast<off_t>(number);
}

// The write lock of a session's byte, to take or to ask about.
struct flock sessionLock(int32_t number) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = lockByte(number);
    f.l_len = 1;
    return f;
}

bool lockSession(int fd, int32_t number) {
    struct flock f = sessionLock(number);
    return ::fcntl(fd, F_OFD_SETLK, &f) == 0;
}

// Whether a session (of any process, this one included) holds its lock; `fd` is a description of
// its own that holds none.
bool sessionOpen(int fd, int32_t number) {
    struct flock f = sessionLock(number);
    return ::fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// Far beyond any session count a database uses; a record raised further is damaged.
constexpr int32_t kMostSessions = 4096;

bool damaged(const RestoreSessionFlags& f, const RestoreOwner& owner) {
    return f.sequence < 0 || f.counter < 0 || f.sequence > kMostSessions || f.counter > f.sequence ||
           owner.sessions == 0 || owner.sessions > static_cast<uint32_t>(kMostSessions);
}

// The record's sessions that hold their locks (-1 when the file cannot be looked at).
int32_t openSessions(const RestoreSessionFlags& f, const std::string& path) {
    const int fd = RestoreStateDescription(path);
    if (fd < 0) return -1;
    int32_t open = 0;
    for (int32_t n = 1; n <= f.sequence && n <= kMostSessions; ++n)
        if (sessionOpen(fd, n)) ++open;
    ::close(fd);
    return open;
}

std::string stampOf(const std::string& timestamp) {
    return timestamp.substr(0, kOwnerStampBytes);
}

void traceOwner(const char* function, const RestoreOwner& o, const char* file, int line) {
    std::string text = "restore state owner: ";
    text += o.sessions == 0 ? std::string("none")
                            : "image " + o.timestamp + ", " + std::to_string(o.sessions) + " sessions" +
                                  ((o.flags & kRestoreFailed) ? ", failed" : "");
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

void keptOut(const char* function, const std::string& path, const RestoreSessionFlags& f,
             const RestoreOwner& owner, int32_t open, std::string& why) {
    why = "kept out by a restore that has not ended: image " + owner.timestamp + ", " +
          std::to_string(owner.sessions) + " sessions: " + std::to_string(f.sequence) + " started, " +
          std::to_string(f.counter) + " ended, " + std::to_string(open) + " open";
    trace(function, "restore state file " + path + " " + why);
    okr_log_msgid(zuq::ZUQ1226E, okr_log_context, 0, path, owner.timestamp,
                  static_cast<int32_t>(owner.sessions), f.sequence, f.counter, open);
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

RestoreChoice ChooseRestoreStart(const RestoreSessionFlags& found, const RestoreOwner& owner,
                                 const RestoreKey& key, int32_t open) {
    if (!raised(found)) return RestoreChoice::Begin;
    if (damaged(found, owner) || static_cast<uint32_t>(found.counter) >= owner.sessions || open < 0)
        return RestoreChoice::TakeOver;
    const int32_t dead = found.sequence - found.counter - open;
    const bool same = owner.timestamp == stampOf(key.timestamp) && owner.sessions == key.sessions;
    const bool room = static_cast<uint32_t>(found.sequence) < owner.sessions;
    if (dead > 0) return same && room && open > 0 ? RestoreChoice::Join : RestoreChoice::TakeOver;
    if (!room) return RestoreChoice::KeepOut;
    if (same) return RestoreChoice::Join;
    if ((owner.flags & kRestoreFailed) != 0 && open == 0) return RestoreChoice::TakeOver;
    return RestoreChoice::KeepOut;
}

std::string KeptOutText(const std::string& statePath, size_t room) {
    const std::string name = statePath.substr(statePath.rfind('/') + 1);
    for (const std::string& text :
         {name + ": remove it when no restore runs", name + ": remove when no restore runs",
          name + ": rm when no restore runs", name + ": rm if no restore runs", name + ": rm when idle",
          "rm " + name + " when idle", "rm " + name})
        if (text.size() <= room) return text;
    return name.substr(0, room);
}

RestoreSessionCount RestoreSessionCount::adopt(VendorCB& cb, const char* function) {
    RestoreSessionCount count;
    count.path_ = cb.restoreStatePath;
    count.function_ = function;
    count.number_ = cb.restoreNumber;
    count.fd_ = cb.restoreNumber > 0 ? cb.restoreFd : -1;
    cb.restoreNumber = 0;
    return count;
}

RestoreSessionCount::RestoreSessionCount(RestoreSessionCount&& other) noexcept
    : path_(std::move(other.path_)),
      function_(other.function_),
      number_(std::exchange(other.number_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

RestoreSessionCount::~RestoreSessionCount() {
    try {
        finish(true);
    } catch (...) {
        // Only a trace line can throw here (out of memory); the place has been given up first.
    }
}

int RestoreSessionCount::open(const std::string& statePath, const RestoreKey& key, const char* function,
                              bool& active, std::string& why) {
    end();
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    RestoreSessionFlags& flags = restoreFlags();
    RestoreOwner owner;
    const int locked = LockRestoreState(&flags, statePath, &why, &owner);
    if (locked == kRestoreStateUnusable) return kRestoreStateUnusable;
    if (locked != 0) {
        flags = kInitialRestoreState;
        owner = RestoreOwner{};
    }
    traceFlags(function, "tmp_rfile read #1 rc = ", locked);
    traceOwner(function, owner, __FILE__, __LINE__);
    const RestoreSessionFlags previous = flags;
    const int32_t open = raised(flags) ? openSessions(flags, statePath) : 0;
    const RestoreChoice choice = ChooseRestoreStart(flags, owner, key, open);
    if (choice == RestoreChoice::KeepOut) {
        keptOut(function, statePath, flags, owner, open, why);
        flags.guard = 0;
        WriteRestoreState(&flags, statePath, &owner);
        return kRestoreKeptOut;
    }
    const bool starts = choice != RestoreChoice::Join;
    const RestoreOwner previousOwner = owner;
    if (starts) {
        if (choice == RestoreChoice::TakeOver)
            trace(function, "restore state of a restore that cannot go on taken over");
        flags = RestoreSessionFlags{1, 1, 0, 1};
        owner = RestoreOwner{key.sessions, 0, stampOf(key.timestamp)};
        if (key.sessions == 0 || RenewRestoreState(&flags, statePath, owner) != 0) {
            why = key.sessions == 0 ? std::string("has no room for a restore of 0 sessions")
                                    : std::string("cannot be replaced: ") + std::strerror(errno);
            flags = previous;
            flags.guard = 0;
            WriteRestoreState(&flags, statePath, &previousOwner);
            return kRestoreStateUnusable;
        }
    } else {
        flags.sequence += 1;
    }
    // The session's lock on the file its restore lives in, taken before others may look.
    const int fd = RestoreStateDescription(statePath);
    if (fd < 0 || !lockSession(fd, flags.sequence)) {
        why = std::string("cannot be locked for session ") + std::to_string(flags.sequence);
        if (fd >= 0) ::close(fd);
        if (starts) {
            flags = kInitialRestoreState;
            owner = RestoreOwner{};
        } else {
            flags = previous;
        }
        flags.guard = 0;
        WriteRestoreState(&flags, statePath, &owner);
        return kRestoreStateUnusable;
    }
    flags.guard = 0;
    const int written = WriteRestoreState(&flags, statePath, &owner);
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
    function_ = function;
    number_ = flags.sequence;
    fd_ = fd;
    return 0;
}

void RestoreSessionCount::failedStart(const std::string& statePath, const RestoreKey& key,
                                      const char* function) {
    RestoreSessionCount place;
    bool active = false;
    std::string why;
    if (place.open(statePath, key, function, active, why) == 0) place.finish(true);
}

void RestoreSessionCount::end(bool aborted) {
    finish(aborted);
}

void RestoreSessionCount::finish(bool failed) {
    if (number_ == 0) return;
    number_ = 0;
    const int fd = std::exchange(fd_, -1);
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(path_);
    if (it != c.open.end() && --it->second <= 0) c.open.erase(it);
    RestoreSessionFlags& flags = restoreFlags();
    RestoreOwner owner;
    const int locked = LockRestoreState(&flags, path_, nullptr, &owner);
    traceFlags(function_, "tmp_rfile read #2 rc = ", locked);
    if (locked == kRestoreStateUnusable) {
        ::close(fd);
        return;
    }
    if (locked != 0) {
        flags = kInitialRestoreState;
        owner = RestoreOwner{};
    }
    flags.guard = 0;
    // Only the session's own restore, while it has not ended, takes the end.
    const bool own =
        locked == 0 && raised(flags) && owner.sessions != 0 && fd >= 0 && RestoreStateAtPath(fd, path_);
    bool reset = false;
    if (!own) {
        trace(function_, "the session's restore has ended: state left as it is");
    } else {
        flags.counter += 1;
        if (failed) owner.flags |= kRestoreFailed;
        reset = static_cast<uint32_t>(flags.counter) >= owner.sessions;
    }
    if (reset) {
        flags = kInitialRestoreState;
        owner = RestoreOwner{};
    }
    // The session is no longer open once the record says it ended.
    if (fd >= 0) ::close(fd);
    const int written = WriteRestoreState(&flags, path_, &owner);
    traceFlags(function_, reset ? "tmp_rfile written #4 rc = " : "tmp_rfile written #3 rc = ", written);
}

void RestoreSessionCount::handOver(VendorCB& cb) {
    cb.restoreNumber = std::exchange(number_, 0);
    cb.restoreFd = std::exchange(fd_, -1);
}

}  // namespace kvzvendor
