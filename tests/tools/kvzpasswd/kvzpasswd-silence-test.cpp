// kvzpasswd in this process (installed fake clock) against a scripted service that falls silent,
// or stops a message half-way, at each point of the dialogue: the tool ends with exit 2 once ten
// minutes have passed without a byte, never before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "tools/kvzpasswd/password-tool.h"

namespace {

using namespace std::chrono_literals;
using kvztest::ServicePeer;

// The first half of a message's frame as the service would send it.
std::vector<uint8_t> halfFrame(OKR_MessageBlock&& message) {
    std::vector<uint8_t> bytes = kvztest::frameBytes(message);
    bytes.resize(bytes.size() / 2);
    return bytes;
}

PasswordMessage passwordRequest() {
    PasswordMessage m;
    m.setServer(u"SRV1");
    m.setNode(u"NODE1");
    return m;
}

// Sets a variable of this process for its lifetime; the value before comes back after.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> before_;
};

TEST(KvzpasswdSilence, ASilentOrHalfWayServiceEndsTheToolAfterTenMinutes) {
    TempStore store;
    // The tool reads piped passwords from its standard input: here an empty one.
    const int savedInput = ::dup(STDIN_FILENO);
    const int empty = ::open("/dev/null", O_RDONLY);
    ::dup2(empty, STDIN_FILENO);
    ::close(empty);
    kvz::FastClock clock;
    kvz::ScopedClock scoped(clock);
    const std::vector<ServicePeer::Step> opening = {ServicePeer::expect(InitMessage::kType)};
    const std::vector<ServicePeer::Step> afterConfig = {ServicePeer::expect(InitMessage::kType),
                                                        ServicePeer::send(ConfigMessage()),
                                                        ServicePeer::expect(Config_OK_Message::kType)};
    std::vector<ServicePeer::Step> afterPassword = afterConfig;
    afterPassword.push_back(ServicePeer::send(passwordRequest()));
    afterPassword.push_back(ServicePeer::expect(Password_OK_Message::kType));
    const struct {
        const char* name;
        std::vector<ServicePeer::Step> before;
        std::vector<uint8_t> half;  // empty: silent
    } cases[] = {
        {"silent in the opening", opening, {}},
        {"the ConfigMessage half-way", opening, halfFrame(ConfigMessage())},
        {"silent after Config_OK", afterConfig, {}},
        {"a PasswordMessage half-way", afterConfig, halfFrame(passwordRequest())},
        {"silent before the Stop", afterPassword, {}},
        {"the StopMessage half-way", afterPassword, halfFrame(StopMessage())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServicePeer::Step> steps = c.before;
        if (!c.half.empty()) steps.push_back(ServicePeer::raw(c.half));
        steps.push_back(ServicePeer::hold(kvztest::kHangGuard));
        ServicePeer peer(steps);
        peer.start();
        const ScopedVariable port("KESTEL_PORT", std::to_string(peer.port()));
        const ScopedVariable config("VLQI_CONFIG", store.option_file());
        const ScopedVariable catalog("ZUQ_CATALOG", "/nonexistent");
        std::atomic<int> exitCode{-1};
        {
            kvztest::JoiningThread tool([&] {
                std::vector<std::string> args = {"kvzpasswd", "-p", "/etc/initSID.utl", "-s",
                                                 "SRV1:Pa55-word"};
                std::vector<char*> argv;
                for (auto& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                exitCode = kvzpasswd::runPasswordTool(static_cast<int>(args.size()), argv.data());
            });
            const auto expected =
                static_cast<size_t>(std::count_if(c.before.begin(), c.before.end(), [](const auto& s) {
                    return s.kind == ServicePeer::Step::Kind::Expect;
                }));
            EXPECT_TRUE(kvztest::waitUntil([&] { return peer.received().size() >= expected; }));
            const auto quietFrom = clock.monotonicNow();
            clock.advance(okr_peer::kStallLimit - 1s);
            EXPECT_TRUE(kvztest::waitUntil([&] {
                if (exitCode.load() >= 0) return true;
                clock.advance(1s);
                return false;
            }));
            EXPECT_GE(clock.monotonicNow() - quietFrom, okr_peer::kStallLimit)
                << "cut off before ten minutes";
        }
        EXPECT_EQ(exitCode.load(), 2);
        EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());
    }
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
}

}  // namespace
