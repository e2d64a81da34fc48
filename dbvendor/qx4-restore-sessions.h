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
// A restore that ends puts the record back to {0,1,0,0} with no owner (16 bytes).
//
// The rule, kept here and nowhere else. A session of a restore of image T with N sessions starts:
//   record found                              | the session
//   ------------------------------------------+---------------------------------------------------
//   {0,1,0,0}, or all N of its restore ended, | begins a restore of (T, N) on a new file renamed
//   or damaged, or without an owner           | over the path: it is the restore's active session
//   a session of it died (started, not ended, | joins it when it is of (T, N), has room (sequence
//   holds no lock)                            | below N) and a session of it is open; else begins
//   all N of it started, none died            | is kept out (another restore of the database runs)
//   of (T, N), room left                      | joins it (inactive: reads nothing, gets 22)
//   of another image or count, room left, a   | begins (the failed restore delivers nothing; its
//   session failed or aborted, none open      | late sessions find the new one)
//   of another image or count, room left      | is kept out
// A session kept out fails its start with vendor code 11 and ZUQ1226E and changes nothing. Every
// end, commit or abort, and every failed start of a session that had its place counts once, in its
// own restore's record only (while that file is still at the path); the end that brings the
// counter to N puts the record back. A start that fails before its place is taken (the diagnostics
// folder refused, the library's start failed) takes one then and counts as its end; only a start
// without a usable file (no temporary folder, a path too long, an unsafe name) leaves no trace.
//
// The domain, and what holds in every row: the image is delivered by exactly one session of the
// restore, byte-exact, or the restore fails with its code; afterwards the next restore of the
// database (1 and N sessions, in this process and in another) starts without an operator's help.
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
//   - Two databases, and one alias in two instances: each has its own file.
// The one state in which a restore stays kept out until an operator removes the file: a restore
// whose process died before all its sessions started, every session of it that started ended (none
// died in its lock), fewer than N: the record cannot tell whether its other sessions still come
// (one after another, in other processes). Restores of its image and count join it; others are kept
// out with ZUQ1226E, which names the file to remove while no restore of the database runs.
//
// Thread-safe: the starts and ends of one process run one at a time, and the record's file lock
// orders them with other processes'. Trace lines go to the library's current log context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbvendor/qx4-util.h"

namespace kvzvendor {

// The process's copy of the record, shared by all its sessions.
RestoreSessionFlags& restoreFlags();

// The restore sessions of the file open in this process now.
int OpenRestoreSessions(const std::string& statePath);

// RestoreSessionCount::open's result for a session kept out by a restore that has not ended.
inline constexpr int kRestoreKeptOut = -3;

// The restore a session is part of, as the database names it.
struct RestoreKey {
    std::string timestamp;  // the image's
    uint32_t sessions = 0;  // the restore's session count
};

// What a start does with the record it found (the table above); `open` is the number of the
// record's sessions that hold their locks.
enum class RestoreChoice { Begin, TakeOver, Join, KeepOut };
RestoreChoice ChooseRestoreStart(const RestoreSessionFlags& found, const RestoreOwner& owner,
                                 const RestoreKey& key, int32_t open);

// The text a kept-out start gives the database, at most `room` characters: the file's name and what
// to do, shortened to fit.
std::string KeptOutText(const std::string& statePath, size_t room);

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
    // delivers the image, clear when it joins the one in progress; kRestoreKeptOut with `why` when
    // it is kept out (nothing changed, ZUQ1226E logged); kRestoreStateUnusable with `why` when the
    // file cannot be used or written (nothing changed).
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
