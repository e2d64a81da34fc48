// The process-wide job table: which connections belong to one run.
//
// Every connection of a run (the same run key) gets the run's one job mutex; the
// mutex lives as long as any entry or parameter object holds it. Entries refer to
// their owners (the parameter objects) by address and never dereference them. All operations take the
// table's own lock (jobTableLock) and may be called from any job thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestel {

using JobMutex = std::mutex;

class JobTable {
  public:
    struct Joined {
        std::shared_ptr<JobMutex> jobMutex;  // the run's mutex, for the owner to keep
        bool known;  // the run key was already in the table (always false for a BLAPI job)
    };

    // The table of this process.
    static JobTable& instance();

    JobTable() = default;
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // Appends an entry for owner; it takes the mutex of the last entry with the same
    // run key, else a new one.
    Joined join(int32_t runKey, const void* owner, bool blapi);
    // `self` when an entry with the run key exists, else null.
    template <class Owner>
    Owner* find(int32_t runKey, Owner* self) const {
        return contains(runKey) ? self : nullptr;
    }
    bool contains(int32_t runKey) const;
    // Removes every entry of owner; the caller drops its mutex reference itself.
    void leave(const void* owner);

    size_t size() const;

  private:
    struct JobEntry {
        int32_t runKey;
        std::shared_ptr<JobMutex> jobMutex;
        const void* owner;
    };
    mutable std::mutex jobTableLock_;
    std::vector<JobEntry> entries_;
};

}  // namespace kestel
