// The sessions of a database's restores, kept in agreement across the threads and processes of the
// machine through the database's restore-state file (one instance's alias) and its lock.
//
// A restore is what the database says of each of its sessions: the image's time stamp T, the
// session count N and the session's number s within the restore (its sequence, 1 to N), and the
// process that runs it. The session numbered 1 delivers the image, as the backup's session 1 wrote
// it; no other session of the restore ever does. A session whose sequence is no number from 1 to N
// takes the lowest number not started in the restore it joins, or 1 when it begins one.
//
// The record holds at most one restore: its first 16 bytes are the four fields every reader knows
// (sequence: sessions of it started, num_backobj 1, counter: sessions of it ended, guard); behind
// them its owner (qx4-util.h: T, N, its flags) and its sessions' bytes (below): the restore's id,
// the boot its entries belong to, and one entry per session started: its number and its process
// (id and start time), or no process once it ended.
//
// An entry is live while its process runs: the boot is the running one and the process with that
// id started at that time (a reused id, or a stamp of an earlier boot, is no longer the process).
// A started entry that is neither live nor ended is a dead session.
//
// The record holds (the rows):
//   none       no restore, or one none of whose sessions is live (all ended or dead, of an earlier
//              boot), damaged, or of the previous version with none live
//   running    a session is live, session 1 is yet to come, live or ended
//   broken     a session is live, session 1 died or its start failed: it can deliver nothing
//   unknown    the previous version's record with a session live: its numbers are not the
//              database's, so no start can be told a member of it
// and a start of session s of image T with N sessions, or an end, arrives (the columns):
//   new        a start of the record's T and N whose number is not started in its restore
//   alive      a start of the record's T and N whose number lives there (a session started twice,
//              or a number given twice, while the first runs; or a second restore of the same
//              image and count beside the first)
//   started    a start of the record's T and N whose number ended or died there
//   other      a start of another image or count
//   lone end   an end without a start: no block, or a block whose place is not in the record
//
// The rule, kept here and nowhere else (ChooseRestoreStart):
//   record \ arrival | new      | alive    | started  | other    | lone end
//   -----------------+----------+----------+----------+----------+--------------------
//   none             | begins   | begins   | begins   | begins   | refused, no change
//   running          | joins    | kept out | twin     | kept out | refused, no change
//   broken           | begins   | begins   | begins   | kept out | refused, no change
//   unknown          | kept out | kept out | kept out | kept out | refused, no change
// "begins": a new restore of (T, N) replaces the record's, the session is its first entry.
// "joins": the session becomes an entry of the record's restore. Either way it delivers when its
// number is 1. "twin": the start succeeds and reads nothing, takes no place and its end changes
// nothing. "kept out": the start fails with vendor code 11 ("a restore runs: retry at end") and
// ZUQ1226E; the record stays as it was. An end marks its entry ended, in its own restore only and
// once; the end after which no entry is live puts the record back to {0,1,0,0}. A start that fails
// after it took its place ends it as a failed start; a session 1 that so ended leaves its restore
// broken. No row waits on time, and none needs an operator. The file holds kMostSessionEntries
// entries: a further session of a restore of more sessions fails as the file's (no room).
//
// Why each cell holds:
//   - The image once per restore: only the entry numbered 1 of a restore delivers, and a restore
//     has at most one (a second start of number 1 while the restore runs is kept out while the
//     first lives and a twin once it ended or died).
//   - A crash costs no later restore: a killed session's entry is dead, never live, so a restore
//     none of whose sessions lives reads as none: the next start begins a fresh restore, whatever
//     its number, and the refusal (kept out) is only ever given while a session of the record's
//     restore really lives in this boot. Where session 1 died or failed nothing was delivered, so
//     any later start of that image and count begins a fresh restore even while a sibling lives.
//   - Where the record cannot tell a late session of its restore from the first of a new restore
//     of the same image and count (the restore's sessions all ended or died before this start), it
//     begins: the calm restore that follows a crash or a database that gave up delivers once. The
//     price: a database that starts session 1 again after the whole restore ended, or gives every
//     session the same number one after another, gets the image again.
//   - A restore of another image or count while a session of the record's restore lives is kept
//     out: the database runs one restore of itself at a time, so it cannot belong to the one in
//     progress, and a late session of that one still finds its restore. So is a start whose number
//     lives: a restore with that session runs, and the answer says so; one whose number ended or
//     died while its siblings run reads nothing, so their restore still completes.
//
// The record's versions: a record of 16 bytes, or with the owner of the version before the last
// ("KVZL"), reads as none. The last version's sessions ("KVZP", numbered by arrival) read as
// unknown while one of them is live, else as none; this version writes "KVZS".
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

