// Test support: an ACE allocator that refuses one buffer, to show what a stage does when a block
// cannot be allocated. Safe to use from several stage threads.
#pragma once

#include <ace/Malloc_Allocator.h>

#include <atomic>
#include <cstddef>

namespace kvztest {

// Refuses the `fail_at`-th buffer of `size` bytes; others come from the heap.
class Refusing_Allocator : public ACE_New_Allocator {
  public:
    Refusing_Allocator(size_t size, int fail_at) : size_(size), fail_at_(fail_at) {}
    void* malloc(size_t n) override {
        if (n == size_ && ++seen_ == fail_at_) return nullptr;
        return ACE_New_Allocator::malloc(n);
    }

  private:
    const size_t size_;
    const int fail_at_;
    std::atomic<int> seen_{0};
};

}  // namespace kvztest
