#include "service/handlers/appserver-backup-ids.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/os/clock.h"
#include "service/core/backup-id.h"

namespace kestel {

namespace {

struct Ids {
    std::mutex mutex;
    std::map<std::u16string, std::u16string> runs;  // input list -> its id, empty before the first job
    std::set<std::u16string> given;                 // every id a file backup was given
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

std::optional<std::u16string> appServerBackupId(const std::u16string& inputList,
                                                const std::u16string& prefix) {
    Ids& all = ids();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto run = all.runs.find(inputList);
    if (run == all.runs.end()) return std::nullopt;
    if (!run->second.empty()) return run->second;
    std::time_t when = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    std::u16string id = backupIdAt(prefix, when);
    while (all.given.count(id) != 0) {
        when += 60;
        id = backupIdAt(prefix, when);
    }
    all.given.insert(id);
    run->second = id;
    return id;
}

}  // namespace kestel
