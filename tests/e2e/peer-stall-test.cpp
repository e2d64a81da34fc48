// datamover against the real service through a relay of the test's own that trickles one frame a
// byte at a time, in either direction, or stops one half-way and holds the connection open: a
// trickled dialogue runs to its end, and a job held half-way holds only itself while the service
// serves the next one (real time; the ten-minute bound itself is shown with the installed clock
// in the framework's, the service's, the run's and the password tool's own tests). One service
// and one password run serve the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/stall-relay.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::StallRelay;

class PeerStall : public DatamoverSuite {
  protected:
    static void SetUpTestSuite() {
        DatamoverSuite::SetUpTestSuite();
        fs::create_directories(file("data"));
        file_ = file("data") + "/a";
        std::ofstream(file_) << std::string(5000, 'a');
    }

    // A datamover run with the service's profile, to the service or to a relay's port.
    static ProgramResult run(std::vector<std::string> args, uint16_t port = 0) {
        DatamoverCall call;
        call.port = port;
        return runDatamover(kestel(), std::move(args), call);
    }
    static ProgramResult backup(uint16_t port = 0) {
        return run({"-f", "backup", "-i", list("backup.lst", {file_})}, port);
    }

    static inline std::string file_;
};

TEST_F(PeerStall, ADialogueTrickledEitherWayRunsToItsEnd) {
    const struct {
        const char* name;
        StallRelay::Rule rule;
    } cases[] = {
        {"the service's ConfigMessage trickled",
         {StallRelay::Direction::ToClient, 0, StallRelay::Way::Trickle}},
        {"datamover's answer to it trickled",
         {StallRelay::Direction::ToService, 1, StallRelay::Way::Trickle}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallRelay relay(kestel().port(), c.rule);
        const ProgramResult r = backup(relay.port());
        EXPECT_LE(r.code, 1) << r.out << r.err;  // 1: warnings only (no performance receiver)
        EXPECT_NE(r.out.find("#SAVED "), std::string::npos) << r.out;
        EXPECT_GT(relay.framesPassed(c.rule.direction), c.rule.frame);
    }
}

TEST_F(PeerStall, AJobHeldHalfWayHoldsOnlyItself) {
    StallRelay relay(kestel().port(), {StallRelay::Direction::ToService, 1, StallRelay::Way::HalfWay});
    auto held = std::async(std::launch::async, [&] { return backup(relay.port()); });
    ASSERT_TRUE(kvztest::waitUntil([&] { return relay.holding(); }));
    // The service serves the next job while that one waits half-way through a message.
    const ProgramResult next = backup();
    EXPECT_LE(next.code, 1) << next.out << next.err;
    EXPECT_NE(next.out.find("#SAVED "), std::string::npos) << next.out;
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The held connection ends: the held run fails as on a lost connection.
    relay.close();
    const ProgramResult r = held.get();
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(kestel().running());
}

}  // namespace
}  // namespace e2e
