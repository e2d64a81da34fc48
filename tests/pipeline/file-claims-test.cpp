// The process-wide claims on files being written: one holder at a time, a bounded wait for it.
#include "pipeline/file-claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/wait.h"

namespace {

using std::chrono::milliseconds;

TEST(FileClaims, OneHolderAtATimeAndAWaitEndsAtTheReleaseOrTheLimit) {
    File_Claims& claims = File_Claims::instance();
    constexpr dev_t kDevice = 0x7ffe;
    EXPECT_TRUE(claims.tryClaim(kDevice, 1));
    EXPECT_FALSE(claims.tryClaim(kDevice, 1));
    EXPECT_TRUE(claims.tryClaim(kDevice, 2));  // another file
    EXPECT_FALSE(claims.claim(kDevice, 1, milliseconds(20)));
    std::thread holder([&] {
        std::this_thread::sleep_for(milliseconds(30));  // a quiet time: the claim below waits
        claims.release(kDevice, 1);
    });
    EXPECT_TRUE(claims.claim(kDevice, 1, kvztest::kHangGuard));
    holder.join();
    EXPECT_FALSE(claims.tryClaim(kDevice, 1));
    claims.release(kDevice, 1);
    claims.release(kDevice, 2);
    EXPECT_TRUE(claims.claim(kDevice, 1, milliseconds(0)));
    claims.release(kDevice, 1);
}

}  // namespace