// A restore session as the database names it.
struct RestoreKey {
    std::string timestamp;  // the image's
    uint32_t sessions = 0;  // the restore's session count
    uint32_t number = 0;    // the session's sequence in it; outside 1..sessions: none given
};

// The owner's flags: session 1's start failed, nothing of the restore can be delivered.
inline constexpr uint32_t kRestoreUndelivered = 1;

// The axes of the table above, and its cells.
enum class RecordHolds { None, Running, Broken, Unknown };
enum class Arrival { New, Alive, Started, Other, LoneEnd };
enum class RestoreChoice { Begin, Join, Twin, KeepOut, Refuse };
RestoreChoice ChooseRestoreStart(RecordHolds holds, Arrival arrival);

// One session started: its number and process, no process (pid 0) once it ended.
struct RestoreEntry {
    uint32_t number = 0;      // in its restore, from 1
    uint32_t pid = 0;         // its process; 0: ended
    uint64_t startTicks = 0;  // when that process started (processStartTicks)
    bool ended() const { return pid == 0; }
};
// The sessions' bytes behind the owner, little-endian: "KVZS", the number of entries, the
// restore's id (64 bits), 8 bytes 0, the boot id of its entries (kBootIdBytes, zero-padded), then
// each entry: number, pid, start ticks (64 bits). `previous`: read from the last version's bytes
// ("KVZP"), whose numbers are arrival order and whose ended sessions have no entry.
struct RestoreSessions {
    uint64_t id = 0;
    std::string bootId;
    std::vector<RestoreEntry> entries;
    bool previous = false;
};
inline constexpr size_t kBootIdBytes = 40;
inline constexpr size_t kSessionEntriesAt = 24 + kBootIdBytes;
inline constexpr size_t kSessionEntryBytes = 16;
inline constexpr size_t kMostSessionEntries = (kRestoreLastingBytes - kSessionEntriesAt) / kSessionEntryBytes;
static_assert(kSessionEntriesAt + kMostSessionEntries * kSessionEntryBytes <= kRestoreLastingBytes,
              "the entries fit the file");
std::string EncodeRestoreSessions(const RestoreSessions& sessions);
// False for bytes that are none (another version's, cut short, too many entries); the last
// version's are read with `previous` set.
bool DecodeRestoreSessions(const std::string& bytes, RestoreSessions& sessions);

// What the record holds, from the record read, its owner, its sessions' bytes (`sessionsRead`:
// they were there) and which of its entries are live (`live[i]` for entries[i]).
RecordHolds ViewRestoreRecord(const RestoreSessionFlags& found, const RestoreOwner& owner, bool sessionsRead,
                              const RestoreSessions& sessions, const std::vector<bool>& live);
// What a start of `key` is to that record (`live` as above).
Arrival ArrivalOf(const RestoreOwner& owner, const RestoreSessions& sessions, const std::vector<bool>& live,
                  const RestoreKey& key);
// The number a start of `key` takes: its own, else the lowest not started in `sessions` (joining)
// or 1 (beginning).
uint32_t NumberOf(const RestoreKey& key, const RestoreSessions* joined);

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

    // Starts a session of `key`: 0 with `active` set when it delivers the image, clear when it
    // reads nothing (a twin has no place); kRestoreKeptOut with `why` the text for the database
    // when it is kept out (nothing changed, ZUQ1226E logged); kRestoreStateUnusable with `why` when
    // the file cannot be used or written (nothing changed).
    int open(const std::string& statePath, const RestoreKey& key, const char* function, bool& active,
             std::string& why);
    // A start that failed before it took its place: takes one and ends it as a failed start.
    static void failedStart(const std::string& statePath, const RestoreKey& key, const char* function);
    // The session's end (nothing when it has no place).
    void end();
    // The session's block holds the place from now on; its end adopts it.
    void handOver(VendorCB& cb);
    // The session's number in its restore; 0: no place.
    int32_t number() const { return number_; }

  private:
    void finish(bool failedStart);

    std::string path_;
    const char* function_ = "";
    int32_t number_ = 0;  // the session's number in its restore; 0: no place
    uint64_t id_ = 0;     // its restore's
};

}  // namespace kvzvendor
