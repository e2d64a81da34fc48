/*
 * Keeps one entry per join in a vector, where entries with the same run key share one mutex
 * through a shared_ptr. Joining appends and leaving erases by owner address, and the table's lock
 * is held throughout, so two first connections of a run cannot each make a mutex.
 */
#include "service/core/job-table.h"

#include <algorithm>

namespace kestel {

JobTable& JobTable::instance() {
    static JobTable table;  // made at first use, lives until the process exits
    return table;
}

JobTable::Joined JobTable::join(int32_t runKey, const void* owner, bool blapi) {
    std::lock_guard<std::mutex> lock(jobTableLock_);
    JobEntry entry{runKey, nullptr, owner};
    bool known = false;
    for (const auto& e : entries_) {
        if (e.runKey == runKey) {
            entry.jobMutex = e.jobMutex;
            known = true;
        }
    }
    // Reached without a mutex only when no entry has the run key, as at the run's first join.
    if (!entry.jobMutex) entry.jobMutex = std::make_shared<JobMutex>();
    entries_.push_back(entry);
    return Joined{entry.jobMutex, known && !blapi};
}

bool JobTable::contains(int32_t runKey) const {
    std::lock_guard<std::mutex> lock(jobTableLock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [runKey](const JobEntry& e) { return e.runKey == runKey; });
}

void JobTable::leave(const void* owner) {
    std::lock_guard<std::mutex> lock(jobTableLock_);
    std::erase_if(entries_, [owner](const JobEntry& e) { return e.owner == owner; });
}

size_t JobTable::size() const {
    std::lock_guard<std::mutex> lock(jobTableLock_);
    return entries_.size();
}

}  // namespace kestel
