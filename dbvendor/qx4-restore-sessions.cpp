#include "dbvendor/qx4-restore-sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"
#include "platform/os/byte-order.h"
#include "platform/os/clock.h"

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

// "KVZL": the lasting bytes.
constexpr uint32_t kLastingMagic = 0x4c5a564b;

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
                                  ((o.flags & kRestoreFailed) ? ", failed" : "") +
                                  ((o.flags & kRestoreFromKeptOut) ? ", begun on kept-out places" : "");
    for (const KeptOutMark& m : DecodeRestoreLasting(o.lasting).marks)
        text += "; kept out: image " + m.timestamp + ", " + std::to_string(m.sessions) + " sessions, " +
                std::to_string(m.places) + " places";
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               kvz::clock().monotonicNow().time_since_epoch())
        .count();
}

// Whether `at` lies within kRestoreSilence before `now` (a time ahead of now is of no use).
bool recent(int64_t at, int64_t now) {
    return at > 0 && at <= now && now - at < kRestoreSilence.count();
}

bool sameKey(const std::string& timestamp, uint32_t sessions, const RestoreKey& key) {
    return timestamp == stampOf(key.timestamp) && sessions == key.sessions;
}

std::vector<KeptOutMark>::iterator findMark(RestoreLasting& lasting, const RestoreKey& key) {
    return std::find_if(lasting.marks.begin(), lasting.marks.end(),
                        [&](const KeptOutMark& m) { return sameKey(m.timestamp, m.sessions, key); });
}

// Raises the mark of `key` by `places`; a mark that reaches the restore's count goes, and the
// oldest goes when there is no room for another.
void raiseMark(RestoreLasting& lasting, const RestoreKey& key, uint32_t places, int64_t now) {
    auto it = findMark(lasting, key);
    if (it == lasting.marks.end()) {
        if (lasting.marks.size() >= kMostMarks)
            lasting.marks.erase(std::min_element(
                lasting.marks.begin(), lasting.marks.end(),
                [](const KeptOutMark& a, const KeptOutMark& b) { return a.raisedMs < b.raisedMs; }));
        lasting.marks.push_back(KeptOutMark{stampOf(key.timestamp), key.sessions, 0, now});
        it = lasting.marks.end() - 1;
    }
    it->places += places;
    it->raisedMs = now;
    if (it->places >= key.sessions) lasting.marks.erase(it);
}

// The places of the lasting mark of `key`, which goes (0 without one).
uint32_t takeMark(RestoreLasting& lasting, const RestoreKey& key) {
    auto it = findMark(lasting, key);
    if (it == lasting.marks.end()) return 0;
    const uint32_t places = std::min(it->places, key.sessions - 1);
    lasting.marks.erase(it);
    return places;
}

void dropOldMarks(RestoreLasting& lasting, int64_t now) {
    std::erase_if(lasting.marks, [&](const KeptOutMark& m) { return !recent(m.raisedMs, now); });
}

void keptOut(const char* function, const std::string& path, const RestoreSessionFlags& f,
             const RestoreOwner& owner, int32_t open, int64_t secondsLeft) {
    const std::string reason = "kept out by a restore that has not ended: image " + owner.timestamp + ", " +
                               std::to_string(owner.sessions) + " sessions: " + std::to_string(f.sequence) +
                               " started, " + std::to_string(f.counter) + " ended, " + std::to_string(open) +
                               " open";
    trace(function, "restore state file " + path + " " + reason);
    const std::string advice =
        open > 0
            ? std::string("Start the restore again when that restore has ended.")
            : "Its other sessions may still start; the record waits for them " + std::to_string(secondsLeft) +
                  " seconds more (" + std::to_string(kRestoreSilence.count() / 1000) +
                  " seconds after its last session start or end). Start the restore again then.";
    okr_log_msgid(zuq::ZUQ1226E, okr_log_context, 0, path, owner.timestamp,
                  static_cast<int32_t>(owner.sessions), f.sequence, f.counter, open, advice);
}

}  // namespace

