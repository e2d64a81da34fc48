// A fixed pool of block buffers in front of another allocator.
//
// OKR_AceAllocator allocates its pool once: n buffers of block size + header
// length, each with its data part (behind the header) on a 4096-byte boundary
// when the block size is a multiple of 4096. Requests of block size to block size
// + header length bytes come from the pool, last released first; all other
// requests go to the delegate (ACE's process-wide allocator at construction when
// none is given). When the pool stays empty through 10 waits of 2000 ms (on
// kvz::clock()), a block request goes to the delegate too. free decides by
// address. All threads may allocate and free; the free list is locked, the waits
// happen outside the lock. The pool must outlive every buffer taken from it.
#pragma once

#include <ace/Malloc_Allocator.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/task/aligned-ace-allocator.h"

class OKR_AceAllocator : public ACE_New_Allocator {
  public:
    static constexpr int kWaits = 10;
    static constexpr int kWaitMilliseconds = 2000;

    // Prints "Setting default allocator blocks=<n> of size=<request size>" to
    // standard output. Throws OKR_AssertionText "ERROR: memory is not allocated" when
    // the pool cannot be allocated.
    OKR_AceAllocator(uint32_t numBlocks, uint32_t blockSize, uint32_t headerLength,
                     ACE_Allocator* delegate = nullptr);
    OKR_AceAllocator(const OKR_AceAllocator&) = delete;
    ~OKR_AceAllocator() override;

    void* malloc(size_t n) override;
    void* calloc(size_t n, char fill = '\0') override;
    void* calloc(size_t count, size_t size, char fill = '\0') override;
    // A pool block goes back onto the free list; an address inside the pool that is
    // no block handed out (a second free) is refused with a line on standard output.
    void free(void* p) override;

    virtual OKR_AceAllocator& operator=(const OKR_AceAllocator& other);

    ACE_Allocator* delegate() const { return delegate_; }
    uint32_t numBlocks() const { return numBlocks_; }
    uint32_t blockRequestSize() const { return blockRequestSize_; }
    // Blocks on the free list now.
    int32_t freeBlocks() const;
    bool inPool(const void* p) const;

  private:
    void* takeBlock();  // null when the free list is empty

    uint32_t numBlocks_;
    uint32_t blockSize_;
    uint32_t blockRequestSize_;
    uint32_t headerLength_;
    unsigned char* pool_ = nullptr;
    unsigned char* poolEnd_ = nullptr;
    unsigned char* first_ = nullptr;  // start of block 0
    size_t step_ = 0;                 // distance between block starts
    ACE_Allocator* delegate_;
    mutable std::mutex mutex_;  // guards freeList_, top_, inUse_
    std::vector<unsigned char*> freeList_;
    int32_t top_ = -1;
    std::vector<bool> inUse_;
};
