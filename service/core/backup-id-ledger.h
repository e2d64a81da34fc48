// The record of the backup ids handed out to file backups, and of the names each id was handed
// out for, shared by every service whose registry file lies in the same folder.
//
// The rule, held by handOut alone: a file backup's id names that backup alone. It sorts after (as
// text, as restores compare ids to find the newest backup of a file) every id of its prefix that
// the record holds, whatever files those were handed out for and whichever service sharing the
// record gave them, so no two file backups, of the same files or of different ones, share an id
// (a delete by id removes one backup). The id keeps its format: it is the current minute's, or
// the least later one that keeps the rule, so a burst of backups takes one minute each and runs
// ahead of the clock while it lasts, and the ids meet the clock again once the backups are fewer
// than one a minute; they stay in order when the clock goes back (a repeated hour at the end of
// summer time, a clock set back). When the record holds the format's last id (year FF, the last
// minute of 31 December), or an id of the prefix that no id of the format sorts after, no id is
// handed out (BackupIdRecordError says why). The rule holds among ids of one prefix: the prefix
// leads the id, so ids of different prefixes keep the prefixes' order. An application-server run's
// jobs are one backup and share their run's id (appserver-backup-ids.h).
//
// The record lives in its state file, and an id is handed out only from the record: each hand-out
// locks the file (flock, waiting at most kLockWait), reads it and merges it with what this object
// holds, chooses the id, writes the record back (a temporary file renamed over it, mode 0600) and
// lets the lock go; only then is the id returned. When any of these steps cannot be done, no id is
// handed out (another service sharing the record may have given one to the same names) and
// handOut throws BackupIdRecordError, which names the state file and the reason; the record and
// this object stay as they were, and the next hand-out tries again. The reasons: a folder, a
// symbolic link or another kind of file at the path; a folder that is read-only or full;
// the lock held by another process for longer than kLockWait; a damaged file, which is never
// written anew from this object's memory (other services may have entries in it), so hand-outs
// fail until it is mended or removed. A missing folder is made and a missing state file made
// empty; a missing or empty one is an empty record. Temporary files of the record that a writer killed before
// its rename left beside it are removed by the next hand-out, under the lock (locked-file.h). An entry is
// kept for kKept after its last hand-out by the wall clock, and as long as its minute lies ahead of the
// clock; then it is dropped. Every site that gives a file backup its id comes here (InitMessageHandler's
// fileBackupId, appServerBackupId). Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestel {

// A hand-out that could not use the record: no id was handed out.
class BackupIdRecordError : public std::runtime_error {
  public:
    BackupIdRecordError(std::string path, std::string reason)
        : std::runtime_error(path + " " + reason), path_(std::move(path)), reason_(std::move(reason)) {}
    const std::string& path() const { return path_; }
    // What became of the record, e.g. "is a folder".
    const std::string& reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

class BackupIdLedger {
  public:
    // Longer than a clock change can bring a minute back (a repeated hour).
    static constexpr std::chrono::seconds kKept{2 * 3600};
    static constexpr std::chrono::milliseconds kLockWait{10000};

    // Kept in `statePath`; an empty path keeps the record in memory only (one process alone).
    explicit BackupIdLedger(std::string statePath);

    // A new id for a backup of `names` (as the backup list holds them), recorded at once; throws
    // BackupIdRecordError when the record cannot be used.
    std::u16string handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                           bool appServer);

  private:
    struct Entry {
        std::time_t handedOut = 0;  // the wall clock at the last hand-out of the id
        bool appServer = false;
        std::set<std::string> names;
    };
    using Entries = std::map<std::u16string, Entry>;

    static std::u16string choose(const Entries& entries, const std::u16string& prefix, std::time_t now);
    static void merge(Entries& into, Entries&& stored);
    static void prune(Entries& entries, std::time_t now);
    static bool parse(const std::string& text, Entries& out);
    static std::string serialize(const Entries& entries);

    const std::string path_;
    std::mutex mutex_;
    Entries entries_;  // id -> what it was handed out for
};

// The service's state file of backup ids: "kestel-backup-ids" beside the registry file that holds
// the service's settings (KVZ_REGISTRY, else the default registry path).
std::string backupIdStatePath();

// The service's record, kept in backupIdStatePath() as it was at the first use.
BackupIdLedger& backupIdLedger();

}  // namespace kestel
