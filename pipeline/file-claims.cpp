/*
 * Keeps one process-wide set of claimed files under a mutex, with one condition variable to wake
 * waiting claimants.
 */
#include "pipeline/file-claims.h"

File_Claims& File_Claims::instance() {
    static File_Claims claims;
    return claims;
}

bool File_Claims::tryClaim(dev_t device, ino_t inode) {
    std::lock_guard lock(mutex_);
    return held_.emplace(device, inode).second;
}

bool File_Claims::claim(dev_t device, ino_t inode, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto key = std::make_pair(device, inode);
    if (!released_.wait_for(lock, limit, [&] { return !held_.contains(key); })) return false;
    held_.insert(key);
    return true;
}

void File_Claims::release(dev_t device, ino_t inode) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(std::make_pair(device, inode));
    }
    // Waiters for different files share this condition, so waking only one could pick a thread
    // whose file is still held.
    released_.notify_all();
}
