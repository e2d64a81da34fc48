// Through the loaded library: a service job that falls silent right after the library's
// Backup_OK or Inquire_OK holds only its own run. A backup of the same process at the real kestel
// goes on meanwhile; the silent run fails once its service goes away, and what it stored stays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blapi/okr.h"
#include "framework/msg/reply-messages.h"
#include "tests/support/okr-host.h"
#include "tests/support/service-peer.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Peer = kvztest::ServicePeer;

struct Outcome {
    int result = 0;
    int32_t rc = 0;
    std::string desc;
};

class SilentService : public kvztest::OkrServiceSuite<> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        service_->writeProfile();
        ASSERT_EQ(x_.initOn(log_), 0);
        servicePort_ = std::getenv("KESTEL_PORT");
    }

    int open(Return& err, const char* name, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, name, mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }
    // A whole backup of `text` under `name`: "done" or what failed.
    std::string backup(const char* name, const std::string& text) {
        Return err{};
        const int h = open(err, name, 2);
        if (h < 0) return std::string("open: ") + err.desc;
        if (x_.write(&err, h, text.data(), static_cast<int>(text.size())) != 0)
            return std::string("write: ") + err.desc;
        if (x_.close(&err, h) != 0) return std::string("close: ") + err.desc;
        return "done";
    }
    // The whole object through the real service.
    std::string restore(const char* name) {
        Return err{};
        const int h = open(err, name, 1);
        if (h < 0) return std::string("open: ") + err.desc;
        std::string back;
        char buffer[4096];
        int got = 0;
        while (x_.read(&err, h, buffer, sizeof buffer, &got) == 0) back.append(buffer, got);
        back.append(buffer, got);
        if (err.rc != 7061) back = std::string("read: ") + err.desc;
        x_.close(&err, h);
        return back;
    }
    // A relay to the real service whose job falls silent once the library has sent `type`; the
    // library's next runs go to the real service itself.
    std::unique_ptr<Peer> silentAfter(int32_t type) {
        auto peer = std::make_unique<Peer>(std::vector<Peer::Step>{Peer::relay(
            static_cast<uint16_t>(std::stoi(servicePort_)), type, std::chrono::milliseconds(120s))});
        env_.set("KESTEL_PORT", std::to_string(peer->port()));
        peer->start();
        return peer;
    }
    static bool sent(const Peer& peer, int32_t type) {
        return kvztest::waitUntil([&] {
            const std::vector<kvztest::PeerFrame> frames = peer.received();
            return std::any_of(frames.begin(), frames.end(),
                               [type](const kvztest::PeerFrame& f) { return f.type == type; });
        });
    }
    // While the silent run waits: a backup at the real service opens, writes and closes.
    void besideBackupGoesOn(const char* name) {
        env_.set("KESTEL_PORT", servicePort_);
        auto beside = std::async(std::launch::async, [this, name] { return backup(name, name); });
        ASSERT_EQ(beside.wait_for(60s), std::future_status::ready)
            << "the backup waited behind the silent run";
        EXPECT_EQ(beside.get(), "done");
        EXPECT_EQ(restore(name), name);
    }

    // Releases a silent peer on every way out of a case, so that a call still waiting for it ends
    // and its future's destructor returns.
    struct Releases {
        explicit Releases(Peer& p) : peer(p) {}
        ~Releases() { peer.release(); }
        Peer& peer;
    };

    const kvztest::OkrExports& x_ = kvztest::OkrExports::get();
    kvztest::ScopedEnv env_;
    std::string servicePort_;
    char sid_[4] = "QX4";
};

TEST_F(SilentService, AfterBackupOkTheCloseWaitsOnlyForItsOwnServiceAndTheObjectStays) {
    std::unique_ptr<Peer> silent = silentAfter(Backup_OK_Message::kType);
    auto quiet = std::async(std::launch::async, [this] {
        Outcome o;
        Return err{};
        const int h = open(err, "quietB", 2);
        if (h < 0) return Outcome{h, err.rc, err.desc};
        if (x_.write(&err, h, "stored before the silence", 25) != 0) return Outcome{-1, err.rc, err.desc};
        o.result = x_.close(&err, h);
        o.rc = err.rc;
        o.desc = err.desc;
        return o;
    });
    const Releases releases(*silent);  // before the future waits in its destructor
    ASSERT_TRUE(sent(*silent, Backup_OK_Message::kType)) << ::testing::PrintToString(silent->failures());
    ASSERT_NO_FATAL_FAILURE(besideBackupGoesOn("besideB"));
    EXPECT_EQ(quiet.wait_for(0s), std::future_status::timeout) << "the close did not wait for the Stop";
    silent->release();  // the silent service goes away
    ASSERT_EQ(quiet.wait_for(60s), std::future_status::ready);
    const Outcome o = quiet.get();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.rc, 7023) << o.desc;
    EXPECT_EQ(o.desc, "BLAPI-00404: Error during close of session.");
    EXPECT_TRUE(silent->finish()) << ::testing::PrintToString(silent->failures());
    EXPECT_EQ(restore("quietB"), "stored before the silence");
}

TEST_F(SilentService, AfterInquireOkTheRestoreWaitsOnlyForItsOwnServiceAndFails) {
    ASSERT_EQ(backup("quietR", "to be restored"), "done");
    std::unique_ptr<Peer> silent = silentAfter(Inquire_OK_Message::kType);
    // The restore's open waits for its stream to begin, which the silent service never asks for.
    auto opening = std::async(std::launch::async, [this] {
        Return err{};
        const int h = open(err, "quietR", 1);
        if (h >= 0) x_.close(&err, h);
        return Outcome{h, err.rc, err.desc};
    });
    const Releases releases(*silent);  // before the future waits in its destructor
    ASSERT_TRUE(sent(*silent, Inquire_OK_Message::kType)) << ::testing::PrintToString(silent->failures());
    ASSERT_NO_FATAL_FAILURE(besideBackupGoesOn("besideR"));
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout)
        << "the restore did not wait for its request";
    silent->release();
    ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
    const Outcome o = opening.get();
    EXPECT_LT(o.result, 0);
    EXPECT_EQ(o.rc, 7011) << o.desc;
    EXPECT_TRUE(silent->finish()) << ::testing::PrintToString(silent->failures());
    EXPECT_EQ(restore("quietR"), "to be restored");
}

}  // namespace
