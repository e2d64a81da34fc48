/*
 * A mutex-guarded map ties the input list of each running file backup to one backup id: the guard
 * object enters the list with an empty id, the first job asking draws the id from the ledger,
 * later jobs read it back.
 */
#include "service/handlers/appserver-backup-ids.h"

#include <map>
#include <mutex>

#include "storage/run/backup-id-ledger.h"

namespace kestel {

namespace {

struct Ids {
    std::mutex mutex;
    std::map<std::u16string, std::u16string> runs;  // input list -> its id, empty before the first job
};

Ids& ids() {
    static Ids* instance = new Ids;  // used by job threads until the process ends
    return *instance;
}

}  // namespace

AppServerBackupRun::AppServerBackupRun(std::u16string inputList) : inputList_(std::move(inputList)) {
    std::lock_guard<std::mutex> lock(ids().mutex);
    ids().runs[inputList_];
}

AppServerBackupRun::~AppServerBackupRun() {
    std::lock_guard<std::mutex> lock(ids().mutex);
    ids().runs.erase(inputList_);
}

std::optional<std::u16string> appServerBackupId(const std::u16string& inputList, const std::u16string& prefix,
                                                const std::vector<std::string>& names,
                                                const StoredBackupIds& stored) {
    Ids& all = ids();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto run = all.runs.find(inputList);
    if (run == all.runs.end()) return std::nullopt;
    if (!run->second.empty()) return run->second;
    // Drawn while the lock is held, so two jobs of one run cannot each get an id. When handOut
    // throws, the entry stays empty and the next call draws again.
    run->second = backupIdLedger().handOut(prefix, names, true, stored);
    return run->second;
}

}  // namespace kestel
