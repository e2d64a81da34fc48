// The sessions of a database's restores, kept in agreement across the threads and processes of the
// machine through the database's restore-state file (one instance's alias) and locks on it.
//
// The record. The file's first 16 bytes are the four fields as every reader knows them: sequence
// (sessions of the restore started), num_backobj 1, counter (sessions ended, a failed start
// counted as an end), guard. Behind them the record names the restore it belongs to (its owner,
// qx4-util.h: the image's time stamp, the restore's session count N, and whether a session of it
// failed its start or aborted). Each session holds a lock on one byte of its restore's file (its
// number in the restore: the sequence its start made) from its start to its end; the system drops
// it with the session's process, so a session that started, has not ended and holds no lock died.
// A restore that ends puts the record back to {0,1,0,0} with no owner (16 bytes, the lasting marks
// behind them while there are any).
//
// Behind the owner lie the lasting bytes: the time of the record's last session event (a start
// or an end of a session of its restore) and the marks of kept-out starts, each of one image T and
// session count N: how many starts of (T, N) were kept out or left by a retired restore ("places")
// and when the mark was last raised. Times are the monotonic milliseconds of kvz::clock() (one
// clock for all processes of the machine). A mark lasts kRestoreSilence after it was last raised;
// a record is silent once kRestoreSilence passed without a session event of it (a record without
// that time, or with one ahead of now, is silent).
//
// The rule, kept here and nowhere else. A session of a restore of image T with N sessions starts:
//   record found                              | the session
//   ------------------------------------------+---------------------------------------------------
//   {0,1,0,0}, or all N of its restore ended, | begins a restore of (T, N) on a new file renamed
//   or damaged, or without an owner           | over the path (below)
//   a session of it died (started, not ended, | joins it when it is of (T, N), has room (sequence
//   holds no lock)                            | below N) and a session of it is open; else begins
//   all N of it started, none died            | is kept out: a restore runs (a session is open)
//   of (T, N), room left                      | joins it (inactive: reads nothing, gets 22)
//   of another image or count, room left, a   | begins (the failed restore delivers nothing; its
//   session failed or aborted, none open      | late sessions find the new one)
//   of another image or count, room left, a   | is kept out: a restore runs
//   session of it open                        |
//   of another image or count, room left,     | is kept out while the record is not silent: the
//   none open, none failed                    | restore may wait for its other sessions; once it
//                                             | is silent, retires it (its started sessions become
//                                             | the places of a mark of its (T, N)) and begins
// A session that begins takes the places of a lasting mark of (T, N), which then goes: with k
// places the record starts at {k+1, 1, k, 0}, failed and begun from kept-out starts, and the
// session is inactive (a session of its restore was kept out: the restore fails and delivers
// nothing, and its last session puts the record back); without, at {1, 1, 0, 0} and the session is
// active (it delivers the image).
// A session kept out fails its start with vendor code 11, a text that says which of the two holds
// ("a restore runs: retry at end", or "restore waits: retry in <s>s" with the seconds until the
// record is silent), and ZUQ1226E; it changes nothing but the marks: of N above 1 it raises the
// mark of (T, N) by one place, unless the restore in progress is of (T, N) itself and began from
// kept-out starts (its own kept-out start would only wait for a sibling it took the place of); a
// mark that reaches N places goes (every session of its restore was kept out). Every end, commit
// or abort, and every failed start of a session that had its place counts once, in its own
// restore's record only (while that file is still at the path); the end that brings the counter
// to N puts the record back (the lasting marks stay). A start that fails before its place is
// taken (the diagnostics folder refused, the library's start failed) takes one then and counts as
// its end; only a start without a usable file (no temporary folder, a path too long, an unsafe
// name) leaves no trace.
//
// The domain, and what holds in every row: the image is delivered by exactly one session of the
// restore, byte-exact, or the restore fails with its code and no session of it delivers twice;
// afterwards the next restore of the database (1 and N sessions, in this process and in another)
// starts without an operator's help.
//   - 1 to 4 sessions: at once on threads; one after another in one process; in several processes.
//   - Ends in any order, commit and abort mixed.
//   - A failed start of the first, a middle or the last session, before or after its siblings
//     started: the restore fails with that start's code; its siblings join and end it.
//   - A transient storage fault at the open, a read or the close of any session: that session's
//     code; the ends still count.
//   - A session killed after its start, a read or its end, its siblings on threads of its process
//     (killed with it) or in other processes (living on or started later).
//   - Two restores of one database at once, of one image or of two, with equal or different
//     session counts: a session that cannot join the restore in progress is kept out (its restore
//     fails with 11, never reads the image twice); sessions of one image and count may join each
//     other's restore, which keeps one active session per record.
//   - A session kept out while a restore runs, its siblings started after that restore ended
//     (each ends with commit or abort): they take the kept-out places and end its restore.
//   - Two restores of two images ordered (1 of A, 1 of B, 2 of A, 2 of B; or B's second after A
//     ended): B is kept out, its late sibling ends B.
//   - The advice followed: a kept-out restore started again once the restore in progress ended.
//   - Two databases, and one alias in two instances (names with '.' and '%' too): each has its
//     own file.
// What the record cannot tell apart, and how it ends without an operator:
//   - A restore whose process died (or whose database stopped starting sessions) before all its
//     sessions started, every session of it that started ended: the record cannot tell whether
//     its other sessions still come. Restores of its image and count join it; others are kept out
//     ("restore waits") until kRestoreSilence passed without a session event of it, then retire
//     it. A late session of it then finds the mark and delivers nothing while the mark lasts;
//     one that starts later still is a session of a new restore.
//   - A kept-out start whose siblings never come leaves its mark: while it lasts, the next restore
//     of that image and count begins on its places and fails (its first session reads nothing;
//     started at once, a later one is kept out and leaves no mark, so the restore after starts
//     clean; started one after another, its last session delivers the image and leaves a record
//     that waits for a sibling, as above). A mark that lapsed is gone.
// No state of the record keeps a restore out until an operator acts; only a file that cannot be
// used at all (not a plain file, another user's) fails every start and names the file.
//
// Thread-safe: the starts and ends of one process run one at a time, and the record's file lock
// orders them with other processes'. Trace lines go to the library's current log context.
#pragma once

