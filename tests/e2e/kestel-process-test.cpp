// The kestel fixture itself: the real service starts on a free port and stops cleanly.
#include "tests/support/kestel-process.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(KestelProcess, StartsOnAFreePortAndStopsOnInterrupt) {
    kvztest::KestelProcess kestel;
    kestel.writeProfile();
    kestel.start();
    EXPECT_TRUE(kestel.running());
    EXPECT_NE(kestel.port(), 0);
    EXPECT_NO_THROW(kvz::os::Socket::connect("127.0.0.1", kestel.port()));
    EXPECT_EQ(kestel.stop(), 0) << kestel.output();
    EXPECT_NE(kestel.output().find("Stopping Kestel Service."), std::string::npos) << kestel.output();
}

}  // namespace
}  // namespace e2e
