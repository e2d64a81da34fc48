// The record of the backup ids handed out to backups, and of the names each id was handed out for,
// shared by every service whose registry file lies in the same folder and by every run of the
// earlier generation's engine that finds the same registry file (KVZ_REGISTRY, else the default).
//
// The rule, held by handOut alone: a backup's id names that backup alone, whichever program
// stores it. It sorts after (as text, as restores compare ids to find the newest backup of a file)
// every id of its prefix that the record holds and every id of its prefix that the backup's
// storage servers hold (the greatest of them, asked at the job's server checks: StoredBackupIds),
// whatever was handed out for them and whichever service sharing the record or which earlier
// record gave them, so no two backups, of files or of databases, share an id (a delete by id
// removes one backup, a restore by id gets that backup's bytes, "#NULL" the newest). The id keeps
// its format: it is the current minute's, or the least later one that keeps the rule, so a burst
// of backups takes one minute each and runs ahead of the clock while it lasts, and the ids meet the
// clock again once the backups are fewer than one a minute; they stay in order when the clock goes
// back (a repeated hour at the end of summer time, a clock set back). The rule holds among ids of
// one prefix: the prefix leads the id, so ids of different prefixes keep the prefixes' order.
//
// Its callers, every site that gives a stored backup its id, once the job's servers are checked:
// - InitMessageHandler's backupIdOf: a file backup (datamover's runs and the user exit's archives
//   through it), and each session of a library backup (okropen, the database's sqluv* sessions and
//   the LfmVnd* sessions, the application server's database jobs through the database): every
//   session takes an id of its own; the database finds its images by their names;
// - appServerBackupId: an application-server run's file jobs are one backup and share one id;
// - the earlier generation's engine, takeBackupId (classic/engine/run-backup-id.h): each backup
//   run is one backup and takes one id after its server checks, recorded with its input list's
//   name; its servers are asked for the greatest id of the prefix of its own objects and of the
//   service's.
// Nothing else makes an id for a backup from the clock (an id of the clock is left to jobs that
// store nothing and to the %BID of a trace file's name).
//
// Its domain, and what each part of it gives (the record × the job's servers; one service or
// several sharing the record alike):
// - every server of the job answered (StoredBackupIds::newest; a server that passed its check and
//   takes no share of the job answers too): the id follows the greatest id of the prefix that the
//   record and they hold, whatever became of the record: as the last hand-out left it, missing
//   (removed, or its folder lost with the service's settings: the folder is made), empty, put back
//   from an older copy, or another host's; the servers' answer stands for what a record lost;
// - a server of the job could not be asked: it failed its check (StoredBackupIds::unasked) or it
//   refused the query of its ids, also on a new session (StoredBackupIds::refusal): no id, however
//   the record stands (ZUQ1228E; the record is not read, made or written). No record can show
//   that it holds what such a server holds: a record put back from an older copy has the same
//   bytes as one left as it was, and the ids it lost may be the newest on that server. The
//   backups go on once every server of the job answers, or once the server is left out of the
//   profile (then it is not of the job: see below);
// - the record damaged: kept as it is (other services' entries may be in it) and no id until it is
//   mended or removed (which is then the first case);
// - no id of the format left after the greatest id of the prefix (year FF, the last minute of
//   31 December, or an id that no id of the format sorts after): no id;
// - the record's file unusable (below): no id.
// What neither the record nor the servers can tell of: a record removed or put back while another
// service's backup is storing under an id it gave, before the store holds any of that backup; a
// server left out of the job's profile, or another host's record. So remove a record, or put an
// older copy back, only while no backup runs; and leave a server that holds backups of the prefix
// out of a backup's profile only while its newest ids lie behind the clock. The service's server
// checks and the earlier engine's ask for the same ids: those of both programs' objects
// (newestBackupIdOfPrefix, storage/run/newest-backup-id.h).
//
// The record lives in its state file, and an id is handed out only from the record: each hand-out
// locks the file (flock, waiting at most kLockWait), reads it and merges it with what this object
// holds, chooses the id, writes the record back (a temporary file renamed over it, mode 0600) and
// lets the lock go; only then is the id returned. When any of these steps cannot be done, no id is
// handed out (another service sharing the record may have given one to the same names) and
// handOut throws BackupIdRecordError, which names the state file, the reason and whether the
// record or a server is at fault; the record and this object stay as they were, and the next
// hand-out tries again. The reasons: a folder, a symbolic link or another kind of file at the
// path; a folder that is read-only or full; the lock held by another process for longer than
// kLockWait; a damaged file; no id left (the record at fault); a server that could not be asked
// (a server at fault). Temporary files of the record that a writer killed before its rename left
// beside it are removed by the next hand-out, under the lock (locked-file.h). An entry is kept for
// kKept after its last hand-out by the wall clock, and as long as its minute lies ahead of the
// clock; then it is dropped. Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestel {

