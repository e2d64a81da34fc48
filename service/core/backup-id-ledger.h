// The record of the backup ids handed out to file backups, and of the names each id was handed
// out for, shared by every service whose registry file lies in the same folder.
//
// The rule, held by handOut alone: a file backup's id sorts after (as text, as restores compare
// ids to find the newest backup of a file) every id that an earlier backup of any of its names
// got from any service sharing the record, and for an application-server backup also after every
// earlier application-server backup's id (its restore takes every file of its id). Backups that
// share no name may share the current minute's id. The id keeps its format: it is the current
// minute's, or the least later one that keeps the rule, so it runs ahead of the clock by the
// minutes a burst of backups of one file takes up and stays in order when the clock goes back
// (a repeated hour at the end of summer time, a clock set back). The rule holds among ids of one
// prefix: the prefix leads the id, so ids of different prefixes keep the prefixes' order.
//
// The record lives in its state file: each hand-out locks the file (flock, waiting at most
// kLockWait), reads it and merges it with what this object holds, chooses the id, writes the
// record back (a temporary file renamed over it, mode 0600) and lets the lock go. An entry is kept
// for kKept after its last hand-out by the wall clock, and as long as its minute lies ahead of the
// clock; then it is dropped. A missing or empty state file is an empty record; a damaged one too,
// with a line on standard error, and it is written anew. A state file that cannot be opened,
// locked or written (its folder, the registry's, is missing, say) leaves the record in this
// object's memory, with one line until it works again. Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestel {

class BackupIdLedger {
  public:
    // Longer than a clock change can bring a minute back (a repeated hour).
    static constexpr std::chrono::seconds kKept{2 * 3600};
    static constexpr std::chrono::milliseconds kLockWait{10000};

    // Kept in `statePath`; an empty path keeps the record in memory only.
    explicit BackupIdLedger(std::string statePath);

    // A new id for a backup of `names` (as the backup list holds them), recorded at once.
    std::u16string handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                           bool appServer);

  private:
    struct Entry {
        std::time_t handedOut = 0;  // the wall clock at the last hand-out of the id
        bool appServer = false;
        std::set<std::string> names;
    };
    using Entries = std::map<std::u16string, Entry>;

    std::u16string choose(const std::u16string& prefix, const std::vector<std::string>& names, bool appServer,
                          std::time_t now) const;
    void merge(const std::string& text);
    void prune(std::time_t now);
    void trouble(const std::string& what);
    static bool parse(const std::string& text, Entries& out);
    static std::string serialize(const Entries& entries);

    const std::string path_;
    std::mutex mutex_;
    bool troubled_ = false;  // the last hand-out could not use the state file
    Entries entries_;        // id -> what it was handed out for
};

// The service's state file of backup ids: "kestel-backup-ids" beside the registry file that holds
// the service's settings (KVZ_REGISTRY, else the default registry path).
std::string backupIdStatePath();

// The service's record, kept in backupIdStatePath() as it was at the first use.
BackupIdLedger& backupIdLedger();

}  // namespace kestel
