#include "dbvendor/qx4-restore-sessions.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"
#include "platform/os/byte-order.h"
#include "platform/os/system-info.h"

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

// "KVZP": the sessions' bytes.
constexpr uint32_t kSessionsMagic = 0x505a564b;

const std::string& thisBoot() {
    static const std::string id = kvz::os::bootId();
    return id;
}

// This process as an entry names it.
RestoreEntry thisProcess(uint32_t number) {
    // Kept per pid: a forked child is another process.
    static pid_t pid = 0;
    static uint64_t start = 0;
    if (pid != ::getpid()) {
        pid = ::getpid();
        start = kvz::os::processStartTicks(pid).value_or(0);
    }
    return RestoreEntry{number, static_cast<uint32_t>(pid), start};
}

bool live(const RestoreEntry& e, const RestoreSessions& s) {
    if (s.bootId.empty() || s.bootId != thisBoot()) return false;
    const auto start = kvz::os::processStartTicks(static_cast<pid_t>(e.pid));
    return start && *start == e.startTicks;
}

size_t liveEntries(const RestoreSessions& s) {
    return static_cast<size_t>(
        std::count_if(s.entries.begin(), s.entries.end(), [&](const RestoreEntry& e) { return live(e, s); }));
}

bool sameKey(const RestoreKey& a, const RestoreKey& b) {
    return a.sessions == b.sessions &&
           a.timestamp.substr(0, kOwnerStampBytes) == b.timestamp.substr(0, kOwnerStampBytes);
}

uint64_t newRestoreId() {
    static std::mt19937_64 random{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                  static_cast<uint64_t>(std::random_device{}()) ^
                                  static_cast<uint64_t>(::getpid())};
    uint64_t id = 0;
    while (id == 0) id = random();
    return id;
}

std::string stampOf(const std::string& timestamp) {
    return timestamp.substr(0, kOwnerStampBytes);
}

// The record's kept-out restore becomes its restore: waiting, its kept-out starts started and
// ended, nothing delivered.
void takeUpKeptOut(RestoreSessionFlags& flags, RestoreOwner& owner, RestoreSessions& sessions) {
    const auto starts = static_cast<int32_t>(sessions.keptOutStarts);
    flags = RestoreSessionFlags{starts, 1, starts, 0};
    owner =
        RestoreOwner{sessions.keptOut.sessions, kRestoreUndelivered, stampOf(sessions.keptOut.timestamp), ""};
    sessions = RestoreSessions{newRestoreId(), thisBoot(), {}, 0, {}};
}

// One more kept-out start of `key`: the first kept-out restore is remembered until all of it was
// kept out.
void countKeptOut(RestoreSessions& sessions, const RestoreKey& key) {
    if (key.sessions < 2) return;
    if (sessions.keptOut.sessions == 0) {
        sessions.keptOut = RestoreKey{stampOf(key.timestamp), key.sessions};
        sessions.keptOutStarts = 1;
    } else if (sameKey(sessions.keptOut, key) && ++sessions.keptOutStarts >= key.sessions) {
        sessions.keptOut = RestoreKey{};
        sessions.keptOutStarts = 0;
    }
}

void traceRecord(const char* function, const RestoreOwner& o, const RestoreSessions& s, size_t live,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::string text = "restore state owner: ";
    text += o.sessions == 0
                ? std::string("none")
                : "image " + o.timestamp + ", " + std::to_string(o.sessions) + " sessions" +
                      ((o.flags & kRestoreUndelivered) ? ", nothing delivered" : "") + "; " +
                      std::to_string(s.entries.size()) + " open, " + std::to_string(live) + " live";
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

void keptOut(const char* function, const std::string& path, const RestoreSessionFlags& f,
             const RestoreOwner& owner, size_t live) {
    const std::string reason = "kept out by a restore that has not ended: image " + owner.timestamp + ", " +
                               std::to_string(owner.sessions) + " sessions: " + std::to_string(f.sequence) +
                               " started, " + std::to_string(f.counter) + " ended, " + std::to_string(live) +
                               " open";
    trace(function, "restore state file " + path + " " + reason);
    const std::string advice = "Start the restore again when that restore has ended.";
    okr_log_msgid(zuq::ZUQ1226E, okr_log_context, 0, path, owner.timestamp,
                  static_cast<int32_t>(owner.sessions), f.sequence, f.counter, static_cast<int32_t>(live),
                  advice);
}

}  // namespace

