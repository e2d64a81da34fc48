// The sessions of a database's restores, kept in agreement across the threads and processes of the
// machine through the database's restore-state file (one instance's alias) and locks on it.
//
// The rule, kept here and nowhere else, for every order in which a database may start and end the
// sessions of a restore (all at once on threads; one after another in one process, or in several
// with the earlier ones living or gone; a start that fails; a process killed at any step) and for
// restores of the same or of other databases beside it:
// - Exactly one session of a restore is active and delivers the image: the one that starts it. A
//   restore starts when a session starts and no restore of the database is in progress; it writes
//   {1,1,0,0} into a new file renamed over the path, so what sessions of earlier restores hold of
//   the old file is no part of it.
// - Every session holds a lock on byte 16 + its number (the sequence its start made) of its
//   restore's file from its start to its end; the system drops it with the session's process.
// - A restore has ended when all its num_sessions sessions have ended (counter reaches
//   num_sessions: the record is put back to {0,1,0,0}), when its active session's start failed
//   (put back at once; the next restore starts clean), or when its active session is not open and
//   a session of it has neither ended nor is open (its process died before its end: the next
//   session takes the record over and starts a restore). Only then does the record go back.
// - A session that starts while a restore of the database is in progress and has not ended belongs
//   to it (inactive: it raises the sequence, reads nothing and gets 22) when the restore has room
//   for it (sequence below its num_sessions), and is kept out otherwise: its start fails with
//   ZUQ1226E and the record stays as it was. A start of an inactive session that fails counts as
//   its end. An end counts only in the record of its own restore while that has not ended: the end
//   of a session whose restore ended, or that was kept out, never changes the record of another.
// - One order cannot be told apart from a dead restore with the 16-byte record: every started
//   session has ended, none is open and fewer than num_sessions ended (the process of session 1
//   ended it and is gone before session 2 starts, or the restore will never go on). It is taken as
//   in progress, so that no image is delivered twice: the next session belongs to it when it can
//   and is kept out otherwise, and ZUQ1226E names the file, which is cleared by removing it while
//   no restore of the database runs.
//
// Thread-safe: the starts and ends of one process run one at a time, and the record's file lock
// orders them with other processes'. Trace lines go to the library's current log context.
#pragma once

#include <cstdint>
#include <string>

#include "vendor/qx4-util.h"

namespace kvzvendor {

// The process's copy of the record, shared by all its sessions.
RestoreSessionFlags& restoreFlags();

// The restore sessions of the file open in this process now.
int OpenRestoreSessions(const std::string& statePath);

// RestoreSessionCount::open's result for a session kept out by a restore that has not ended.
inline constexpr int kRestoreKeptOut = -3;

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

    // Starts a session of a restore of `sessions` sessions: 0 with `active` set when it starts the
    // restore and delivers the image, clear when it belongs to the one in progress;
    // kRestoreKeptOut with `why` when it is kept out (nothing changed, ZUQ1226E logged);
    // kRestoreStateUnusable with `why` when the file cannot be used or written (nothing changed).
    int open(const std::string& statePath, uint32_t sessions, const char* function, bool& active,
             std::string& why);
    // The session's end (nothing when it has no place).
    void end();
    // The session's block holds the place from now on; its end adopts it.
    void handOver(VendorCB& cb);

  private:
    void finish(bool startFailed);

    std::string path_;
    uint32_t sessions_ = 0;
    const char* function_ = "";
    int32_t number_ = 0;  // the session's number in its restore; 0: no place
    int fd_ = -1;         // holds the session's lock on its restore's file
};

}  // namespace kvzvendor
