// The sessions of a database's restores, kept in agreement across the threads and processes of the
// machine through the database's restore-state file (one instance's alias) and its lock.
//
// The record holds at most one restore: its first 16 bytes are the four fields every reader knows
// (sequence: sessions of it started, num_backobj 1, counter: sessions of it ended, guard); behind
// them its owner (qx4-util.h: the image's time stamp T and session count N, its flags) and its
// sessions' bytes (below): the restore's id, the boot its entries belong to, the kept-out restore
// (below), and one entry per session started and not ended:
// its number in the restore and its process (id and start time). The first session of a restore
// delivers the image; no later session of it ever does.
//
// An entry is live while its process runs: the boot is the running one and the process with that
// id started at that time (a reused id, or a stamp of an earlier boot, is no longer the process).
// An entry that is not live is a dead session. A restore is over when all N of its sessions
// started and none is live; the record of an over restore, of the previous version, damaged or
// of no restore reads as no restore, unless it holds a kept-out restore: that one is then the
// record's restore, waiting, its kept-out starts counted as started and ended.
//
// The record holds (live: entries that are live; started below N in every row but "no restore"):
//   no restore    none, or one that is over
//   running       a session is live
//   delivered     none live, none dead, its delivering session ended
//   dead          none live, a session died
//   waiting       none live, none dead, nothing delivered (its delivering session's start failed,
//                 or it is a kept-out restore)
// and a start of a session of image T with N sessions, or an end, arrives:
//   same          a start of the record's T and N with room (fewer than N started)
//   other         a start of another image or count
//   twice         a start of the record's T and N with all N started (a session started twice)
//   lone end      an end without a start: no block, or a block whose place is not in the record
//
// The rule, kept here and nowhere else (ChooseRestoreStart):
//   record \ arrival | same     | other           | twice    | lone end
//   -----------------+----------+-----------------+----------+--------------------
//   no restore       | begins   | begins          | begins   | refused, no change
//   running          | joins    | kept out        | kept out | refused, no change
//   delivered        | joins    | begins          | begins   | refused, no change
//   dead             | joins    | begins          | begins   | refused, no change
//   waiting          | joins    | begins          | begins   | refused, no change
// "begins": a new restore of (T, N) replaces the record's (a start of the kept-out restore's T and
// N joins that one instead), the session is its number 1 and delivers. "joins": the session takes
// the next number and reads nothing. "kept out": the start fails with vendor code 11 ("a restore
// runs: retry at end") and ZUQ1226E; only the kept-out count changes: the record remembers one
// restore of another image or count kept out (the first; of N above 1) and how many of its starts
// were kept out, and forgets it once all N of them were. An end takes its entry out and counts
// once, in its own restore only; the end after which all N started and none is live puts the
// record back to {0,1,0,0}, or gives it to the kept-out restore. A start that fails after it took
// its place counts as an end; a delivering session whose start failed leaves its restore waiting:
// nothing of it was delivered. No row waits on time, and none needs an operator.
//
// Why each cell holds:
//   - No image twice within a restore: only "begins" delivers, and a session begins only where the
//     record cannot hold its restore: no restore is held, or one of another image or count, or all
//     of it started. A crash never makes a session begin: a dead or ended delivering session
//     leaves its restore in the record, and its later sessions join it, until all N of them
//     started. A session kept out
//     while another restore runs, started again after, joins its kept-out restore.
//   - A crash costs at most the restore it broke: the killed session's entry is dead, so it never
//     keeps a restore out; once the restore's other sessions started, the record is over and the
//     next restore begins clean, whether its sessions come at once, in turn, or in other processes.
//     A restore of another image or count begins at once beside a dead one.
//   - Where the record cannot tell a late session of its restore from the first of a new restore of
//     the same image and count (delivered, dead and waiting, "same"), it joins: it cannot deliver
//     twice. This costs a restore only when a database left its restore before starting all its
//     sessions (or a kept-out session's siblings never come): the next restore of that image and
//     count whose sessions start at once fills the old one's places (reading nothing), the rest
//     of it are kept out as "twice", and the one after is clean; one whose sessions start in turn
//     fills them and then begins a restore of its own, which delivers and is left as the old one
//     was.
//   - A restore of another image or count tells that the database is done with the record's
//     restore when none of its sessions is live (a database runs one restore of itself at a time):
//     it begins. A late session of the old restore that comes while it runs is kept out and
//     remembered, and joins once it ended; one that comes only after it ended is taken for the
//     first of a new restore.
//
// Thread-safe: the starts and ends of one process run one at a time, and the record's file lock
// orders them with other processes'. Trace lines go to the library's current log context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbvendor/qx4-util.h"