std::string EncodeRestoreSessions(const RestoreSessions& s) {
    const size_t count = std::min(s.entries.size(), kMostOpenSessions);
    std::string bytes;
    kvz::bytes::appendLE32(bytes, kSessionsMagic);
    kvz::bytes::appendLE32(bytes, static_cast<uint32_t>(count));
    kvz::bytes::appendLE64(bytes, s.id);
    kvz::bytes::appendLE64(bytes, 0);
    std::string boot = s.bootId.substr(0, kBootIdBytes);
    boot.resize(kBootIdBytes, '\0');
    bytes += boot;
    kvz::bytes::appendLE32(bytes, s.keptOut.sessions);
    kvz::bytes::appendLE32(bytes, s.keptOut.sessions > 0 ? s.keptOutStarts : 0);
    std::string stamp = s.keptOut.sessions > 0 ? stampOf(s.keptOut.timestamp) : std::string();
    stamp.resize(kOwnerStampBytes, '\0');
    bytes += stamp;
    for (size_t i = 0; i < count; ++i) {
        kvz::bytes::appendLE32(bytes, s.entries[i].number);
        kvz::bytes::appendLE32(bytes, s.entries[i].pid);
        kvz::bytes::appendLE64(bytes, s.entries[i].startTicks);
    }
    return bytes;
}

