// The record of the backup ids this service handed out to file backups, and of the names each id
// was handed out for.
//
// A backup id counts minutes, and a restore by id takes what is stored under it: two backups of one
// file must never share one. handOut gives the id of the current minute, or of the next later
// minute under which none of the backup's names was saved yet (nor, for an application-server
// backup, any other application-server backup, whose restore takes every file of its id). So an id
// keeps its format and may run ahead of the clock by the minutes a burst takes up.
//
// Ids of the current minute and later survive a restart: after every hand-out the record, without
// the minutes past, is written to its state file (a temporary file renamed over it, mode 0600). A
// missing state file is an empty record; an unreadable or damaged one too, with a line on standard
// error; a state file that cannot be written (its folder, the registry's, is missing, say) leaves
// the record in memory, with one line. Thread-safe.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestel {

class BackupIdLedger {
  public:
    // Kept in `statePath`; an empty path keeps the record in memory only.
    explicit BackupIdLedger(std::string statePath);

    // A new id for a backup of `names` (as the backup list holds them), recorded at once.
    std::u16string handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                           bool appServer);

  private:
    struct Entry {
        std::time_t minute = 0;  // the moment the id stands for, at a whole minute
        bool appServer = false;
        std::set<std::string> names;
    };
    using Entries = std::map<std::u16string, Entry>;

    void load();
    void save();
    static bool parse(const std::string& text, Entries& out);
    static std::string serialize(const Entries& entries);

    const std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool unsaved_ = false;  // the last write failed
    Entries entries_;       // id -> what it was handed out for
};

// The service's state file of backup ids: "kestel-backup-ids" beside the registry file that holds
// the service's settings (KVZ_REGISTRY, else the default registry path).
std::string backupIdStatePath();

// The service's record, kept in backupIdStatePath() as it was at the first use.
BackupIdLedger& backupIdLedger();

}  // namespace kestel