namespace kvzvendor {

// The process's copy of the record, shared by all its sessions.
RestoreSessionFlags& restoreFlags();

// The restore sessions of the file open in this process now.
int OpenRestoreSessions(const std::string& statePath);

// RestoreSessionCount::open's result for a session kept out by a restore that has not ended.
inline constexpr int kRestoreKeptOut = -3;
// The characters of the database's description of a return code.
inline constexpr size_t kKeptOutRoom = sizeof(ReturnCode{}.description) - 1;

// The restore a session is part of, as the database names it.
struct RestoreKey {
    std::string timestamp;  // the image's
    uint32_t sessions = 0;  // the restore's session count
};

// The owner's flags: the delivering session's start failed, nothing of the restore was delivered.
inline constexpr uint32_t kRestoreUndelivered = 1;

// The axes of the table above, and its cells.
enum class RecordHolds { NoRestore, Running, Delivered, Dead, Waiting };
enum class Arrival { Same, Other, Twice, LoneEnd };
enum class RestoreChoice { Begin, Join, KeepOut, Refuse };
RestoreChoice ChooseRestoreStart(RecordHolds holds, Arrival arrival);

// One session started and not ended.
struct RestoreEntry {
    uint32_t number = 0;      // in its restore, from 1
    uint32_t pid = 0;         // its process
    uint64_t startTicks = 0;  // when that process started (processStartTicks)
};
// The sessions' bytes behind the owner, little-endian: "KVZP", the number of entries, the
// restore's id (64 bits), 8 bytes 0, the boot id of its entries (kBootIdBytes, zero-padded), the
// kept-out restore's session count (0: none), its kept-out starts
// and its image's stamp (kOwnerStampBytes, zero-padded), then each entry: number, pid, start ticks
// (64 bits).
struct RestoreSessions {
    uint64_t id = 0;
    std::string bootId;
    RestoreKey keptOut;  // sessions 0: none
    uint32_t keptOutStarts = 0;
    std::vector<RestoreEntry> entries;
};
inline constexpr size_t kBootIdBytes = 40;
inline constexpr size_t kSessionEntriesAt = 24 + kBootIdBytes + 8 + kOwnerStampBytes;
inline constexpr size_t kSessionEntryBytes = 16;
inline constexpr size_t kMostOpenSessions = (kRestoreLastingBytes - kSessionEntriesAt) / kSessionEntryBytes;
static_assert(kSessionEntriesAt + kMostOpenSessions * kSessionEntryBytes <= kRestoreLastingBytes,
              "the entries fit the file");
std::string EncodeRestoreSessions(const RestoreSessions& sessions);
// False for bytes that are none (another version's, cut short, too many entries).
bool DecodeRestoreSessions(const std::string& bytes, RestoreSessions& sessions);

// What the record holds and what arrives, from the record read, its sessions' bytes and how many
// of its entries are live; `key` is the starting session's.
struct RecordView {
    RecordHolds holds = RecordHolds::NoRestore;
    bool full = false;  // all N started
};
RecordView ViewRestoreRecord(const RestoreSessionFlags& found, const RestoreOwner& owner, bool sessionsRead,
                             const RestoreSessions& sessions, size_t live);
Arrival ArrivalOf(const RecordView& view, const RestoreOwner& owner, const RestoreKey& key);

// The text a kept-out start gives the database, at most `room` characters.
std::string KeptOutText(size_t room);

// One restore session's place in its restore. Move-only; the destructor ends a session whose start
// failed (it was neither handed to its block nor ended).
class RestoreSessionCount {
  public:
    RestoreSessionCount() = default;
    // Takes over the place a session's start handed to its block (sqluvend).
    static RestoreSessionCount adopt(VendorCB& cb, const char* function);
    RestoreSessionCount(RestoreSessionCount&& other) noexcept;
    RestoreSessionCount& operator=(RestoreSessionCount&&) = delete;
    RestoreSessionCount(const RestoreSessionCount&) = delete;
    ~RestoreSessionCount();

    // Starts a session of the restore `key`: 0 with `active` set when it begins the restore and
    // delivers the image, clear when it reads nothing; kRestoreKeptOut with `why` the text for the
    // database when it is kept out (nothing changed, ZUQ1226E logged); kRestoreStateUnusable with
    // `why` when the file cannot be used or written (nothing changed).
    int open(const std::string& statePath, const RestoreKey& key, const char* function, bool& active,
             std::string& why);
    // A start that failed before it took its place: takes one and ends it as a failed start.
    static void failedStart(const std::string& statePath, const RestoreKey& key, const char* function);
    // The session's end (nothing when it has no place).
    void end();
    // The session's block holds the place from now on; its end adopts it.
    void handOver(VendorCB& cb);

  private:
    void finish(bool failedStart);

    std::string path_;
    const char* function_ = "";
    int32_t number_ = 0;  // the session's number in its restore; 0: no place
    uint64_t id_ = 0;     // its restore's
};

}  // namespace kvzvendor