bool DecodeRestoreSessions(const std::string& bytes, RestoreSessions& s) {
    s = RestoreSessions{};
    if (bytes.size() < kSessionEntriesAt || kvz::bytes::getLE32(bytes.data()) != kSessionsMagic) return false;
    const size_t count = kvz::bytes::getLE32(bytes.data() + 4);
    if (count > kMostOpenSessions || kSessionEntriesAt + count * kSessionEntryBytes > bytes.size())
        return false;
    s.id = kvz::bytes::getLE64(bytes.data() + 8);
    s.bootId.assign(bytes.data() + 24, ::strnlen(bytes.data() + 24, kBootIdBytes));
    const char* kept = bytes.data() + 24 + kBootIdBytes;
    s.keptOut.sessions = kvz::bytes::getLE32(kept);
    s.keptOutStarts = kvz::bytes::getLE32(kept + 4);
    s.keptOut.timestamp.assign(kept + 8, ::strnlen(kept + 8, kOwnerStampBytes));
    if (s.keptOutStarts == 0 || s.keptOutStarts >= s.keptOut.sessions) {
        s.keptOut = RestoreKey{};
        s.keptOutStarts = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const char* at = bytes.data() + kSessionEntriesAt + i * kSessionEntryBytes;
        s.entries.push_back(
            RestoreEntry{kvz::bytes::getLE32(at), kvz::bytes::getLE32(at + 4), kvz::bytes::getLE64(at + 8)});
    }
    return true;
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

RestoreChoice ChooseRestoreStart(RecordHolds holds, Arrival arrival) {
    using C = RestoreChoice;
    if (arrival == Arrival::LoneEnd) return C::Refuse;
    switch (holds) {
        case RecordHolds::NoRestore:
            return C::Begin;
        case RecordHolds::Running:
            return arrival == Arrival::Same ? C::Join : C::KeepOut;
        case RecordHolds::Delivered:
        case RecordHolds::Dead:
        case RecordHolds::Waiting:
            return arrival == Arrival::Same ? C::Join : C::Begin;
    }
    return C::Refuse;
}

RecordView ViewRestoreRecord(const RestoreSessionFlags& found, const RestoreOwner& owner, bool sessionsRead,
                             const RestoreSessions& sessions, size_t live) {
    RecordView view;
    // Another version's record, a damaged one, or one of no restore.
    const bool consistent = sessionsRead && owner.sessions > 0 && found.sequence > 0 && found.counter >= 0 &&
                            found.counter <= found.sequence &&
                            static_cast<size_t>(found.sequence - found.counter) == sessions.entries.size() &&
                            sessions.id != 0;
    if (!consistent) return view;
    view.full = static_cast<uint32_t>(found.sequence) >= owner.sessions;
    if (live > 0)
        view.holds = RecordHolds::Running;
    else if (view.full)
        view.holds = RecordHolds::NoRestore;  // over
    else if (!sessions.entries.empty())
        view.holds = RecordHolds::Dead;
    else if ((owner.flags & kRestoreUndelivered) != 0)
        view.holds = RecordHolds::Waiting;
    else
        view.holds = RecordHolds::Delivered;
    return view;
}

Arrival ArrivalOf(const RecordView& view, const RestoreOwner& owner, const RestoreKey& key) {
    if (owner.timestamp != stampOf(key.timestamp) || owner.sessions != key.sessions) return Arrival::Other;
    return view.full ? Arrival::Twice : Arrival::Same;
}

std::string KeptOutText(size_t room) {
    return std::string("a restore runs: retry at end").substr(0, room);
}

RestoreSessionCount RestoreSessionCount::adopt(VendorCB& cb, const char* function) {
    RestoreSessionCount count;
    count.path_ = cb.restoreStatePath;
    count.function_ = function;
    count.number_ = cb.restoreNumber;
    count.id_ = cb.restoreNumber > 0 ? cb.restoreId : 0;
    cb.restoreNumber = 0;
    return count;
}

RestoreSessionCount::RestoreSessionCount(RestoreSessionCount&& other) noexcept
    : path_(std::move(other.path_)),
      function_(other.function_),
      number_(std::exchange(other.number_, 0)),
      id_(std::exchange(other.id_, 0)) {}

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
    RestoreSessions sessions;
    bool read = DecodeRestoreSessions(owner.lasting, sessions);
    size_t liveCount = liveEntries(sessions);
    traceRecord(function, owner, sessions, liveCount);
    const RestoreSessionFlags previous = flags;
    RecordView view = ViewRestoreRecord(flags, owner, read, sessions, liveCount);
    // An over restore gives the record to the kept-out one; so does a start of that one that would
    // begin a restore of its own.
    auto takeUp = [&] {
        trace(function, "the kept-out restore of image " + sessions.keptOut.timestamp + " takes the record");
        takeUpKeptOut(flags, owner, sessions);
        read = true;
        liveCount = 0;
        view = ViewRestoreRecord(flags, owner, read, sessions, liveCount);
    };
    const bool overOrNone = view.holds == RecordHolds::NoRestore;
    if (overOrNone && read && sessions.id != 0 && sessions.keptOut.sessions > 0) takeUp();
    RestoreChoice choice = ChooseRestoreStart(view.holds, ArrivalOf(view, owner, key));
    if (choice == RestoreChoice::Begin && view.holds != RecordHolds::NoRestore &&
        sessions.keptOut.sessions > 0 && sameKey(sessions.keptOut, key)) {
        takeUp();
        choice = ChooseRestoreStart(view.holds, ArrivalOf(view, owner, key));
    }
    // A way out that leaves the restore in the record as it was found.
    auto leave = [&](bool keptOutCounted) {
        flags = previous;
        flags.guard = 0;
        if (keptOutCounted) {
            owner.lasting = EncodeRestoreSessions(sessions);
            WriteRestoreState(&flags, statePath, &owner);
        } else {
            WriteRestoreState(&flags, statePath);
        }
    };
    if (choice == RestoreChoice::KeepOut) {
        keptOut(function, statePath, flags, owner, liveCount);
        why = KeptOutText(kKeptOutRoom);
        // A start of the record's own image and count (twice) has no restore of its own to remember.
        const bool other = ArrivalOf(view, owner, key) == Arrival::Other;
        if (other) countKeptOut(sessions, key);
        leave(other);
        return kRestoreKeptOut;
    }
    if (key.sessions == 0 ||
        (choice == RestoreChoice::Join && sessions.entries.size() >= kMostOpenSessions)) {
        why = "has no room for a restore of " + std::to_string(key.sessions) + " sessions";
        leave(false);
        return kRestoreStateUnusable;
    }
    if (choice == RestoreChoice::Begin) {
        if (view.holds != RecordHolds::NoRestore)
            trace(function, "the restore in the record cannot go on: a restore begins");
        flags = RestoreSessionFlags{1, 1, 0, 0};
        owner = RestoreOwner{key.sessions, 0, stampOf(key.timestamp), ""};
        RestoreSessions begun{newRestoreId(), thisBoot(), {}, 0, {thisProcess(1)}};
        if (read && !sameKey(sessions.keptOut, key)) {
            begun.keptOut = sessions.keptOut;
            begun.keptOutStarts = sessions.keptOutStarts;
        }
        sessions = begun;
    } else {
        flags.sequence += 1;
        flags.guard = 0;
        // The sessions of an earlier boot run no longer: they count as ended.
        if (sessions.bootId != thisBoot()) {
            flags.counter += static_cast<int32_t>(sessions.entries.size());
            sessions.entries.clear();
        }
        sessions.bootId = thisBoot();
        sessions.entries.push_back(thisProcess(static_cast<uint32_t>(flags.sequence)));
    }
    owner.lasting = EncodeRestoreSessions(sessions);
    const int written = WriteRestoreState(&flags, statePath, &owner);
    const int writeError = errno;
    traceFlags(function, "tmp_rfile written #1 rc = ", written);
    if (written != 0) {
        flags = previous;
        why = std::string("cannot be written: ") + std::strerror(writeError);
        return kRestoreStateUnusable;
    }
    c.open[statePath] += 1;
    active = choice == RestoreChoice::Begin;
    path_ = statePath;
    function_ = function;
    number_ = flags.sequence;
    id_ = sessions.id;
    return 0;
}