std::string EncodeRestoreLasting(const RestoreLasting& lasting, bool restoreInRecord) {
    if (lasting.marks.empty() && !restoreInRecord) return std::string();
    const size_t count = std::min(lasting.marks.size(), kMostMarks);
    std::string bytes;
    kvz::bytes::appendLE32(bytes, kLastingMagic);
    kvz::bytes::appendLE32(bytes, static_cast<uint32_t>(count));
    kvz::bytes::appendLE64(bytes, static_cast<uint64_t>(lasting.eventMs));
    for (size_t i = 0; i < count; ++i) {
        const KeptOutMark& m = lasting.marks[i];
        kvz::bytes::appendLE32(bytes, m.sessions);
        kvz::bytes::appendLE32(bytes, m.places);
        kvz::bytes::appendLE64(bytes, static_cast<uint64_t>(m.raisedMs));
        std::string stamp = m.timestamp.substr(0, kOwnerStampBytes);
        stamp.resize(kOwnerStampBytes, '\0');
        bytes += stamp;
    }
    return bytes;
}

RestoreLasting DecodeRestoreLasting(const std::string& bytes) {
    RestoreLasting lasting;
    if (bytes.size() < kLastingMarksAt || kvz::bytes::getLE32(bytes.data()) != kLastingMagic) return lasting;
    const size_t count = std::min<size_t>(kvz::bytes::getLE32(bytes.data() + 4), kMostMarks);
    lasting.eventMs = static_cast<int64_t>(kvz::bytes::getLE64(bytes.data() + 8));
    for (size_t i = 0; i < count && kLastingMarksAt + (i + 1) * kMarkBytes <= bytes.size(); ++i) {
        const char* at = bytes.data() + kLastingMarksAt + i * kMarkBytes;
        KeptOutMark m;
        m.sessions = kvz::bytes::getLE32(at);
        m.places = kvz::bytes::getLE32(at + 4);
        m.raisedMs = static_cast<int64_t>(kvz::bytes::getLE64(at + 8));
        m.timestamp.assign(at + 16, ::strnlen(at + 16, kOwnerStampBytes));
        if (m.sessions > 1 && m.places > 0) lasting.marks.push_back(m);
    }
    return lasting;
}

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
                                 const RestoreKey& key, int32_t open, bool silent) {
    if (!raised(found)) return RestoreChoice::Begin;
    if (damaged(found, owner) || static_cast<uint32_t>(found.counter) >= owner.sessions || open < 0)
        return RestoreChoice::TakeOver;
    const int32_t dead = found.sequence - found.counter - open;
    const bool same = sameKey(owner.timestamp, owner.sessions, key);
    const bool room = static_cast<uint32_t>(found.sequence) < owner.sessions;
    if (dead > 0) return same && room && open > 0 ? RestoreChoice::Join : RestoreChoice::TakeOver;
    if (!room) return RestoreChoice::KeepOut;
    if (same) return RestoreChoice::Join;
    if (open > 0) return RestoreChoice::KeepOut;
    if ((owner.flags & kRestoreFailed) != 0) return RestoreChoice::TakeOver;
    return silent ? RestoreChoice::Retire : RestoreChoice::Wait;
}

