// Which file a restore writer is writing now, process-wide, so that two targets of one run that
// are one file (hard links, or a link and its file) are written one after the other and never
// interleaved. A claim names a file by device and inode and has one holder at a time. A writer
// that finds its file claimed keeps its data aside and claims the file once it has all of it (see
// File), so a holder never waits for anything while it holds a claim, and no writer waits on a
// stream of its own session. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

class File_Claims {
  public:
    static File_Claims& instance();

    // Claims the file when nobody holds it; false when somebody does.
    bool tryClaim(dev_t device, ino_t inode);
    // Waits up to limit for the holder to let go, then claims the file; false when the time ran out.
    bool claim(dev_t device, ino_t inode, std::chrono::milliseconds limit);
    void release(dev_t device, ino_t inode);

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::pair<dev_t, ino_t>> held_;
};