void RestoreSessionCount::failedStart(const std::string& statePath, const RestoreKey& key,
                                      const char* function) {
    RestoreSessionCount place;
    bool active = false;
    std::string why;
    if (place.open(statePath, key, function, active, why) == 0) place.finish(true);
}

void RestoreSessionCount::end() {
    finish(false);
}

void RestoreSessionCount::finish(bool failedStart) {
    if (number_ == 0) return;
    const int32_t number = std::exchange(number_, 0);
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(path_);
    if (it != c.open.end() && --it->second <= 0) c.open.erase(it);
    RestoreSessionFlags& flags = restoreFlags();
    RestoreOwner owner;
    const int locked = LockRestoreState(&flags, path_, nullptr, &owner);
    traceFlags(function_, "tmp_rfile read #2 rc = ", locked);
    if (locked != 0) return;
    flags.guard = 0;
    RestoreSessions sessions;
    const bool read = DecodeRestoreSessions(owner.lasting, sessions);
    auto mine = std::find_if(sessions.entries.begin(), sessions.entries.end(), [&](const RestoreEntry& e) {
        return e.number == static_cast<uint32_t>(number);
    });
    // Only the session's own restore takes the end, once.
    if (!read || sessions.id != id_ || mine == sessions.entries.end() || flags.counter >= flags.sequence) {
        trace(function_, "the session's restore has ended: state left as it is");
        const int written = WriteRestoreState(&flags, path_);
        traceFlags(function_, "tmp_rfile written #3 rc = ", written);
        return;
    }
    sessions.entries.erase(mine);
    flags.counter += 1;
    if (failedStart && number == 1) owner.flags |= kRestoreUndelivered;
    const bool over = static_cast<uint32_t>(flags.sequence) >= owner.sessions && liveEntries(sessions) == 0;
    if (over && sessions.keptOut.sessions > 0) {
        takeUpKeptOut(flags, owner, sessions);
        owner.lasting = EncodeRestoreSessions(sessions);
    } else if (over) {
        flags = kInitialRestoreState;
        owner = RestoreOwner{};
    } else {
        owner.lasting = EncodeRestoreSessions(sessions);
    }
    const int written = WriteRestoreState(&flags, path_, &owner);
    traceFlags(function_, over ? "tmp_rfile written #4 rc = " : "tmp_rfile written #3 rc = ", written);
}

void RestoreSessionCount::handOver(VendorCB& cb) {
    cb.restoreNumber = std::exchange(number_, 0);
    cb.restoreId = std::exchange(id_, 0);
}

}  // namespace kvzvendor
