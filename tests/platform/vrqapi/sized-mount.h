// Test support: a size-limited file system the test mounts itself (tmpfs, else a loop-mounted
// ext4 image), and a read-only view of a folder (a read-only bind mount). Both need the right to
// mount; without it they say why, for GTEST_SKIP. Unmounting is bounded in time.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/temp-dir.h"

namespace vrqtest {

class SizedMount {
  public:
    explicit SizedMount(uint64_t bytes);
    ~SizedMount();
    SizedMount(const SizedMount&) = delete;
    SizedMount& operator=(const SizedMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }  // why it is not mounted
    std::string path() const { return dir_.file("fs"); }
    // Free bytes of the file system.
    uint64_t freeBytes() const;

  private:
    kvztest::TempDir dir_{"kvz-sized"};
    bool mounted_ = false;
    std::string why_;
};

class ReadOnlyView {
  public:
    explicit ReadOnlyView(const std::string& source);
    ~ReadOnlyView();
    ReadOnlyView(const ReadOnlyView&) = delete;
    ReadOnlyView& operator=(const ReadOnlyView&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string path() const { return dir_.file("view"); }

  private:
    kvztest::TempDir dir_{"kvz-roview"};
    bool mounted_ = false;
    std::string why_;
};

}  // namespace vrqtest
