// A run reading its service's messages (a BACKINT run and a library run alike) against a service
// that stops a message half-way, trickles it a byte every 100 s or sends it whole, at each point
// of the dialogue: the opening (ConfigMessage, BackupMessage), a request in the loop
// (RestoreMessage) and the StopMessage (installed clock, scripted service peer).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "framework/msg/peer-read.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/frame-bytes.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using namespace std::chrono_literals;
using Peer = kvztest::ServicePeer;

enum class Point { Config, Backup, Restore, Stop };
enum class Way { HalfWay, Trickle, Whole };

const char* nameOf(Point p) {
    switch (p) {
        case Point::Config:
            return "the ConfigMessage of the opening";
        case Point::Backup:
            return "the BackupMessage of the opening";
        case Point::Restore:
            return "a RestoreMessage in the loop";
        case Point::Stop:
            return "the StopMessage";
    }
    return "";
}
const char* nameOf(Way w) {
    return w == Way::HalfWay ? "half-way" : w == Way::Trickle ? "trickled" : "whole";
}

std::vector<uint8_t> frameAt(Point p) {
    switch (p) {
        case Point::Config:
            return kvztest::frameBytes(ConfigMessage());
        case Point::Backup:
            return kvztest::frameBytes(BackupMessage());
        case Point::Restore:
            return kvztest::frameBytes(RestoreMessage());
        case Point::Stop:
            return kvztest::frameBytes(StopMessage());
    }
    return {};
}

class HalfWayMessage : public ControlTest {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (const LoggedLine& l : log_.lines()) std::cerr << "  logged: " << l.text << "\n";
        ControlTest::TearDown();
    }
    // The run's connection holds nothing unread: every byte sent has been taken by its reader.
    bool taken() {
        return kvztest::waitUntil([&] {
            int queued = 0;
            return ::ioctl(portal_.load(), FIONREAD, &queued) == 0 && queued == 0;
        });
    }
    // The peer's step that sends `frame` the given way (`sent_` once the part meant to arrive is
    // out); a half-way frame is followed by silence.
    std::vector<Peer::Step> sending(std::vector<uint8_t> frame, Way way) {
        Peer::Step s;
        s.kind = Peer::Step::Kind::Send;
        s.send = [this, frame, way](int fd) {
            if (!kvztest::waitUntil([&] { return portal_.load() >= 0; })) return;
            if (way == Way::Trickle) {
                for (size_t i = 0; i < frame.size(); ++i) {
                    if (i > 0) {
                        if (!taken()) return;
                        clock_.advance(100s);
                    }
                    kvz::os::sendAll(fd, &frame[i], 1);
                }
            } else {
                kvz::os::sendAll(fd, frame.data(), way == Way::HalfWay ? frame.size() / 2 : frame.size());
            }
            sent_ = true;
        };
        if (way == Way::HalfWay) return {s, Peer::hold(kvztest::kHangGuard)};
        return {s};
    }

    std::atomic<int> portal_{-1};
    std::atomic<bool> sent_{false};
};

TEST_F(HalfWayMessage, AMessageThatStopsHalfWayEndsTheRunAfterTenMinutesATrickleNever) {
    for (int32_t kind : {5, 6}) {
        for (Point point : {Point::Config, Point::Backup, Point::Restore, Point::Stop}) {
            for (Way way : {Way::HalfWay, Way::Trickle, Way::Whole}) {
                SCOPED_TRACE(std::string(kind == 5 ? "BACKINT run, " : "library run, ") + nameOf(point) +
                             " " + nameOf(way));
                const bool opening = point == Point::Config || point == Point::Backup;
                std::vector<Peer::Step> steps = sending(frameAt(point), way);
                if (point == Point::Restore && way != Way::HalfWay)
                    steps.push_back(Peer::send(StopMessage()));
                portal_ = -1;
                sent_ = false;
                Peer& peer = startPeer(steps);
                ZOLT_Control& ctrl = kind == 5 ? backint("backup") : library(6);
                portal_ = ctrl.portal.fd();
                if (point == Point::Restore) ctrl.stat_info.type = 2;
                const auto quietFrom = clock_.monotonicNow();
                auto result = std::async(std::launch::async, [&] {
                    if (point == Point::Config) return ctrl.recvConfigMessage();
                    if (point == Point::Backup) return ctrl.recvBackupMessage();
                    return ctrl.run();
                });
                if (way == Way::HalfWay) {
                    EXPECT_TRUE(kvztest::waitUntil([&] { return sent_.load(); }) && taken());
                    clock_.advance(okr_peer::kStallLimit - 1s);
                    EXPECT_TRUE(kvztest::waitUntil([&] {
                        if (result.wait_for(0s) == std::future_status::ready) return true;
                        clock_.advance(1s);
                        return false;
                    }));
                    EXPECT_GE(clock_.monotonicNow() - quietFrom, okr_peer::kStallLimit)
                        << "cut off before ten minutes";
                }
                if (result.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
                    ADD_FAILURE() << "the run still reads";
                    ::shutdown(ctrl.portal.fd(), SHUT_RDWR);
                }
                const int got = result.get();
                if (way != Way::HalfWay) {
                    // Read whole however slowly it came: handled, and the run goes on.
                    EXPECT_EQ(got, 0);
                    EXPECT_EQ(ctrl.geterror(), 0);
                    EXPECT_EQ(log_.count("ZUQ2006E"), 0u);
                } else if (opening) {
                    // As a lost connection in the opening: ZUQ9001E, and the opening fails its caller.
                    EXPECT_EQ(got, -1);
                    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
                    EXPECT_NE(log_.textOf("ZUQ9001E").find("Socket Error while connecting to Kestel."),
                              std::string::npos);
                } else {
                    // As a lost connection in the loop, told as such: the run ends with its error
                    // flag 2.
                    EXPECT_EQ(got, 2);
                    EXPECT_EQ(ctrl.geterror(), 2);
                    EXPECT_TRUE(log_.waitFor("ZUQ2004E"));
                    EXPECT_EQ(log_.count("ZUQ2006E"), 0u);
                }
                ctrl_.reset();
                EXPECT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());
                peer_.reset();
                log_.clear();
                HandlerLog::instance().reset();
            }
        }
    }
}

}  // namespace
}  // namespace ctrltest
