// okrinfo through the loaded library: the fixed answer while no front end has started a session, an
// inquire run at the real service once one has.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbvendor/lfm-vendor.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "tests/support/okr-host.h"
#include "tests/support/service-peer.h"
#include "tests/support/store-contents.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

// A front end's session start sets a flag that stays for the process: the inquiries run in a child
// of this test program, filtered to them.
constexpr const char* kChildVariable = "KVZ_INFO_INQUIRY_CHILD";

bool inChild() {
    return std::getenv(kChildVariable) != nullptr;
}

std::vector<std::string> answerTexts(char** answer) {
    std::vector<std::string> texts;
    for (char** p = answer; p && *p; ++p) texts.push_back(*p);
    return texts;
}

TEST(LibraryInfo, WithoutAFrontEndTheFixedAnswerComesWithoutAnyRun) {
    if (inChild()) GTEST_SKIP();
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    // No service anywhere: an attempt to reach one would fail, not answer.
    kvztest::ScopedEnv env;
    env.set("KESTEL_PORT", "1");
    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    for (int call = 0; call < 2; ++call) {
        Return err{};
        err.rc = 99;
        std::strcpy(err.desc, "as passed");
        char sid[] = "QX4";
        bkObj objs[] = {{16, sid}, {7, nullptr}, {1, nullptr}};
        char** answer = x.info(&err, "obj", objs);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answerTexts(answer), (std::vector<std::string>{"Vorquay", "Kavzen for SAP / R3"}));
        EXPECT_EQ(answer[2], nullptr);
        EXPECT_EQ(err.rc, 0);
        EXPECT_STREQ(err.desc, "as passed");
        free(answer);
    }
    EXPECT_EQ(kvztest::threadCount(), threads);
    EXPECT_EQ(kvztest::socketCount(), sockets);
}