#include <chrono>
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

// How long a mark lasts, and the silence after which a record's restore may be retired.
inline constexpr std::chrono::milliseconds kRestoreSilence{600 * 1000};

// What a start does with the record it found (the table above); `open` is the number of the
// record's sessions that hold their locks, `silent` whether the record is silent.
enum class RestoreChoice { Begin, TakeOver, Join, KeepOut, Wait, Retire };
RestoreChoice ChooseRestoreStart(const RestoreSessionFlags& found, const RestoreOwner& owner,
                                 const RestoreKey& key, int32_t open, bool silent);

// A mark of kept-out starts, and the lasting bytes (the owner's `lasting`) that hold them.
struct KeptOutMark {
    std::string timestamp;  // the image's, at most kOwnerStampBytes
    uint32_t sessions = 0;  // the restore's session count
    uint32_t places = 0;    // kept-out starts (and sessions of a retired restore)
    int64_t raisedMs = 0;   // when it was last raised
};
struct RestoreLasting {
    int64_t eventMs = 0;  // the record's last session event; 0: none known
    std::vector<KeptOutMark> marks;
};
// The lasting bytes, little-endian: "KVZL", the number of marks, the event time (64 bits), then
// each mark: sessions, places, the time it was raised (64 bits), the stamp zero-padded. Empty
// when there is nothing to keep (no marks, no restore in the record).
inline constexpr size_t kLastingMarksAt = 16;
inline constexpr size_t kMarkBytes = 16 + kOwnerStampBytes;
inline constexpr size_t kMostMarks = 8;
static_assert(kLastingMarksAt + kMostMarks * kMarkBytes <= kRestoreLastingBytes, "the marks fit the file");
std::string EncodeRestoreLasting(const RestoreLasting& lasting, bool restoreInRecord);
// Marks beyond kMostMarks, and bytes that are no lasting bytes, are not read.
RestoreLasting DecodeRestoreLasting(const std::string& bytes);

// The text a kept-out start gives the database, at most `room` characters: a restore runs (a
// session of it is open), or the record waits `secondsLeft` more for its restore's sessions.
std::string KeptOutText(bool running, int64_t secondsLeft, size_t room);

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
    // database when it is kept out (only the marks changed, ZUQ1226E logged); kRestoreStateUnusable
    // with `why` when the file cannot be used or written (nothing changed).
    int open(const std::string& statePath, const RestoreKey& key, const char* function, bool& active,
             std::string& why);
    // A start that failed before it took its place: takes one and ends it as a failed start.
    static void failedStart(const std::string& statePath, const RestoreKey& key, const char* function);
    // The session's end (nothing when it has no place); an abort marks its restore failed.
    void end(bool aborted = false);
    // The session's block holds the place from now on; its end adopts it.
    void handOver(VendorCB& cb);

  private:
    void finish(bool failed);

    std::string path_;
    const char* function_ = "";
    int32_t number_ = 0;  // the session's number in its restore; 0: no place
    int fd_ = -1;         // holds the session's lock on its restore's file
};

}  // namespace kvzvendor
