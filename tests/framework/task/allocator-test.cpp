/*
 * Exercises two allocators for message buffers: one that places a block so that the data behind
 * its header starts on a 4096-byte boundary, and a fixed pool that passes other requests to a
 * delegate. The pool serves sizes from the block size up to block plus header. When it is empty it
 * sleeps and looks again, and finally falls back to the delegate. A counting delegate and a clock
 * that does not really wait make those steps observable, and the last test puts the pool in front
 * of the aligned allocator under real message blocks.
 */
#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "framework/task/ace-allocator.h"
#include "framework/task/aligned-ace-allocator.h"
#include "platform/os/clock.h"

namespace {

constexpr uint32_t kBlock = 131072;
constexpr uint32_t kHeader = 20;

// It is the data that must be aligned, not the buffer: with a header of 20 bytes the buffer itself
// starts 4076 bytes into a page.
bool dataAligned(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) + kHeader) % 4096 == 0;
}

// A delegate that counts what reaches it.
class CountingAllocator : public ACE_New_Allocator {
  public:
    void* malloc(size_t n) override {
        ++mallocs;
        return ACE_New_Allocator::malloc(n);
    }
    void* calloc(size_t n, char fill) override {
        ++callocs;
        return ACE_New_Allocator::calloc(n, fill);
    }
    void free(void* p) override {
        ++frees;
        ACE_New_Allocator::free(p);
    }
    int mallocs = 0, callocs = 0, frees = 0;
};

// A clock whose sleeps run a hook instead of waiting.
class HookClock : public kvz::Clock {
  public:
    void sleepFor(std::chrono::milliseconds d) override {
        // Counted before the hook runs, so the hook sees 1 during the first sleep.
        ++sleeps;
        slept += d;
        if (hook) hook(sleeps);
    }
    std::function<void(int)> hook;
    int sleeps = 0;
    std::chrono::milliseconds slept{0};
};

TEST(AlignedAllocator, BlockRequestsAreAlignedBehindTheHeader) {
    OKR_AlignedAceAllocator a(kBlock, kHeader);
    // With 8-byte pointers this is 131072 + 20 + 4096 + 8 = 135196 bytes.
    EXPECT_EQ(a.rawSize(), kBlock + kHeader + 4096 + sizeof(void*));
    for (int i = 0; i < 8; ++i) {
        void* p = a.malloc(kBlock + kHeader);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(dataAligned(p));
        std::memset(p, 0x5A, kBlock + kHeader);  // the whole buffer is ours
        a.free(p);
    }
    void* c = a.calloc(kBlock + kHeader, 'x');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(static_cast<char*>(c)[kBlock + kHeader - 1], 'x');
    a.free(c);
}

TEST(AlignedAllocator, OtherSizesArePlainBuffers) {
    OKR_AlignedAceAllocator a(kBlock, kHeader);
    // The list includes the block size without header and one byte more than block plus header,
    // the near misses of the aligned size. A request for 0 bytes still yields a pointer that can
    // be freed.
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{kBlock}, size_t{kBlock + kHeader + 1}}) {
        void* p = a.malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 1, n);
        a.free(p);
    }
    void* z = a.calloc(4, 8, '\0');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::memcmp(z, std::string(32, '\0').data(), 32), 0);
    a.free(z);
    a.free(nullptr);
}

TEST(AlignedAllocator, NotAssignable) {
    OKR_AlignedAceAllocator a(kBlock, kHeader), b(4096, kHeader);
    // Assigning a different allocator throws, while self-assignment is let through.
    EXPECT_THROW(a = b, OKR_IllegalAccessException);
    EXPECT_NO_THROW(a = a);
}

TEST(AlignedAllocator, MessageBlocksTakeItsBuffersOnceInstalled) {
    OKR_AlignedAceAllocator a(kBlock, kHeader);
    ACE_Allocator* previous = ACE_Allocator::instance(&a);
    ACE_Message_Block* mb = new ACE_Message_Block(kBlock + kHeader);
    // The previous allocator is put back at once, so that later allocations of the process do not
    // land in this local object. The block keeps the allocator it was made with, which must
    // therefore outlive it.
    ACE_Allocator::instance(previous);
    EXPECT_TRUE(dataAligned(mb->base()));
    mb->release();  // freed through the allocator that made it
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        pool = std::make_unique<OKR_AceAllocator>(2, kBlock, kHeader, &delegate);
        constructionOutput = ::testing::internal::GetCapturedStdout();
    }
    // Members are destroyed in reverse order, so the pool goes before the clock and the delegate
    // it uses.
    CountingAllocator delegate;
    HookClock clock;
    kvz::ScopedClock scoped{clock};
    std::unique_ptr<OKR_AceAllocator> pool;
    std::string constructionOutput;
};