TEST(LibraryInfo, AfterAFrontEndsSessionStartTheServiceIsAsked) {
    if (inChild()) GTEST_SKIP();
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    kvztest::TempDir dir("blapi-info");
    const kvztest::ProgramResult child = kvztest::runProgram(
        self, {"--gtest_filter=LibraryInfoInquiry.*"}, {std::string(kChildVariable) + "=1"}, dir.path());
    EXPECT_EQ(child.code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

// In the child: the service with three objects whose names the inquiry matches, the log-file front
// end's session start, and okrinfo against the running service, then against none.
TEST(LibraryInfoInquiry, NamesFoundNothingFoundAndServiceDown) {
    if (!inChild())
        GTEST_SKIP() << "runs in the child of LibraryInfo.AfterAFrontEndsSessionStartTheServiceIsAsked";
    kvztest::OkrService service;
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    std::string log = service.kestel().file("okr.log");
    ASSERT_EQ(x.initOn(log), 0);
    Return err{};

    char sid[] = "QX4";
    bkObj objs[] = {{16, sid}, {1, nullptr}};
    // Each object once through the library, stored as "\" + name.
    for (const char* name : {"infoA", "infoB", "infoC"}) {
        const int h = x.open(&err, name, 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW");
        ASSERT_GE(h, 0) << err.rc << " " << err.desc << service.kestel().output();
        ASSERT_EQ(x.write(&err, h, name, 5), 0) << err.desc;
        ASSERT_EQ(x.close(&err, h), 0) << err.rc << " " << err.desc;
    }

    kvztest::ScopedEnv env;
    env.set("QX4_DIAGPATH", service.kestel().folder());
    auto sessionOpen = reinterpret_cast<decltype(&LfmVndSessionOpen)>(
        kvztest::OkrExports::get().symbol("LfmVndSessionOpen"));
    ASSERT_NE(sessionOpen, nullptr);
    int session = 0;
    ASSERT_EQ(sessionOpen("QX4", "QX4", "QX4", nullptr, 0, nullptr, &session), 0);

    struct Row {
        const char* what;
        const char* name;
        bool serviceDown;
        std::vector<std::string> names;
        int32_t rc;
        const char* desc;
    };
    const Row rows[] = {
        {"three objects", "info*", false, {"\\infoA", "\\infoB", "\\infoC"}, 0, "as passed"},
        {"one of them", "infoB", false, {"\\infoB"}, 0, "as passed"},
        {"nothing stored", "nothing*", false, {}, 0, "as passed"},
        {"service down",
         "info*",
         true,
         {},
         7009,
         "BLAPI-00011: Error during send of InitMessage from Kestel ."},
    };
    for (const Row& row : rows) {
        if (row.serviceDown) service.kestel().stop();
        const int threads = kvztest::threadCount();
        const int sockets = kvztest::socketCount();
        Return r{};
        r.rc = 5;
        std::strcpy(r.desc, "as passed");
        char** answer = x.info(&r, row.name, objs);
        ASSERT_NE(answer, nullptr) << row.what;
        std::vector<std::string> names = answerTexts(answer);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.names) << row.what;
        EXPECT_EQ(answer[row.names.size()], nullptr) << row.what;
        EXPECT_EQ(r.rc, row.rc) << row.what;
        EXPECT_STREQ(r.desc, row.desc) << row.what;
        // One block: the texts lie behind the pointers, within what one free releases.
        for (size_t i = 0; i < row.names.size(); ++i)
            EXPECT_GT(static_cast<void*>(answer[i]), static_cast<void*>(answer + row.names.size()))
                << row.what;
        free(answer);
        // The inquiry's run is over: no thread and no connection of it is left.
        EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
            << row.what << ": " << kvztest::threadCount() << " threads, " << kvztest::socketCount()
            << " sockets";
    }
}

// Inquiries whose run ends with its error flag at 2, in a child (the front end's flag stays for
// the process): the answer names nothing and says why; never "during send" once the InitMessage
// went out.
TEST(LibraryInfo, AnInquiryWhoseRunFailsAnswersWithoutNames) {
    if (inChild()) GTEST_SKIP();
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    kvztest::TempDir dir("blapi-info-flag");
    const kvztest::ProgramResult child =
        kvztest::runProgram(self, {"--gtest_filter=LibraryInfoFlagTwo.*"},
                            {std::string(kChildVariable) + "=1"}, dir.path(), "", 200);
    EXPECT_EQ(child.code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 4 tests"), std::string::npos) << child.out << child.err;
}

// The front end's session start, so that okrinfo asks the service.
void startFrontEnd(kvztest::ScopedEnv& env, const std::string& diagnostics) {
    env.set("QX4_DIAGPATH", diagnostics);
    auto sessionOpen = reinterpret_cast<decltype(&LfmVndSessionOpen)>(
        kvztest::OkrExports::get().symbol("LfmVndSessionOpen"));
    ASSERT_NE(sessionOpen, nullptr);
    int session = 0;
    ASSERT_EQ(sessionOpen("QX4", "QX4", "QX4", nullptr, 0, nullptr, &session), 0);
}

// The library on its local log beside the real service, and the front end's session start.
void startLibrary(kvztest::OkrService& service, kvztest::ScopedEnv& env) {
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    std::string log = service.kestel().file("okr.log");
    ASSERT_EQ(x.initOn(log), 0);
    startFrontEnd(env, service.kestel().folder());
}

// The store refuses the query: the library's run sets its flag and the service ends the job.
TEST(LibraryInfoFlagTwo, AFailedQueryOfTheStore) {
    if (!inChild())
        GTEST_SKIP() << "runs in the child of LibraryInfo.AnInquiryWhoseRunFailsAnswersWithoutNames";
    kvztest::OkrService service;
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    kvztest::ScopedEnv env;
    ASSERT_NO_FATAL_FAILURE(startLibrary(service, env));
    // The store's API reads the rules at its first call in this process; the service runs without.
    env.set("VRQ_FAULTS", "vlqBeginQuery:*:2");
    char sid[] = "QX4";
    bkObj objs[] = {{16, sid}, {1, nullptr}};
    Return r{};
    char** answer = x.info(&r, "info*", objs);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer[0], nullptr);
    EXPECT_EQ(r.rc, 7011);
    EXPECT_STREQ(r.desc, "BLAPI-00101: Unable to start control.");
    free(answer);
}

using Peer = kvztest::ServicePeer;

// The configuration a scripted service gives an inquiry: one session, a batch run.
ConfigMessage inquiryConfig() {
    ConfigMessage config;
    config.setMaxSessions(1);
    config.setMultiplexing(1);
    config.setBlocksize(32768);
    config.setBlocksize2(32768);
    config.setReport(5);
    config.setBatch(1);
    return config;
}

LogMessage failureLine(int32_t number) {
    LogMessage line;
    line.setText(u"ZUQ1209E: Object not found or not accessible: '/db/file'.");
    line.setMsgId(number);
    return line;
}

// The texts of an inquiry whose run failed: its flag stood when the loop started, or afterwards.
bool isInquiryFailure(const std::string& desc) {
    return desc == "BLAPI-00016: Error during start of message loop." ||
           desc == "BLAPI-00101: Unable to start control.";
}

// The library, its log and the front end's session start for inquiries at scripted services.
class PeerInquiry {
  public:
    PeerInquiry() {
        std::string log = dir_.path() + "/okr.log";
        EXPECT_EQ(x.initOn(log), 0);
        startFrontEnd(env_, dir_.path());
        env_.set("ZOLT_PROFILE", dir_.path() + "/initQX4.utl");
        env_.set("TMP", dir_.path());
    }
    // okrinfo at the peer: the names it answered, with rc and desc in `r`.
    std::vector<std::string> ask(Peer& peer, Return& r) {
        env_.set("KESTEL_PORT", std::to_string(peer.port()));
        peer.start();
        char sid[] = "QX4";
        bkObj objs[] = {{16, sid}, {1, nullptr}};
        char** answer = x.info(&r, "info*", objs);
        std::vector<std::string> names = answerTexts(answer);
        free(answer);
        return names;
    }

    const kvztest::OkrExports& x = kvztest::OkrExports::get();

  private:
    kvztest::TempDir dir_{"blapi-info-peer"};
    kvztest::ScopedEnv env_;
};

// A service that reports a failed object (150) or a service error (155) before its configuration:
// the run's flag is 2 when its loop starts, or the service's end of the connection ends the run
// afterwards.
TEST(LibraryInfoFlagTwo, TheServiceReportsAFailureBeforeItsConfiguration) {
    if (!inChild())
        GTEST_SKIP() << "runs in the child of LibraryInfo.AnInquiryWhoseRunFailsAnswersWithoutNames";
    PeerInquiry inquiry;
    ASSERT_TRUE(inquiry.x.loaded) << inquiry.x.why;
    for (int32_t number : {150, 155}) {
        Peer peer({Peer::expect(InitMessage::kType), Peer::send(failureLine(number)),
                   Peer::send(inquiryConfig()), Peer::collect()},
                  std::chrono::seconds(5));  // the service hangs up after 5 s of silence
        Return r{};
        EXPECT_TRUE(inquiry.ask(peer, r).empty()) << number;
        peer.finish();
        EXPECT_EQ(r.rc, 7011) << number;
        EXPECT_TRUE(isInquiryFailure(r.desc)) << number << ": " << r.desc;
    }
}

}  // namespace

namespace {

// A service error (155) that the service sends after the configuration and right before its Stop:
// the inquiry fails every time, however late the control task comes to the line. A race: run it
// repeated (--gtest_repeat) as well.
TEST(LibraryInfoFlagTwo, AServiceErrorRightBeforeTheStopIsNeverASuccess) {
    if (!inChild())
        GTEST_SKIP() << "runs in the child of LibraryInfo.AnInquiryWhoseRunFailsAnswersWithoutNames";
    PeerInquiry inquiry;
    ASSERT_TRUE(inquiry.x.loaded) << inquiry.x.why;
    StopMessage stop;
    stop.setCode(0);
    for (int run = 0; run < 10; ++run) {
        Peer peer({Peer::expect(InitMessage::kType), Peer::send(inquiryConfig()),
                   Peer::expect(Config_OK_Message::kType), Peer::send(failureLine(155)), Peer::send(stop),
                   Peer::collect()},
                  std::chrono::seconds(5));  // the service hangs up after 5 s of silence
        Return r{};
        EXPECT_TRUE(inquiry.ask(peer, r).empty()) << run;
        // Handled before the loop started, or after the Stop: a failure either way.
        EXPECT_EQ(r.rc, 7011) << run << ": " << r.desc;
        EXPECT_TRUE(isInquiryFailure(r.desc)) << run << ": " << r.desc;
        peer.finish();
        const std::vector<kvztest::PeerFrame> frames = peer.received();
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [](const kvztest::PeerFrame& f) { return f.type == InfoMessage::kType; }))
            << run << ": the service heard of its error";
        if (::testing::Test::HasFailure()) break;
    }
}

