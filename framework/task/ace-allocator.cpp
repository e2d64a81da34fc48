/*
 * Hands out equal blocks cut from one allocated region and turns to the delegate for other sizes
 * or when the pool stays empty. Free blocks form a stack: takeBlock pops the top address and free
 * pushes it back, with freeList_, top_ and inUse_ changed together under mutex_. A block's index
 * is its distance from first_ divided by step_, which is also how free recognises a block start.
 */
#include "framework/task/ace-allocator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "framework/task/assertion-text.h"
#include "framework/text/format.h"
#include "platform/os/clock.h"

namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

OKR_AceAllocator::OKR_AceAllocator(uint32_t numBlocks, uint32_t blockSize, uint32_t headerLength,
                                   ACE_Allocator* delegate)
    : numBlocks_(numBlocks),
      blockSize_(blockSize),
      blockRequestSize_(blockSize + headerLength),
      headerLength_(headerLength),
      delegate_(delegate) {
    print(kvz::format("Setting default allocator blocks=%d of size=%d\n", numBlocks_, blockRequestSize_));
    if (delegate_ == nullptr) {
        print("using default delegate\n");
        delegate_ = ACE_Allocator::instance();
    }
    // The extra alignment unit per block leaves room to shift the first block forward without
    // running past poolEnd_.
    const size_t stride = size_t{blockRequestSize_} + OKR_BLOCK_ALIGNMENT;
    // Dividing instead of multiplying finds an overflow of the pool size before it happens.
    if (numBlocks_ > 0 && stride > std::numeric_limits<size_t>::max() / numBlocks_) {
        throw OKR_AssertionText("ERROR: memory is not allocated");
    }
    const size_t poolSize = size_t{numBlocks_} * stride;
    // malloc(0) may return null, which would look like a failure for a pool of no blocks; hence at
    // least 1 byte.
    pool_ = static_cast<unsigned char*>(std::malloc(poolSize > 0 ? poolSize : 1));
    try {
        if (pool_ == nullptr) throw std::bad_alloc();
        freeList_.resize(numBlocks_);
        inUse_.assign(numBlocks_, false);
    } catch (const std::bad_alloc&) {
        // The destructor does not run when a constructor throws, so the pool is released here.
        std::free(pool_);
        pool_ = nullptr;
        throw OKR_AssertionText("ERROR: memory is not allocated");
    }
    poolEnd_ = pool_ + poolSize;
    // First block: the lowest start whose data part (start + header) is page aligned.
    const uintptr_t base = reinterpret_cast<uintptr_t>(pool_);
    // Rounds up to the next boundary: base 5008 and header 16 give data 8192, so first_ lies 3168
    // bytes into the pool.
    const uintptr_t data =
        (base + headerLength_ + OKR_BLOCK_ALIGNMENT - 1) & ~uintptr_t{OKR_BLOCK_ALIGNMENT - 1};
    first_ = pool_ + (data - headerLength_ - base);
    // Equals block size plus alignment, so a block size that is a multiple of the alignment keeps
    // every data part aligned. Neighbouring blocks stay apart as long as the header is no longer
    // than the alignment.
    step_ = stride - headerLength_;
    for (uint32_t i = 0; i < numBlocks_; ++i) freeList_[i] = first_ + i * step_;
    top_ = static_cast<int32_t>(numBlocks_) - 1;
}

OKR_AceAllocator::~OKR_AceAllocator() {
    std::free(pool_);
}

void* OKR_AceAllocator::takeBlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (top_ < 0) return nullptr;
    unsigned char* block = freeList_[static_cast<size_t>(top_--)];
    inUse_[static_cast<size_t>(block - first_) / step_] = true;
    return block;
}

void* OKR_AceAllocator::malloc(size_t n) {
    // With block size 8192 and header 16, only requests of 8192 to 8208 bytes use the pool;
    // smaller ones would fit but go to the delegate.
    if (n < blockSize_ || n > blockRequestSize_) return delegate_->malloc(n);
    if (void* block = takeBlock()) return block;
    for (int i = 0; i < kWaits; ++i) {
        kvz::clock().sleepFor(std::chrono::milliseconds(kWaitMilliseconds));
        if (void* block = takeBlock()) return block;
    }
    print("No free block found; using delegate\n");
    return delegate_->malloc(n);
}

void* OKR_AceAllocator::calloc(size_t n, char fill) {
    if (n < blockSize_ || n > blockRequestSize_) return delegate_->calloc(n, fill);
    void* p = malloc(n);
    // Reused blocks still hold their former contents, so the fill is needed for pool memory as
    // well.
    if (p != nullptr) std::memset(p, fill, n);
    return p;
}

void* OKR_AceAllocator::calloc(size_t count, size_t size, char fill) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    return calloc(count * size, fill);
}

// Needs no lock, as both bounds stay fixed after construction. True also for padding and the
// inside of a block, so free tests further.
bool OKR_AceAllocator::inPool(const void* p) const {
    const auto* c = static_cast<const unsigned char*>(p);
    return c >= pool_ && c < poolEnd_;
}

void OKR_AceAllocator::free(void* p) {
    if (p == nullptr) return;
    // Block-sized buffers that came from the delegate lie outside the pool, so the address decides
    // here, not the size.
    if (!inPool(p)) {
        delegate_->free(p);
        return;
    }
    auto* block = static_cast<unsigned char*>(p);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lower bound is tested first because a negative distance would become a huge unsigned
        // one.
        const bool isStart = block >= first_ && static_cast<size_t>(block - first_) % step_ == 0 &&
                             static_cast<size_t>(block - first_) / step_ < numBlocks_;
        if (isStart) {
            const size_t i = static_cast<size_t>(block - first_) / step_;
            // The flag lets each block onto the stack once, which keeps top_ below numBlocks_.
            if (inUse_[i]) {
                inUse_[i] = false;
                freeList_[static_cast<size_t>(++top_)] = block;
                return;
            }
        }
    }
    // Pushing it would overrun the free list or hand one buffer out twice.
    print("OKR_AceAllocator::free: address is no block in use; ignored\n");
}

int32_t OKR_AceAllocator::freeBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return top_ + 1;
}

OKR_AceAllocator& OKR_AceAllocator::operator=(const OKR_AceAllocator& other) {
    if (&other != this) {
        throw OKR_IllegalAccessException("operation not supported", "OKR_AceAllocator::operator=");
    }
    return *this;
}
