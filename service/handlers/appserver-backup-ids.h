// Backup ids of the application-server file backups.
//
// Backup ids count minutes, and a restore takes every file stored under its id: two file backups
// of one minute must not share one. A file backup marks its input list for the time of its
// datamover run; the library job of that run (whose InitMessage names the list) takes its id
// from appServerBackupId, which the service's record (backup-id-ledger.h) hands out by its rule
// for application-server backups, or throws BackupIdRecordError when the record cannot give one
// (the run's first job then fails, and its next job asks again). Every job of one run gets the
// same id. All functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/run/backup-id-ledger.h"

namespace kestel {

// Marks an input list as a file backup's while it lives.
class AppServerBackupRun {
  public:
    explicit AppServerBackupRun(std::u16string inputList);
    ~AppServerBackupRun();
    AppServerBackupRun(const AppServerBackupRun&) = delete;
    AppServerBackupRun& operator=(const AppServerBackupRun&) = delete;

  private:
    std::u16string inputList_;
};

// The id for a library job whose input list is `inputList` when that list is a file backup's (the
// job's backup list holds `names`, its servers hold `stored`); none for any other job.
std::optional<std::u16string> appServerBackupId(const std::u16string& inputList, const std::u16string& prefix,
                                                const std::vector<std::string>& names,
                                                const StoredBackupIds& stored);

}  // namespace kestel