std::string KeptOutText(bool running, int64_t secondsLeft, size_t room) {
    const std::string text = running ? std::string("a restore runs: retry at end")
                                     : "restore waits: retry in " + std::to_string(secondsLeft) + "s";
    return text.substr(0, room);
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
    traceFlags(function, "tmp_rfile read #1 rc = ", locked);
    if (locked != 0) return kRestoreStateUnusable;
    traceOwner(function, owner, __FILE__, __LINE__);
    const RestoreSessionFlags previous = flags;
    const RestoreOwner previousOwner = owner;
    const int64_t now = nowMs();
    RestoreLasting lasting = DecodeRestoreLasting(owner.lasting);
    dropOldMarks(lasting, now);
    const int32_t open = raised(flags) ? openSessions(flags, statePath) : 0;
    const bool silent = !recent(lasting.eventMs, now);
    const RestoreChoice choice = ChooseRestoreStart(flags, owner, key, open, silent);
    if (choice == RestoreChoice::KeepOut || choice == RestoreChoice::Wait) {
        const int64_t left = silent ? 0 : (kRestoreSilence.count() - (now - lasting.eventMs) + 999) / 1000;
        keptOut(function, statePath, flags, owner, open, left);
        why = KeptOutText(open > 0, left, kKeptOutRoom);
        const bool ownKeptOut =
            sameKey(owner.timestamp, owner.sessions, key) && (owner.flags & kRestoreFromKeptOut) != 0;
        if (key.sessions > 1 && !ownKeptOut) raiseMark(lasting, key, 1, now);
        owner.lasting = EncodeRestoreLasting(lasting, owner.sessions != 0);
        flags.guard = 0;
        WriteRestoreState(&flags, statePath, &owner);
        return kRestoreKeptOut;
    }
    // A way out after the choice: the record as it was found, `why` in the trace.
    auto refuse = [&](const std::string& reason, bool rewrite) {
        why = reason;
        flags = previous;
        flags.guard = 0;
        if (rewrite) WriteRestoreState(&flags, statePath, &previousOwner);
        return kRestoreStateUnusable;
    };
    const bool starts = choice != RestoreChoice::Join;
    bool delivers = false;
    if (starts) {
        if (choice == RestoreChoice::TakeOver)
            trace(function, "restore state of a restore that cannot go on taken over");
        if (choice == RestoreChoice::Retire) {
            trace(function, "restore state of a silent restore retired into a mark of its sessions");
            raiseMark(lasting, RestoreKey{owner.timestamp, owner.sessions},
                      static_cast<uint32_t>(flags.sequence), now);
        }
        if (key.sessions == 0) return refuse("has no room for a restore of 0 sessions", true);
        const uint32_t places = takeMark(lasting, key);
        if (places > 0)
            trace(function, "the restore begins on " + std::to_string(places) + " places of kept-out starts");
        delivers = places == 0;
        lasting.eventMs = now;
        flags = RestoreSessionFlags{static_cast<int32_t>(places) + 1, 1, static_cast<int32_t>(places), 1};
        owner = RestoreOwner{key.sessions, places > 0 ? kRestoreFailed | kRestoreFromKeptOut : 0,
                             stampOf(key.timestamp), EncodeRestoreLasting(lasting, true)};
        if (RenewRestoreState(&flags, statePath, owner) != 0)
            return refuse(std::string("cannot be replaced: ") + std::strerror(errno), true);
    } else {
        flags.sequence += 1;
        lasting.eventMs = now;
        owner.lasting = EncodeRestoreLasting(lasting, true);
    }
    // The session's lock on the file its restore lives in, taken before others may look.
    const int fd = RestoreStateDescription(statePath);
    if (fd < 0 || !lockSession(fd, flags.sequence)) {
        if (fd >= 0) ::close(fd);
        return refuse("cannot be locked for session " + std::to_string(flags.sequence), true);
    }
    flags.guard = 0;
    const int written = WriteRestoreState(&flags, statePath, &owner);
    const int writeError = errno;
    traceFlags(function, "tmp_rfile written #1 rc = ", written);
    if (written != 0) {
        ::close(fd);
        // The write let the lock go: nothing more is written.
        return refuse(std::string("cannot be written: ") + std::strerror(writeError), false);
    }
    c.open[statePath] += 1;
    active = delivers;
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
    if (locked != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    flags.guard = 0;
    // Only the session's own restore, while it has not ended, takes the end.
    const bool own = raised(flags) && owner.sessions != 0 && fd >= 0 && RestoreStateAtPath(fd, path_);
    bool reset = false;
    if (!own) {
        trace(function_, "the session's restore has ended: state left as it is");
    } else {
        const int64_t now = nowMs();
        RestoreLasting lasting = DecodeRestoreLasting(owner.lasting);
        dropOldMarks(lasting, now);
        lasting.eventMs = now;
        flags.counter += 1;
        if (failed) owner.flags |= kRestoreFailed;
        reset = static_cast<uint32_t>(flags.counter) >= owner.sessions;
        if (reset) {
            flags = kInitialRestoreState;
            owner = RestoreOwner{};
        }
        owner.lasting = EncodeRestoreLasting(lasting, !reset);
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
