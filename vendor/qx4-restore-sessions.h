// The restore sessions that are open in this process, counted per restore-state file (one database
// of one instance), and the process's part in that file's record.
//
// The rule, kept here and nowhere else: every restore session that starts is counted in by
// RestoreSessionCount::open and counted out exactly once, however it ends: its start failing after
// it was counted (the count's destructor, on a return or an exception, unless it was handed to its
// control block), or sqluvend with either action (the count it adopts, also on an exception).
// Every count-out counts the end in the record. While the process has a session of a database open
// it holds its stake in the record, so a restore in progress keeps other restores of the database
// out: their sessions find the record raised and are inactive. When its last session of the
// database ends the process lets go of its stake, and the record is put back to its start when the
// ends reached the restore's session count or when no live process holds a stake any more; the
// next restore, in this process or another, then starts clean.
//
// Thread-safe: opens and ends of one process run one at a time, and the record's file lock orders
// them with other processes'. Trace lines go to the library's current log context.
#pragma once

#include <cstdint>
#include <string>

#include "vendor/qx4-util.h"

namespace kvzvendor {

// The process's copy of the record, shared by all its sessions.
RestoreSessionFlags& restoreFlags();

// The restore sessions of the file open in this process now.
int OpenRestoreSessions(const std::string& statePath);

// One restore session's place in the count. Move-only; the destructor counts out a session that
// is still counted and was not handed over.
class RestoreSessionCount {
  public:
    RestoreSessionCount() = default;
    // Takes over the place of a session whose start handed it to the session's block (sqluvend).
    static RestoreSessionCount adopt(const std::string& statePath, uint32_t sessions, const char* function);
    RestoreSessionCount(RestoreSessionCount&& other) noexcept;
    RestoreSessionCount& operator=(RestoreSessionCount&&) = delete;
    RestoreSessionCount(const RestoreSessionCount&) = delete;
    ~RestoreSessionCount();

    // Counts a session of a restore of `sessions` sessions in and raises the record's sequence:
    // 0 with `active` set when this session reads the image (its start made the sequence 1);
    // kRestoreStateUnusable when the file cannot be used or written, with `why`, nothing counted.
    int open(const std::string& statePath, uint32_t sessions, const char* function, bool& active,
             std::string& why);
    // Counts the session out now (nothing when it is not counted).
    void end();
    // The session's block holds the place from now on; its end adopts it.
    void handOver();

  private:
    std::string path_;
    uint32_t sessions_ = 0;
    const char* function_ = "";
    bool counted_ = false;
};

}  // namespace kvzvendor
