// kvzpasswd in this process (installed fake clock) against a scripted service that falls silent,
// or stops a message half-way, at each point of the dialogue: the tool ends with exit 2 once ten
// minutes have passed without a byte, never before, and says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/msg/peer-read.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "tests/storage/wrapper/temp-store.h"
#include "tests/support/fast-clock.h"
#include "tests/support/frame-bytes.h"
#include "tests/support/service-peer.h"
#include "tests/support/wait.h"
#include "tool-in-process.h"
#include "tools/kvzpasswd/password-tool.h"

namespace {

using namespace std::chrono_literals;
using kvztest::ServicePeer;

// The first half of a message's frame as the service would send it.
std::vector<uint8_t> halfFrame(OKR_MessageBlock&& message) {
    // Serialises the whole message and keeps the first n/2 of its n bytes, rounded down. The tool
    // gets the start of a message whose rest never comes, which it has to report differently from
    // plain silence.
    std::vector<uint8_t> bytes = kvztest::frameBytes(message);
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// SRV1 has to match the server in the tool's -s argument, otherwise the tool has no password for
// this request. Both names also appear in the hand-over texts of the table below.
PasswordMessage passwordRequest() {
    PasswordMessage m;
    m.setServer(u"SRV1");
    m.setNode(u"NODE1");
    return m;
}

TEST(KvzpasswdSilence, ASilentOrHalfWayServiceEndsTheToolAfterTenMinutes) {
    TempStore store;
    kvz::FastClock clock;
    // Installed before any tool thread starts, so the tool's waits are measured on this clock and
    // ten minutes pass without being waited for in real time.
    kvz::ScopedClock scoped(clock);
    // The three openings are growing prefixes of one dialogue. A row picks the prefix after which
    // the service stops, so a new point of silence needs only another prefix.
    const std::vector<ServicePeer::Step> opening = {ServicePeer::expect(InitMessage::kType)};
    const std::vector<ServicePeer::Step> afterConfig = {ServicePeer::expect(InitMessage::kType),
                                                        ServicePeer::send(ConfigMessage()),
                                                        ServicePeer::expect(Config_OK_Message::kType)};
    // Works on a copy, since two rows use afterConfig as it stands.
    std::vector<ServicePeer::Step> afterPassword = afterConfig;
    afterPassword.push_back(ServicePeer::send(passwordRequest()));
    afterPassword.push_back(ServicePeer::expect(Password_OK_Message::kType));
    const char* silent =
        "2021E: Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds.";
    const char* lost = "2004E: Connection to KesTEL lost.";
    // The reason follows from half: rows without bytes expect the 2021E text, rows with a cut
    // frame the 2004E text. The hand-over text depends on the prefix, so only the afterPassword
    // rows have one: 0067E before any byte of the Stop, 0068E once it has begun.
    const struct {
        const char* name;
        std::vector<ServicePeer::Step> before;
        std::vector<uint8_t> half;  // empty: silent
        const char* reason;
        const char* handOver;  // what the tool says of a verified password; none when null
    } cases[] = {
        {"silent in the opening", opening, {}, silent, nullptr},
        {"the ConfigMessage half-way", opening, halfFrame(ConfigMessage()), lost, nullptr},
        {"silent after Config_OK", afterConfig, {}, silent, nullptr},
        {"a PasswordMessage half-way", afterConfig, halfFrame(passwordRequest()), lost, nullptr},
        {"silent before the Stop",
         afterPassword,
         {},
         silent,
         "0067E: The password for node NODE1 on server SRV1 was verified but could not be handed over"},
        // The service had taken the password and begun its Stop: only the end is unconfirmed.
        {"the StopMessage half-way", afterPassword, halfFrame(StopMessage()), lost,
         "0068E: The password for node NODE1 on server SRV1 was verified and handed over to KesTEL, but "
         "KesTEL did not "
         "confirm the end of the dialogue."},
    };
    // One descriptor serves every row and is closed after the loop. The password comes with -s, so
    // no row depends on what the input holds.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServicePeer::Step> steps = c.before;
        if (!c.half.empty()) steps.push_back(ServicePeer::raw(c.half));
        // Marks the start of the silence: everything the service says has been sent.
        std::atomic<bool> quiet{false};
        // A Send step whose function writes nothing: it only sets the flag once the play has got
        // past the sends before it. The flag is atomic because the play runs beside the waiting
        // test.
        ServicePeer::Step mark;
        mark.kind = ServicePeer::Step::Kind::Send;
        mark.send = [&quiet](int) { quiet = true; };
        steps.push_back(mark);
        // Keeps the connection open. If the play ended here, the tool would see the connection
        // close and the row would no longer test silence.
        steps.push_back(ServicePeer::hold(kvztest::kHangGuard));
        ServicePeer peer(steps);
        peer.start();
        // The tool runs in this process and reads this process's environment, so the variables are
        // set before its thread starts and last until the row ends.
        const kvzpasswdtest::ScopedVariable port("KESTEL_PORT", std::to_string(peer.port()));
        const kvzpasswdtest::ScopedVariable config("VLQI_CONFIG", store.option_file());
        const kvzpasswdtest::ScopedVariable catalog("ZUQ_CATALOG", "/nonexistent");
        kvzpasswdtest::OutputCapture capture;
        int exitCode = -1;
        {
            kvzpasswd::ToolInput io;
            io.input = devNull;
            kvzpasswdtest::ToolThread tool({"-p", "/etc/initSID.utl", "-s", "SRV1:Pa55-word"}, io);
            EXPECT_TRUE(kvztest::waitUntil([&] { return quiet.load(); }));
            const auto quietFrom = clock.monotonicNow();
            // The jump stops one second short of the limit, then every poll that finds the tool
            // still running adds one second. With a limit of 600 s the clock goes to 599, 600 and
            // so on, so a tool that gives up at 599 is caught by the check below, and one that
            // began counting a little late still gets there.
            clock.advance(okr_peer::kStallLimit - 1s);
            EXPECT_TRUE(kvztest::waitUntil([&] {
                if (tool.done()) return true;
                clock.advance(1s);
                return false;
            }));
            EXPECT_GE(clock.monotonicNow() - quietFrom, okr_peer::kStallLimit)
                << "cut off before ten minutes";
            exitCode = tool.exit();
        }
        // Read only after the block above has ended the tool's thread, so the text is complete.
        const std::string out = capture.finish();
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        if (c.handOver) {
            EXPECT_NE(out.find(c.handOver), std::string::npos) << out;
        } else {
            // No password was verified in these rows, so neither hand-over message may appear.
            EXPECT_EQ(out.find("0067E"), std::string::npos) << out;
            EXPECT_EQ(out.find("0068E"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
        EXPECT_EQ(exitCode, 2);
        EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    }
    ::close(devNull);
}

}  // namespace