// A service whose job falls silent during an inquiry holds back no other run of the process: a
// backup at the real service opens, writes and closes meanwhile; the inquiry ends with its error
// once the silent service goes away.
TEST(LibraryInfoFlagTwo, ASilentServiceHoldsNoOtherRunOfTheProcessBack) {
    if (!inChild())
        GTEST_SKIP() << "runs in the child of LibraryInfo.AnInquiryWhoseRunFailsAnswersWithoutNames";
    using namespace std::chrono_literals;
    kvztest::OkrService service;
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    kvztest::ScopedEnv env;
    ASSERT_NO_FATAL_FAILURE(startLibrary(service, env));
    const std::string servicePort = std::getenv("KESTEL_PORT");
    Peer silent({Peer::expect(InitMessage::kType), Peer::send(inquiryConfig()),
                 Peer::expect(Config_OK_Message::kType), Peer::hold(120s)});
    env.set("KESTEL_PORT", std::to_string(silent.port()));
    silent.start();
    char sid[] = "QX4";
    bkObj objs[] = {{16, sid}, {1, nullptr}};
    Return inquired{};
    auto inquiry = std::async(std::launch::async, [&] {
        char** answer = x.info(&inquired, "info*", objs);
        std::vector<std::string> names = answerTexts(answer);
        free(answer);
        return names;
    });
    kvztest::waitUntil([&] { return silent.received().size() >= 2; });
    ASSERT_EQ(silent.received().size(), 2u) << ::testing::PrintToString(silent.failures());

    env.set("KESTEL_PORT", servicePort);
    auto backup = std::async(std::launch::async, [&] {
        Return err{};
        const int h = x.open(&err, "beside", 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW");
        if (h < 0) return std::string("open: ") + err.desc;
        if (x.write(&err, h, "beside", 6) != 0) return std::string("write: ") + err.desc;
        if (x.close(&err, h) != 0) return std::string("close: ") + err.desc;
        return std::string("done");
    });
    const bool backedUp = backup.wait_for(60s) == std::future_status::ready;
    const bool stillWaiting = inquiry.wait_for(0s) == std::future_status::timeout;
    silent.release();  // the silent service goes away: a held entry would be let go here
    EXPECT_TRUE(backedUp) << "the backup waited behind the inquiry";
    EXPECT_EQ(backup.get(), "done");
    EXPECT_TRUE(stillWaiting);
    ASSERT_EQ(inquiry.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(inquiry.get().empty());
    EXPECT_EQ(inquired.rc, 7011);
    EXPECT_STREQ(inquired.desc, "BLAPI-00101: Unable to start control.");
}

}  // namespace