TEST_F(PoolTest, HandsOutHighestFirstThenWaitsAndFallsBack) {
    EXPECT_EQ(constructionOutput, "Setting default allocator blocks=2 of size=131092\n");
    void* first = pool->malloc(kBlock + kHeader);
    void* second = pool->malloc(kBlock);  // the block size itself comes from the pool too
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Of a fresh pool the block at the highest address is handed out first.
    EXPECT_GT(first, second);
    EXPECT_TRUE(dataAligned(first));
    EXPECT_TRUE(dataAligned(second));
    EXPECT_TRUE(pool->inPool(first) && pool->inPool(second));
    std::memset(first, 1, kBlock + kHeader);
    std::memset(second, 2, kBlock + kHeader);
    EXPECT_EQ(static_cast<unsigned char*>(first)[0], 1);  // the two buffers do not overlap
    EXPECT_EQ(clock.sleeps, 0);

    ::testing::internal::CaptureStdout();
    void* third = pool->malloc(kBlock + kHeader);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No free block found; using delegate\n");
    // The empty pool is looked at again over ten sleeps, 20 seconds in all, before the delegate is
    // asked.
    EXPECT_EQ(clock.sleeps, 10);
    EXPECT_EQ(clock.slept, std::chrono::milliseconds(20000));
    EXPECT_FALSE(pool->inPool(third));
    // A count of 1 also shows that the pool did not draw its own blocks through the delegate's
    // malloc.
    EXPECT_EQ(delegate.mallocs, 1);

    pool->free(third);
    EXPECT_EQ(delegate.frees, 1);
    pool->free(second);
    EXPECT_EQ(pool->malloc(kBlock + 10), second);  // last released, first handed out
    pool->free(first);
    pool->free(second);
    EXPECT_EQ(pool->freeBlocks(), 2);
}

// One byte below the block size and one above block plus header both miss the pool, and no time is
// spent waiting for a pool block. The fourth free belongs to the buffer from calloc.
TEST_F(PoolTest, OtherSizesGoToTheDelegateAtOnce) {
    for (size_t n : {size_t{1}, size_t{kBlock - 1}, size_t{kBlock + kHeader + 1}}) {
        void* p = pool->malloc(n);
        EXPECT_FALSE(pool->inPool(p));
        pool->free(p);
    }
    void* c = pool->calloc(64, 'q');
    EXPECT_EQ(delegate.callocs, 1);
    pool->free(c);
    EXPECT_EQ(delegate.mallocs, 3);
    EXPECT_EQ(delegate.frees, 4);
    EXPECT_EQ(pool->freeBlocks(), 2);
    EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(PoolTest, CallocFillsAPoolBlock) {
    void* p = pool->calloc(kBlock + kHeader, '\x7f');
    ASSERT_TRUE(pool->inPool(p));
    EXPECT_EQ(static_cast<unsigned char*>(p)[kBlock + kHeader - 1], 0x7f);
    pool->free(p);
}

// The hook gives a block back during the third sleep. The waiting malloc must notice it right
// after that sleep, so it neither sleeps the remaining seven times nor asks the delegate.
TEST_F(PoolTest, ABlockReleasedDuringTheWaitIsTaken) {
    void* a = pool->malloc(kBlock + kHeader);
    void* b = pool->malloc(kBlock + kHeader);
    clock.hook = [&](int n) {
        if (n == 3) pool->free(a);
    };
    EXPECT_EQ(pool->malloc(kBlock + kHeader), a);
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(delegate.mallocs, 0);
    pool->free(a);
    pool->free(b);
}

TEST_F(PoolTest, SecondFreeOfABlockIsRefused) {
    void* a = pool->malloc(kBlock + kHeader);
    pool->free(a);
    ::testing::internal::CaptureStdout();
    pool->free(a);                          // again
    pool->free(static_cast<char*>(a) + 4);  // inside the pool, no block start
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ignored"), std::string::npos);
    EXPECT_EQ(pool->freeBlocks(), 2);
    // Had the second free been accepted, the block would be listed twice and these two calls would
    // return the same address.
    void* x = pool->malloc(kBlock + kHeader);
    void* y = pool->malloc(kBlock + kHeader);
    EXPECT_NE(x, y);
    pool->free(x);
    pool->free(y);
}

TEST(Pool, DefaultDelegateIsTheProcessAllocator) {
    ::testing::internal::CaptureStdout();
    OKR_AceAllocator pool(1, 4096, kHeader);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Setting default allocator blocks=1 of size=4116\nusing default delegate\n");
    // Without a delegate argument the pool takes the allocator installed for the process.
    EXPECT_EQ(pool.delegate(), ACE_Allocator::instance());
    OKR_AceAllocator other(1, 4096, kHeader, &pool);
    EXPECT_THROW(pool = other, OKR_IllegalAccessException);
}

TEST(Pool, InFrontOfTheAlignedAllocatorServesMessageBlocks) {
    OKR_AlignedAceAllocator aligned(kBlock, kHeader);
    ::testing::internal::CaptureStdout();
    OKR_AceAllocator pool(4, kBlock, kHeader, &aligned);
    ::testing::internal::GetCapturedStdout();
    ACE_Allocator* previous = ACE_Allocator::instance(&pool);
    std::set<char*> bases;
    ACE_Message_Block* blocks[4];
    for (auto& mb : blocks) {
        mb = new ACE_Message_Block(kBlock + kHeader);
        bases.insert(mb->base());
        EXPECT_TRUE(pool.inPool(mb->base()));
        EXPECT_TRUE(dataAligned(mb->base()));
    }
    // Restored before the blocks are released: they must find their way back to the pool without
    // it being the installed allocator.
    ACE_Allocator::instance(previous);
    EXPECT_EQ(bases.size(), 4u);
    EXPECT_EQ(pool.freeBlocks(), 0);
    for (auto* mb : blocks) mb->release();
    EXPECT_EQ(pool.freeBlocks(), 4);
}

}  // namespace
