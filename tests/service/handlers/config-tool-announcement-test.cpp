// The host announcement to the configuration tool, the InitOk reply and the info forwarding.
#include "service/handlers/config-tool-announcement.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/service-state.h"
#include "service/core/tools-host-thread.h"
#include "tests/service/handlers/config-tool-fixture.h"
#include "tests/support/fast-clock.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/tool-peer.h"

namespace {

using namespace kestel;

// The time zone given for one scope; the former one comes back at its end.
class ScopedZone {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may not outlive
    // a change of the environment. The tzset call makes the C library take up the new zone at
    // once.
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string old_;
    // Tells an unset TZ from an empty one. The destructor removes the variable in the first case,
    // since an empty TZ is a setting of its own.
    bool had_ = false;
};

TEST(HostAnnouncement, IdentifiersOfBothDatabaseSystems) {
    struct Value {
        std::string key, name, data;
    };
    struct Case {
        std::vector<Value> values;
        std::u16string sidList, dbType;
    };
    // With one system present, each identifier is followed by a comma and the system goes into the
    // type field. With both, the type field stays empty and each identifier carries its own
    // system, as in "C11:oracle,QX1:qx4,". With none, the list is the word no_Sid.
    const std::vector<Case> cases = {
        {{}, u"no_Sid", u""},
        {{{"SOFTWARE\\SAP\\C11", "Oracle_SID", "C11"}, {"SOFTWARE\\SAP\\PRD\\Oracle", "Oracle_SID", "PRD"}},
         u"C11,PRD,",
         u"oracle"},
        {{{"SOFTWARE\\SAP\\Q", "QX4DBDFT", "QX1"}}, u"QX1,", u"qx4"},
        {{{"SOFTWARE\\SAP\\C11", "Oracle_SID", "C11"}, {"SOFTWARE\\SAP\\Q", "QX4DBDFT", "QX1"}},
         u"C11:oracle,QX1:qx4,",
         u""},
        // A value name in other case, and one outside the key, are not taken.
        {{{"SOFTWARE\\SAP\\C11", "oracle_sid", "C11"}, {"SOFTWARE\\Other", "Oracle_SID", "X"}},
         u"no_Sid",
         u""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        kvz::os::RegistryData registry;
        for (const auto& v : cases[i].values)
            registry.setValue(v.key, v.name, kvz::os::RegistryValue::string(v.data));
        Cfg_Init_Message m;
        fillHostAnnouncement(m, registry);
        EXPECT_EQ(m.getSidList(), cases[i].sidList) << i;
        EXPECT_EQ(m.getDbType(), cases[i].dbType) << i;
    }
}

TEST(HostAnnouncement, HostSystemVersionAndTimeZone) {
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays even if the name is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const std::string release = names.release;
    // Finds the end of the second number of the release. For "5.15.0-91-generic" the search starts
    // at index 2 and stops at the dot at index 4, which leaves "5.15". If nothing follows the
    // digits, npos makes substr keep the whole text.
    const size_t second = release.find_first_not_of("0123456789", release.find('.') + 1);
    const std::string osVer = release.substr(0, second);

    struct Case {
        const char* zone;
        int32_t offset;
    };
    // POSIX zone strings count west of Greenwich as positive, so "UTC-1" is one hour ahead and
    // "EST5" five behind. The announcement carries whole hours: 5:30 ahead becomes 5.
    for (const Case& c : {Case{"UTC-1", 1}, Case{"EST5", -5}, Case{"IST-5:30", 5}, Case{"UTC", 0}}) {
        ScopedZone zone(c.zone);
        Cfg_Init_Message m;
        fillHostAnnouncement(m, kvz::os::RegistryData());
        EXPECT_EQ(m.getGMToffset(), c.offset) << c.zone;
        EXPECT_EQ(m.getHostName(), kvz::widen(host));
        EXPECT_EQ(m.getOsName(), u"Linux");
        EXPECT_EQ(m.getOsVer(), kvz::widen(osVer));
        EXPECT_EQ(m.getVersion(), u"3.2.0.6");
    }
}

// A virtual clock whose every sleep moves the time on by at least `least`.
class StretchedClock : public kvz::FastClock {
  public:
    explicit StretchedClock(std::chrono::milliseconds least) : least_(least) {}
    void sleepFor(std::chrono::milliseconds duration) override {
        kvz::FastClock::sleepFor(duration);
        // Adds what the requested sleep lacks. With a least step of 100 ms, a sleep of 10 ms is
        // followed by an advance of 90 ms, while one of 200 ms gets nothing extra.
        if (duration < least_) advance(least_ - duration);
    }

  private:
    const std::chrono::milliseconds least_;
};

// The tools-host thread with the program's announcement, against the scripted tool.
class AnnouncementThreadTest : public ConfigToolTest {
  protected:
    void SetUp() override {
        ConfigToolTest::SetUp();
        installConfigToolAnnouncement();
        // The interval belongs to state shared by the whole process, so TearDown puts it back for
        // the tests that follow.
        oldInterval_ = serviceState().aliveInterval;
    }
    void TearDown() override {
        serviceState().aliveInterval = oldInterval_;
        // The installed factory would outlive this fixture too, so it is cleared here.
        toolsAnnouncementFactory() = nullptr;
        ConfigToolTest::TearDown();
    }
    // Feeds an InitOk through the handler, which must accept it with 0 and send no reply.
    void initOk(int32_t port, int32_t interval) {
        Cfg_InitOk_Message reply;
        reply.setPerfMonPort(port);
        reply.setAliveInterval(interval);
        EXPECT_EQ(handle(reply), 0);
        EXPECT_TRUE(nothingSent());
    }
    int32_t oldInterval_ = 0;
};

TEST_F(AnnouncementThreadTest, AnnouncesHostAndPortAtTheClampedInterval) {
    struct Case {
        int32_t given, used;
    };
    // The interval is held between 10 and 86400 seconds, so 0 is raised to the lower bound and
    // 100000 is cut to the upper one.
    for (const Case& c : {Case{0, 10}, Case{100000, 86400}}) {
        initOk(0, c.given);
        ASSERT_EQ(serviceState().aliveInterval.load(), c.used);
        // A pause of a day takes a hundred sleeps, not hundreds of thousands.
        const std::chrono::milliseconds jump(c.used * 10);
        // The step is a hundredth of the interval: 100 ms for 10 seconds, 864 seconds for a day.
        StretchedClock clock(jump);
        kvz::ScopedClock installed(clock);
        kvztest::ToolPeer tool;
        // Held in an optional so that the thread can be ended inside the test, before the
        // announcements are counted, while the clock and the tool it uses still exist.
        std::optional<ToolsHostThread> thread;
        // Taken before the thread starts, so that the first pause is counted in full.
        const auto start = clock.monotonicNow();
        thread.emplace(serviceState(), 4567, "127.0.0.1", tool.toolsPort(), toolsAnnouncementFactory());
        ASSERT_TRUE(tool.waitAnnouncements(2));
        const auto frames = tool.announcements();
        EXPECT_EQ(frames[0].type, Cfg_Init_Message::kType);
        const auto m = frames[0].as<Cfg_Init_Message>();
        EXPECT_EQ(m.getServicePort(), 4567);
        EXPECT_EQ(m.getOsName(), u"Linux");
        EXPECT_FALSE(m.getHostName().empty());
        thread.reset();
        ASSERT_TRUE(tool.waitAllEnded());
        const int64_t sent = static_cast<int64_t>(tool.announcements().size());
        // Every announcement, the first too, follows one whole interval; the last may be cut short.
        // A pause may overrun by one sleep.
        const int64_t passed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
        // With an interval of 10 seconds and two announcements sent, the time passed must lie
        // between 20000 ms and 3 * (10000 + 100) = 30300 ms.
        EXPECT_GE(passed, sent * c.used * 1000) << c.given;
        EXPECT_LE(passed, (sent + 1) * (c.used * 1000 + jump.count())) << c.given;
    }
}

TEST_F(AnnouncementThreadTest, InitOkTakesPortsInRangeOnly) {
    struct Case {
        int32_t port, interval;
        int32_t monitorPort, aliveInterval;
    };
    // The rows build on each other: a port outside 0 to 65535 leaves the former one in place, so
    // rows two and three still expect the 5000 of row one. The interval of the same message is
    // taken all the same, clamped.
    const std::vector<Case> cases = {{5000, 60, 5000, 60},
                                     {65536, 20, 5000, 20},
                                     {-1, 86401, 5000, 86400},
                                     {0, 9, 0, 10},
                                     {65535, 10, 65535, 10}};
    for (const Case& c : cases) {
        initOk(c.port, c.interval);
        EXPECT_EQ(serviceState().monitorPort(), c.monitorPort) << c.port;
        EXPECT_EQ(serviceState().aliveInterval.load(), c.aliveInterval) << c.interval;
    }
    serviceState().setMonitorPort(0);
}

class InfoTest : public ConfigToolTest {
  protected:
    void SetUp() override {
        ConfigToolTest::SetUp();
        oldHost_ = serviceState().toolsHost;
        serviceState().toolsHost = "127.0.0.1";
    }
    void TearDown() override {
        serviceState().toolsHost = oldHost_;
        serviceState().setMonitorPort(0);
        ConfigToolTest::TearDown();
    }
    // Sends the info message; afterwards the next request must be answered.
    void info(const std::u16string& text1, int32_t number) {
        SendInfo_Message m;
        m.setText1(text1);
        m.setText2(u"B");
        m.setText3(u"C");
        m.setNumber(number);
        EXPECT_EQ(handle(m), 0);
        EXPECT_TRUE(nothingSent());
        // A second request on the same connection shows that the handler goes on serving after the
        // info, even when the forwarding failed.
        Cfg_ExistsFile_Message next;
        next.setPath(wide(root_));
        EXPECT_TRUE(ask<Cfg_ExistsFileResult_Message>(next).getExists());
    }
    std::string oldHost_;
};

TEST_F(InfoTest, RecordGoesToTheMonitorPortOnItsOwnConnection) {
    kvztest::NorvistaRecorder norvista;
    serviceState().setMonitorPort(norvista.port());
    // U+0141 is sent as its low byte 0x41, which is the letter A.
    info(u"msg\u0141", -3);
    ASSERT_TRUE(norvista.waitClosed(0));
    EXPECT_EQ(norvista.received(0), "msg\n1.2\nmsgA\nB\nC\n-3\n\n");  // low 8 bits of each character
    info(u"A", 7);
    // The second record arrives under connection index 1, so the first connection was not used
    // again.
    ASSERT_TRUE(norvista.waitClosed(1));
    EXPECT_EQ(norvista.received(1), "msg\n1.2\nA\nB\nC\n7\n\n");
}

TEST_F(InfoTest, NothingIsSentWithoutPortOrListener) {
    kvztest::NorvistaRecorder norvista;
    serviceState().setMonitorPort(0);  // no InitOk yet, or one with the port 0
    info(u"A", 1);
    uint16_t closed = 0;
    {
        // Port 0 lets the system choose a free port. The socket closes at the end of the block,
        // which leaves a port number without a listener.
        auto probe = kvz::os::Socket::listen("127.0.0.1", 0);
        closed = probe.localAddress().port();
    }
    serviceState().setMonitorPort(closed);  // nothing listens there
    info(u"A", 2);
    // The recorder listens throughout but its port is never set, so a connection here would mean
    // that an unset or former port was used.
    EXPECT_EQ(norvista.connections(), 0u);
}

}  // namespace
