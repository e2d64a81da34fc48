/*
 * Keeps the record, in a state file, of the sessions that take part in one restore, so that a
 * second restore stays out while the first one runs. A start locks and reads the file, finds out
 * which recorded processes still live, judges the record and then begins a restore, joins it or
 * steps aside. An end marks its entry and resets the record once no live session is left. Both
 * work on the process-wide flags under the mutex in Counts, and after a successful lock each
 * return path writes the file back. A place can travel between calls through the VendorCB.
 */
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
    // Holds only the sessions of this process, unlike the state file; a path is erased when its
    // count falls to 0, so a missing path means none.
    std::map<std::string, int> open;
};
Counts& counts() {
    static Counts c;
    return c;
}

// The default arguments are evaluated at the call site, so the trace line names the place that
// called and not this helper.
void trace(const char* function, const std::string& text, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

// Passes file and line on for the same reason. It reads the shared flags, so callers hold the
// Counts mutex.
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

// "KVZS": the sessions' bytes; "KVZP": the last version's, numbered by arrival, whose ended
// sessions had no entry and whose kept-out restore followed the boot id.
constexpr uint32_t kSessionsMagic = 0x535a564b;
constexpr uint32_t kPreviousSessionsMagic = 0x505a564b;
constexpr size_t kPreviousEntriesAt = 24 + kBootIdBytes + 8 + kOwnerStampBytes;
// The division rounds down, so this many entries always fit behind the previous header.
constexpr size_t kPreviousMostEntries = (kRestoreLastingBytes - kPreviousEntriesAt) / kSessionEntryBytes;

const std::string& thisBoot() {
    static const std::string id = kvz::os::bootId();
    return id;
}

// This process as an entry names it.
RestoreEntry thisProcess(uint32_t number) {
    // Kept per pid: a forked child is another process.
    static pid_t pid = 0;
    // The start time goes with the pid because the system reuses pids. These statics have no lock
    // of their own; open() calls this under the Counts mutex.
    static uint64_t start = 0;
    if (pid != ::getpid()) {
        pid = ::getpid();
        start = kvz::os::processStartTicks(pid).value_or(0);
    }
    return RestoreEntry{number, static_cast<uint32_t>(pid), start};
}

// Pid and start ticks mean something only within one boot, so a record from another boot has no
// live entry. Within the same boot both must match: an entry with pid 4711 and start 900 is dead
// if pid 4711 now shows start 5200.
bool live(const RestoreEntry& e, const RestoreSessions& s) {
    if (e.ended() || s.bootId.empty() || s.bootId != thisBoot()) return false;
    const auto start = kvz::os::processStartTicks(static_cast<pid_t>(e.pid));
    return start && *start == e.startTicks;
}

// The result runs parallel to s.entries, and later steps index it by entry position. A start takes
// it once, so its decisions rest on one view of the processes.
std::vector<bool> liveEntries(const RestoreSessions& s) {
    std::vector<bool> l;
    for (const RestoreEntry& e : s.entries) l.push_back(live(e, s));
    return l;
}

size_t count(const std::vector<bool>& l) {
    return static_cast<size_t>(std::count(l.begin(), l.end(), true));
}

uint64_t newRestoreId() {
    static std::mt19937_64 random{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                  static_cast<uint64_t>(std::random_device{}()) ^
                                  static_cast<uint64_t>(::getpid())};
    // 0 is reserved: ViewRestoreRecord() takes a record with id 0 for none.
    uint64_t id = 0;
    while (id == 0) id = random();
    return id;
}

// The stamp is cut both when it is stored and when it is compared; without the second cut, a
// longer timestamp would never match its own record.
std::string stampOf(const std::string& timestamp) {
    return timestamp.substr(0, kOwnerStampBytes);
}

// A key without a usable number, 0 or above sessions, gets one from NumberOf().
bool numbered(const RestoreKey& key) {
    return key.number >= 1 && key.number <= key.sessions;
}

// The pointer leads into s.entries, so that callers can compute the entry's index; it is valid
// only until the vector changes.
const RestoreEntry* entryOf(const RestoreSessions& s, uint32_t number) {
    for (const RestoreEntry& e : s.entries)
        if (e.number == number) return &e;
    return nullptr;
}

void traceRecord(const char* function, const RestoreOwner& o, const RestoreSessions& s, size_t live,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::string text = "restore state owner: ";
    if (o.sessions == 0) {
        text += "none";
    } else {
        const auto ended = std::count_if(s.entries.begin(), s.entries.end(),
                                         [](const RestoreEntry& e) { return e.ended(); });
        text += "image " + o.timestamp + ", " + std::to_string(o.sessions) + " sessions" +
                ((o.flags & kRestoreUndelivered) ? ", nothing delivered" : "") + "; " +
                std::to_string(s.entries.size()) + " started, " + std::to_string(ended) + " ended, " +
                std::to_string(live) + " live" + (s.previous ? " (previous version)" : "");
    }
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

// The layout is magic at 0, count at 4, id at 8, eight zero bytes at 16, boot id at 24, then 16
// bytes per entry. DecodeRestoreSessions() reads the same offsets, so both must change together.
std::string EncodeRestoreSessions(const RestoreSessions& s) {
    // Entries beyond the limit would be dropped without notice, which is why open() refuses a join
    // once the list is full.
    const size_t n = std::min(s.entries.size(), kMostSessionEntries);
    std::string bytes;
    kvz::bytes::appendLE32(bytes, kSessionsMagic);
    kvz::bytes::appendLE32(bytes, static_cast<uint32_t>(n));
    kvz::bytes::appendLE64(bytes, s.id);
    kvz::bytes::appendLE64(bytes, 0);
    std::string boot = s.bootId.substr(0, kBootIdBytes);
    // Padding to the full width keeps the entries at a fixed offset; the reader stops at the first
    // zero.
    boot.resize(kBootIdBytes, '\0');
    bytes += boot;
    for (size_t i = 0; i < n; ++i) {
        kvz::bytes::appendLE32(bytes, s.entries[i].number);
        kvz::bytes::appendLE32(bytes, s.entries[i].pid);
        kvz::bytes::appendLE64(bytes, s.entries[i].startTicks);
    }
    return bytes;
}

bool DecodeRestoreSessions(const std::string& bytes, RestoreSessions& s) {
    // Clearing first means that a false return leaves an empty record, not a half-filled one.
    s = RestoreSessions{};
    if (bytes.size() < kSessionEntriesAt) return false;
    const uint32_t magic = kvz::bytes::getLE32(bytes.data());
    const bool previous = magic == kPreviousSessionsMagic;
    if (magic != kSessionsMagic && !previous) return false;
    const size_t at = previous ? kPreviousEntriesAt : kSessionEntriesAt;
    const size_t n = kvz::bytes::getLE32(bytes.data() + 4);
    // The count comes from the file, so it is held to the layout's limit and to the bytes present
    // before any entry is read.
    if (bytes.size() < at || n > (previous ? kPreviousMostEntries : kMostSessionEntries) ||
        at + n * kSessionEntryBytes > bytes.size())
        return false;
    s.previous = previous;
    s.id = kvz::bytes::getLE64(bytes.data() + 8);
    s.bootId.assign(bytes.data() + 24, ::strnlen(bytes.data() + 24, kBootIdBytes));
    for (size_t i = 0; i < n; ++i) {
        const char* e = bytes.data() + at + i * kSessionEntryBytes;
        s.entries.push_back(
            RestoreEntry{kvz::bytes::getLE32(e), kvz::bytes::getLE32(e + 4), kvz::bytes::getLE64(e + 8)});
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

// Only a New session joins a running restore. A repeated one becomes a twin, while one still alive
// or of another restore is kept out. After a broken restore the same restore may begin afresh, but
// another one waits while sessions of the broken one still live.
RestoreChoice ChooseRestoreStart(RecordHolds holds, Arrival arrival) {
    using C = RestoreChoice;
    if (arrival == Arrival::LoneEnd) return C::Refuse;
    switch (holds) {
        case RecordHolds::None:
            return C::Begin;
        case RecordHolds::Running:
            return arrival == Arrival::New ? C::Join : arrival == Arrival::Started ? C::Twin : C::KeepOut;
        case RecordHolds::Broken:
            return arrival == Arrival::Other ? C::KeepOut : C::Begin;
        case RecordHolds::Unknown:
            return C::KeepOut;
    }
    return C::Refuse;
}

// None means that a new restore may begin. That covers an unreadable or damaged record and also
// one whose processes have all gone, so a crash or a reboot does not block the file for good.
RecordHolds ViewRestoreRecord(const RestoreSessionFlags& found, const RestoreOwner& owner, bool sessionsRead,
                              const RestoreSessions& sessions, const std::vector<bool>& live) {
    if (!sessionsRead || owner.sessions == 0 || sessions.id == 0 || live.size() != sessions.entries.size() ||
        count(live) == 0)
        return RecordHolds::None;
    const size_t started = sessions.entries.size();
    if (sessions.previous) {
        // In the previous layout ended sessions have no entry, so the entries must equal started
        // minus ended: 5 started and 2 ended need 3 entries. Such a record is at most Unknown,
        // never joined.
        const bool consistent = found.sequence > 0 && found.counter >= 0 && found.counter <= found.sequence &&
                                static_cast<size_t>(found.sequence - found.counter) == started;
        return consistent ? RecordHolds::Unknown : RecordHolds::None;
    }
    std::vector<uint32_t> numbers;
    size_t ended = 0;
    for (const RestoreEntry& e : sessions.entries) {
        numbers.push_back(e.number);
        ended += e.ended() ? 1 : 0;
    }
    std::sort(numbers.begin(), numbers.end());
    // Numbers must be unique and lie in 1 to owner.sessions. front() and back() are valid because
    // at least one live entry was required above. The flags must agree as well: sequence 4 and
    // counter 1 need four entries, one of them ended.
    const bool numbersHold = std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end() &&
                             numbers.front() >= 1 && numbers.back() <= owner.sessions;
    // A damaged record is none.
    if (!numbersHold || found.sequence < 0 || static_cast<size_t>(found.sequence) != started ||
        found.counter < 0 || static_cast<size_t>(found.counter) != ended)
        return RecordHolds::None;
    const RestoreEntry* first = entryOf(sessions, 1);
    const bool firstDied =
        first && !first->ended() && !live[static_cast<size_t>(first - sessions.entries.data())];
    // Only session 1 is made active by open(). If its start failed or its process died without an
    // end, the others may still be open, but the restore can deliver nothing.
    if ((owner.flags & kRestoreUndelivered) != 0 || firstDied) return RecordHolds::Broken;
    return RecordHolds::Running;
}

// Compares the key with the record's image and session count first; a difference in either makes
// it Other. With entries 1 and 2 of 4, number 3 is New; number 2 is Alive while its process runs
// and Started once it has ended or died. A key without a number is New as long as a number is
// free.
Arrival ArrivalOf(const RestoreOwner& owner, const RestoreSessions& sessions, const std::vector<bool>& live,
                  const RestoreKey& key) {
    if (owner.timestamp != stampOf(key.timestamp) || owner.sessions != key.sessions) return Arrival::Other;
    if (!numbered(key)) return NumberOf(key, &sessions) == 0 ? Arrival::Started : Arrival::New;
    const RestoreEntry* e = entryOf(sessions, key.number);
    if (!e) return Arrival::New;
    const auto at = static_cast<size_t>(e - sessions.entries.data());
    return at < live.size() && live[at] ? Arrival::Alive : Arrival::Started;
}

// Ended sessions keep their numbers, so with entries 1, 2 and 4 of 4 the answer is 3, and with all
// four present it is 0. A null joined stands for a restore that begins, where an unnumbered
// session becomes 1.
uint32_t NumberOf(const RestoreKey& key, const RestoreSessions* joined) {
    if (numbered(key)) return key.number;
    if (!joined) return 1;
    for (uint32_t n = 1; n <= key.sessions; ++n)
        if (!entryOf(*joined, n)) return n;
    return 0;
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
    // The control block gives the place up, so that only the returned object can end it and the
    // end is counted once.
    cb.restoreNumber = 0;
    return count;
}

// The source is left with number 0, which makes its destructor do nothing.
RestoreSessionCount::RestoreSessionCount(RestoreSessionCount&& other) noexcept
    : path_(std::move(other.path_)),
      function_(other.function_),
      number_(std::exchange(other.number_, 0)),
      id_(std::exchange(other.id_, 0)) {}

// A place still held at destruction counts as a failed start. A normal end must go through end()
// first, and a place that is to outlive the object through handOver().
RestoreSessionCount::~RestoreSessionCount() {
    try {
        finish(true);
    } catch (...) {
        // Only a trace line can throw here (out of memory); the place has been given up first.
    }
}

// Returns 0 for a twin as well, but then without a place and with active false; why is set for the
// kept-out and unusable cases that this function finds itself.
int RestoreSessionCount::open(const std::string& statePath, const RestoreKey& key, const char* function,
                              bool& active, std::string& why) {
    // Gives up a place still held. It has to come before the lock below, since finish() takes the
    // same non-recursive mutex.
    end();
    active = false;
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    RestoreSessionFlags& flags = restoreFlags();
    RestoreOwner owner;
    const int locked = LockRestoreState(&flags, statePath, &why, &owner);
    traceFlags(function, "tmp_rfile read #1 rc = ", locked);
    if (locked != 0) return kRestoreStateUnusable;
    RestoreSessions sessions;
    const bool read = DecodeRestoreSessions(owner.lasting, sessions);
    const std::vector<bool> liveOnes = read ? liveEntries(sessions) : std::vector<bool>{};
    traceRecord(function, owner, sessions, count(liveOnes));
    const RestoreSessionFlags previous = flags;
    const RecordHolds holds = ViewRestoreRecord(flags, owner, read, sessions, liveOnes);
    // A record judged None has nothing to compare the key with, so the arrival is set to New and
    // the choice is Begin.
    const RestoreChoice choice = ChooseRestoreStart(
        holds, holds == RecordHolds::None ? Arrival::New : ArrivalOf(owner, sessions, liveOnes, key));
    // A way out that leaves the record as it was found.
    auto leave = [&] {
        // The flags in memory go back too, because they outlive this call.
        flags = previous;
        flags.guard = 0;
        WriteRestoreState(&flags, statePath);
    };
    if (choice == RestoreChoice::KeepOut) {
        keptOut(function, statePath, flags, owner, count(liveOnes));
        why = KeptOutText(kKeptOutRoom);
        leave();
        return kRestoreKeptOut;
    }
    // number_ stays 0 here, so the end of a twin changes neither the record nor the count.
    if (choice == RestoreChoice::Twin) {
        trace(function,
              "session " + std::to_string(key.number) + " of the restore started twice: it reads nothing");
        leave();
        return 0;
    }
    // With 0 sessions the new record would be read back as none.
    if (key.sessions == 0 ||
        (choice == RestoreChoice::Join && sessions.entries.size() >= kMostSessionEntries)) {
        why = "has no room for a restore of " + std::to_string(key.sessions) + " sessions";
        leave();
        return kRestoreStateUnusable;
    }
    uint32_t number = 0;
    if (choice == RestoreChoice::Begin) {
        if (holds != RecordHolds::None)
            trace(function, "the restore in the record can deliver nothing: a restore begins");
        number = NumberOf(key, nullptr);
        flags = RestoreSessionFlags{1, 1, 0, 0};
        owner = RestoreOwner{key.sessions, 0, stampOf(key.timestamp), ""};
        // The fresh id separates this restore from leftovers of an earlier one: their ends carry
        // the old id and leave this record alone.
        sessions = RestoreSessions{newRestoreId(), thisBoot(), {thisProcess(number)}, false};
    } else {
        number = NumberOf(key, &sessions);
        // sequence must rise together with the added entry, or the next start would judge the
        // record damaged.
        flags.sequence += 1;
        flags.guard = 0;
        sessions.entries.push_back(thisProcess(number));
    }
    owner.lasting = EncodeRestoreSessions(sessions);
    const int written = WriteRestoreState(&flags, statePath, &owner);
    // errno is saved at once because the trace call that follows may overwrite it.
    const int writeError = errno;
    traceFlags(function, "tmp_rfile written #1 rc = ", written);
    if (written != 0) {
        flags = previous;
        why = std::string("cannot be written: ") + std::strerror(writeError);
        return kRestoreStateUnusable;
    }
    // The place is taken only after the file was written, so a failed write leaves nothing to undo
    // but the flags.
    c.open[statePath] += 1;
    active = number == 1;
    path_ = statePath;
    function_ = function;
    number_ = static_cast<int32_t>(number);
    id_ = sessions.id;
    return 0;
}

// Enters the session and ends it at once as failed. For session 1 this marks the restore
// undelivered if other sessions are still live; if none is, the record is reset.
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
    // The number is cleared before anything that can fail, so a second call, for instance from the
    // destructor, returns at once.
    const auto number = static_cast<uint32_t>(std::exchange(number_, 0));
    Counts& c = counts();
    std::lock_guard lock(c.mutex);
    auto it = c.open.find(path_);
    if (it != c.open.end() && --it->second <= 0) c.open.erase(it);
    RestoreSessionFlags& flags = restoreFlags();
    RestoreOwner owner;
    const int locked = LockRestoreState(&flags, path_, nullptr, &owner);
    traceFlags(function_, "tmp_rfile read #2 rc = ", locked);
    // Without the lock the file stays as it is. The entry then counts as live until this process
    // exits, after which live() rejects it.
    if (locked != 0) return;
    flags.guard = 0;
    RestoreSessions sessions;
    const bool read = DecodeRestoreSessions(owner.lasting, sessions);
    auto mine = std::find_if(sessions.entries.begin(), sessions.entries.end(),
                             [&](const RestoreEntry& e) { return e.number == number && !e.ended(); });
    // Only the session's own restore takes the end, once.
    if (!read || sessions.previous || sessions.id != id_ || mine == sessions.entries.end()) {
        // Reached when the record cannot be decoded, has the previous layout, belongs to another
        // id or already shows this session as ended. Counting the end here would spoil the record
        // of a restore that began in the meantime.
        trace(function_, "the session's restore has ended: state left as it is");
        const int written = WriteRestoreState(&flags, path_);
        traceFlags(function_, "tmp_rfile written #3 rc = ", written);
        return;
    }
    // The entry is emptied but stays in the list with its number, so the number is not given out
    // again and sequence still equals the number of entries. counter rises with it for the check
    // in ViewRestoreRecord().
    mine->pid = 0;
    mine->startTicks = 0;
    flags.counter += 1;
    if (failedStart && number == 1) owner.flags |= kRestoreUndelivered;
    // Sessions that died without an end do not count. With three entries, one ended, one dead and
    // this one just marked, the result is 0 and the record is reset.
    const bool over = count(liveEntries(sessions)) == 0;
    if (over) {
        flags = kInitialRestoreState;
        owner = RestoreOwner{};
    } else {
        owner.lasting = EncodeRestoreSessions(sessions);
    }
    const int written = WriteRestoreState(&flags, path_, &owner);
    traceFlags(function_, over ? "tmp_rfile written #4 rc = " : "tmp_rfile written #3 rc = ", written);
}

// The path is not passed on: adopt() takes it from cb.restoreStatePath, which must therefore name
// the same state file. Afterwards this object holds no place and its destructor does nothing.
void RestoreSessionCount::handOver(VendorCB& cb) {
    cb.restoreNumber = std::exchange(number_, 0);
    cb.restoreId = std::exchange(id_, 0);
}

}  // namespace kvzvendor