// A hand-out that could not use the record: no id was handed out.
class BackupIdRecordError : public std::runtime_error {
  public:
    BackupIdRecordError(std::string path, std::string reason, bool serverAtFault = false)
        : std::runtime_error(path + " " + reason),
          path_(std::move(path)),
          reason_(withoutFullStop(std::move(reason))),
          serverAtFault_(serverAtFault) {}
    const std::string& path() const { return path_; }
    // What became of the record, e.g. "is a folder"; when a server is at fault, what the server
    // did, e.g. "server SRV1 refused the query of its ids: ...".
    const std::string& reason() const { return reason_; }
    // A server of the job could not be asked: the record is not at fault.
    bool serverAtFault() const { return serverAtFault_; }

  private:
    // The messages that carry a reason end its sentence themselves.
    static std::string withoutFullStop(std::string text) {
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        return text;
    }
    std::string path_;
    std::string reason_;
    bool serverAtFault_;
};

// What the storage servers of a backup hold of its prefix, as the job's server checks asked them.
struct StoredBackupIds {
    std::optional<std::u16string> newest;  // the greatest id of the prefix any of them holds
    std::string refusal;  // why a server that passed its check could not be asked; empty when all answered
    std::vector<std::string> unasked;  // the job's servers that failed their check, by name
};

class BackupIdLedger {
  public:
    // Longer than a clock change can bring a minute back (a repeated hour).
    static constexpr std::chrono::seconds kKept{2 * 3600};
    static constexpr std::chrono::milliseconds kLockWait{10000};

    // Kept in `statePath`; an empty path keeps the record in memory only (one process alone).
    explicit BackupIdLedger(std::string statePath);

    // A new id for a backup of `names` (as the backup list holds them, or a library session's
    // object name), recorded at once; throws BackupIdRecordError when the record cannot be used or
    // `stored` tells of a server that could not be asked (a refusal, or a server not asked).
    std::u16string handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                           bool appServer, const StoredBackupIds& stored);

  private:
    struct Entry {
        std::time_t handedOut = 0;  // the wall clock at the last hand-out of the id
        bool appServer = false;
        std::set<std::string> names;
    };
    using Entries = std::map<std::u16string, Entry>;

    static std::u16string choose(const Entries& entries, const std::u16string& prefix,
                                 const std::optional<std::u16string>& stored, std::time_t now);
    static void merge(Entries& into, Entries&& recorded);
    static void prune(Entries& entries, std::time_t now);
    static bool parse(const std::string& text, Entries& out);
    static std::string serialize(const Entries& entries);

    const std::string path_;
    std::mutex mutex_;
    Entries entries_;  // id -> what it was handed out for
};

// The state file of backup ids: "kestel-backup-ids" beside the registry file that holds the
// service's settings (KVZ_REGISTRY, else the default registry path), for the service and the
// earlier engine alike.
std::string backupIdStatePath();

// The process's record, kept in backupIdStatePath() as it was at the first use.
BackupIdLedger& backupIdLedger();

}  // namespace kestel
