// The entries of library runs against a scripted service peer: what is sent, the failures of the
// opening, the inquiry's wait and its temporary list, and a restore's open and close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/control/ctrl-task.h"
#include "engine/control/engine-entries.h"
#include "framework/msg/reply-messages.h"
#include "framework/task/counted-ptr.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using Peer = kvztest::ServicePeer;

// The run most recently reported by the library entry. observe() stores it; the configuration
// handler and the tests read it, because the entry itself returns only a task. It is atomic
// because a test may open runs from threads of its own.
std::atomic<ZOLT_Control*> currentRun{nullptr};

// The configuration the service gives a library run: one session of one stream.
class OneSessionConfig : public OKR_MessageHandler {
  public:
    using OKR_MessageHandler::OKR_MessageHandler;
    // The message is ignored, so the tests can send a default ConfigMessage: the numbers are
    // written straight into the run the observer reported. With no run reported nothing is
    // written, and 0 is still returned.
    int32_t handleMessage(OKR_MessageBlock&) override {
        if (ZOLT_Control* ctrl = currentRun.load()) {
            ctrl->stat_info.maxSessions = 1;
            ctrl->stat_info.multiplexing = 1;
        }
        return 0;
    }
};

// Gives each handler class the plain function of a message type that a row of the table below
// takes.
template <class H>
std::unique_ptr<OKR_MessageHandler> make(int32_t type) {
    return std::make_unique<H>(type);
}

// Only type 101 changes the run. The recording handlers make arrivals visible through HandlerLog,
// which the silence tests poll to learn that a message has been handled.
const ZOLT_RequestHandlerRow kRows[] = {
    {111, "StopMessageHandler", makeRecordingHandler},
    {101, "ConfigMessageHandler", make<OneSessionConfig>},
    {113, "ErrorPMessageHandler", makeRecordingHandler},
    {117, "LogMessageHandler", makeRecordingHandler},
    {107, "InquireMessageHandler", makeRecordingHandler},
};

void observe(ZOLT_Control& ctrl) {
    currentRun.store(&ctrl);
}

class LibraryEntry : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // The setup is reached by reference and shared by the whole process, so a copy is kept and
        // written back in TearDown; otherwise later tests would run with this fixture's
        // environment and table.
        previousSetup_ = zolt_entrySetup();
        zolt_entrySetup().env = &env_;
        // A span does not copy the rows. kRows has static storage and so outlives every run that
        // uses this setup.
        zolt_entrySetup().handlers = std::span<const ZOLT_RequestHandlerRow>(kRows);
        zolt_setRunObserver(observe);
        env_.set("ZOLT_PROFILE", "/etc/kvz/initQX4.utl");
        env_.set("TMP", tmp_.path());
    }
    void TearDown() override {
        // The result is dropped: an inquiry left over by one test must not reach the next, where
        // the same call is expected to come back empty.
        zolt_takeInquiry();
        // The observer goes first, then the pointer; in the other order a run opening in between
        // could store itself again.
        zolt_setRunObserver(nullptr);
        currentRun.store(nullptr);
        zolt_entrySetup() = previousSetup_;
        ControlTest::TearDown();
    }

    // A peer that must see no connection: it gives up after a quiet time.
    Peer& quietPeer() {
        // Each call replaces the peer, and with it the port, so KESTEL_PORT has to be set again
        // before the entry is called.
        peer_ = std::make_unique<Peer>(std::vector<Peer::Step>{}, std::chrono::milliseconds(300));
        env_.set("KESTEL_PORT", std::to_string(peer_->port()));
        peer_->start();
        return *peer_;
    }

    // Opens with mode 3, the inquiry: no buffer size and no read task. The three "0" strings are
    // what the service later sees as caller, backup and request.
    ZOLT_CTRL_Task* inquire(const char* name, const ZOLT_ObjectEntry* entries = nullptr) {
        return zolt_initBLAPI(name, "/tmp/log", 3, 0, nullptr, entries, "0", "0", "0", table_);
    }

    // Decodes the first frame the peer received. With no frame the test is marked failed and an
    // empty message is returned, so that front() is not called on an empty vector.
    InitMessage sentInit() {
        const std::vector<kvztest::PeerFrame> frames = peer_->received();
        EXPECT_FALSE(frames.empty());
        return frames.empty() ? InitMessage() : kvztest::decodeFrame<InitMessage>(frames.front());
    }
    std::vector<int32_t> receivedTypes() {
        std::vector<int32_t> types;
        for (const kvztest::PeerFrame& f : peer_->received()) types.push_back(f.type);
        return types;
    }

    // A step that records what the inquiry's input list holds while the entry waits.
    Peer::Step readInputList() {
        // Belongs between the expected InitMessage and the ConfigMessage: the entry is then still
        // waiting and the list exists. What it reads goes into members, since the file is gone
        // when the test makes its checks.
        Peer::Step s;
        s.kind = Peer::Step::Kind::Send;
        s.send = [this](int) {
            const InitMessage init = sentInit();
            listPath_ = kvz::narrow(init.getIn_file());
            listText_ = kvztest::readFile(listPath_);
            struct stat st {};
            // The mask drops the file type bits and leaves the permissions. If stat fails the mode
            // stays 0, and the later comparison with 0600 fails.
            if (::stat(listPath_.c_str(), &st) == 0) listMode_ = st.st_mode & 0777;
        };
        return s;
    }

    static StopMessage stop() { return StopMessage(); }

    kvztest::TempDir tmp_{"kvz-entry"};
    const ZOLT_HostCallback table_[2] = {{3, nullptr}, {0, nullptr}};
    std::string listPath_, listText_;
    mode_t listMode_ = 0;

  private:
    ZOLT_ControlSetup previousSetup_;
};

TEST_F(LibraryEntry, WithoutZoltProfileTheOpeningFailsBeforeAnythingIsSent) {
    // Unset and empty must fail alike. The cast is needed because nullptr and "" alone give the
    // braced list no common element type.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) {
            env_.set("ZOLT_PROFILE", value);
        } else {
            env_.unset("ZOLT_PROFILE");
        }
        Peer& peer = quietPeer();
        try {
            inquire("obj");
            ADD_FAILURE() << "no exception";
        } catch (const CTRL_Exception& e) {
            EXPECT_EQ(e.code(), 7012);
            EXPECT_EQ(e.narrowText(), "BLAPI-00010: The environment variable ZOLT_PROFILE is not valid.");
        }
        peer.finish();
        EXPECT_FALSE(peer.accepted());
    }
}

TEST_F(LibraryEntry, AnUnknownModeOpensNothing) {
    // 0 and 4 lie just outside modes 1 and 3, which the other tests open with. An unknown mode is
    // answered with nullptr, not with the exception that a missing profile raises.
    for (int32_t mode : {0, 4, -1}) {
        Peer& peer = quietPeer();
        OKR_Task* head = nullptr;
        EXPECT_EQ(
            zolt_initBLAPI("obj", "/tmp/log", mode, 65536, &head, nullptr, "BRBACKUP", "FULL", "NEW", table_),
            nullptr)
            << mode;
        peer.finish();
        EXPECT_FALSE(peer.accepted()) << mode;
    }
}

TEST_F(LibraryEntry, AStopInsteadOfTheConfigurationFailsWithBlapi00012) {
    // The stop takes the place of the configuration, so no Config_OK_Message is expected; the last
    // step only gathers what the entry still sends.
    startPeer({Peer::expect(InitMessage::kType), Peer::send(stop()), Peer::collect()});
    try {
        inquire("obj");
        ADD_FAILURE() << "no exception";
    } catch (const CTRL_Exception& e) {
        EXPECT_EQ(e.code(), 7009);
        EXPECT_EQ(e.narrowText(), "BLAPI-00012: Error during receive of ConfigMessage from Kestel .");
    }
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
    // The exception leaves the caller no path to clean up, so the entry has to remove the list
    // itself. The path is taken from the InitMessage the peer received.
    EXPECT_FALSE(std::filesystem::exists(kvz::narrow(sentInit().getIn_file())));
    EXPECT_EQ(LOG_context_.get(), &log_);
}

TEST_F(LibraryEntry, AnInquiryWaitsForTheServicesStopAndRemovesItsList) {
    startPeer({Peer::expect(InitMessage::kType), readInputList(), Peer::send(ConfigMessage()),
               Peer::expect(Config_OK_Message::kType), Peer::send(stop()), Peer::collect()});
    // Writable arrays, because a string literal does not convert to a pointer to non-const.
    char db1[] = "FIRST";
    char db2[] = "QX4";
    char db3[] = "AFTER_END";
    // The sid expected below is QX4, the value of the second entry of type 16: neither the one
    // before it nor the one behind the entry of type 1 may be sent.
    const ZOLT_ObjectEntry entries[] = {{16, db1}, {2, nullptr}, {16, db2}, {1, nullptr}, {16, db3}};
    ZOLT_CTRL_Task* task = inquire("QX4.0.qx4inst.NODE0000.20260101", entries);
    EXPECT_NE(task, nullptr);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
    // The object name is written with a backslash in front and in quotes, on a single line without
    // a newline at its end.
    EXPECT_EQ(listText_, "#NULL \"\\QX4.0.qx4inst.NODE0000.20260101\"");
    EXPECT_EQ(listMode_, 0600u);
    // SetUp pointed TMP at this directory, so the list must follow the environment the fixture
    // installed.
    EXPECT_EQ(std::filesystem::path(listPath_).parent_path(), std::filesystem::path(tmp_.path()));
    EXPECT_FALSE(std::filesystem::exists(listPath_));
    EXPECT_TRUE(zolt_takeInquiry().empty());

    const InitMessage init = sentInit();
    EXPECT_EQ(init.getProgramVersion(), u"3206");
    EXPECT_EQ(init.getDb(), u"BLAPI");
    EXPECT_EQ(init.getSid(), u"QX4");
    EXPECT_EQ(init.getDescription(), u"QX4.0.qx4inst.NODE0000.20260101");
    EXPECT_EQ(init.getFunction(), u"inquire");
    EXPECT_EQ(init.getProfile(), u"/etc/kvz/initQX4.utl");
    EXPECT_EQ(init.getBiCaller(), u"0");
    EXPECT_EQ(init.getBiBackup(), u"0");
    EXPECT_EQ(init.getBiRequest(), u"0");
    // The entry runs inside the calling process, so the id sent is the test's own.
    EXPECT_EQ(init.getLong1(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(init.getText6(), u"");
    EXPECT_EQ(init.getOut_file(), u"");
    EXPECT_EQ(init.getWorkingDir(), u"");
}

TEST_F(LibraryEntry, AnInquiryWhoseLoopFailsReturnsNull) {
    // The connection closes after the configuration was accepted. From there on a failure comes
    // back as nullptr; a failure before it, as in the test above, is thrown.
    startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
               Peer::expect(Config_OK_Message::kType), Peer::close()});
    EXPECT_EQ(inquire("obj"), nullptr);
    EXPECT_TRUE(peer_->finish());
    EXPECT_FALSE(std::filesystem::exists(kvz::narrow(sentInit().getIn_file())));
}

// A service whose job falls silent after the configuration: the inquiry gives up as the opening
// waits do (on the installed clock) and fails; meanwhile the process's other runs open and end.
TEST_F(LibraryEntry, ASilentServiceEndsTheInquiryAfterTenMinutesAndOtherRunsGoOn) {
    using namespace std::chrono_literals;
    Peer& silent = startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
                              Peer::expect(Config_OK_Message::kType), Peer::hold(60s)});
    // The inquiry blocks its caller, so it gets a thread of its own and the test stays free to
    // open a second run and move the clock.
    auto waiting = std::async(std::launch::async, [this] { return inquire("silent"); });
    // Two frames are the InitMessage and the Config_OK_Message: once both are in, the first run is
    // past its opening and into the wait under test.
    kvztest::waitUntil([&] { return silent.received().size() >= 2; });
    ASSERT_EQ(silent.received().size(), 2u) << ::testing::PrintToString(silent.failures());

    // A local peer, because peer_ is still serving the silent run. The port is switched only now,
    // when that run already has its connection.
    Peer answering({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
                    Peer::expect(Config_OK_Message::kType), Peer::send(stop()), Peer::collect()});
    env_.set("KESTEL_PORT", std::to_string(answering.port()));
    answering.start();
    auto other = std::async(std::launch::async, [this] { return inquire("answered") != nullptr; });
    ASSERT_EQ(other.wait_for(kvztest::hangGuard()), std::future_status::ready) << "the entry is still held";
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(answering.finish()) << ::testing::PrintToString(answering.failures());
    // The clock has not been moved yet, so the first run must still be waiting although the second
    // has ended.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    // Each round adds 601 s, just over the limit of 600. It is repeated because an advance made
    // before the run starts counting would not count as silence.
    kvztest::waitUntil([&] {
        if (waiting.wait_for(0s) == std::future_status::ready) return true;
        clock_.advance(601s);
        return false;
    });
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_TRUE(
        log_.waitFor("Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds."))
        << ::testing::PrintToString(log_.userIds());
    EXPECT_TRUE(silent.finish());
}

// The inquiry's wait counts from the service's last message, not from its start.
TEST_F(LibraryEntry, AnInquiryWhoseServiceTalksEvery500sIsNeverCutOff) {
    using namespace std::chrono_literals;
    // Builds a step that speaks once after 500 s of silence. heardBefore is the number of earlier
    // lines that must have been handled first; the first step waits for none.
    auto talk = [this](size_t heardBefore) {
        Peer::Step s;
        s.kind = Peer::Step::Kind::Send;
        s.send = [this, heardBefore](int fd) {
            auto heard = [] {
                const std::vector<int32_t> seen = HandlerLog::instance().seen();
                return static_cast<size_t>(std::count(seen.begin(), seen.end(), LogMessage::kType));
            };
            kvztest::waitUntil([&] { return heard() >= heardBefore; });
            // Moved only after the previous line was handled. Otherwise two advances could fall
            // into one silence, 1000 s, and the run would rightly be cut off.
            clock_.advance(500s);
            std::this_thread::sleep_for(700ms);  // a quiet time: the waiters see the 500 s of silence
            LogMessage line;
            line.setText(u"still inquiring");
            line.sendToSocket(fd);
        };
        return s;
    };
    startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
               Peer::expect(Config_OK_Message::kType), talk(0), talk(1), talk(2), Peer::send(stop()),
               Peer::collect()});
    const auto start = clock_.monotonicNow();
    EXPECT_NE(inquire("talking"), nullptr);
    // Three steps of 500 s make 1500 s, well over the limit in total, while no single silence is
    // longer than 500 s.
    EXPECT_GE(clock_.monotonicNow() - start, 1500s);
    EXPECT_EQ(log_.count("Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds."),
              0u);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
}

// A restore whose service falls silent after the inquiry (no session busy): the loop gives up
// after ten minutes of silence, and the close reports the failure.
TEST_F(LibraryEntry, ASilentServiceEndsARestoreWaitingForItsRequestAfterTenMinutes) {
    using namespace std::chrono_literals;
    // The InquireMessage is only recorded, so no session gets work and the run is left waiting for
    // a request.
    startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
               Peer::expect(Config_OK_Message::kType), Peer::send(InquireMessage()), Peer::hold(60s)});
    OKR_CountedPtr<OKR_Task> readTask(new OKR_Task("IO_get", nullptr, 50, 0x7000001));
    OKR_Task* head = readTask.get();
    ZOLT_CTRL_Task* task =
        zolt_initBLAPI("obj", "/tmp/log", 1, 32768, &head, nullptr, "BRRESTORE", "FULL", "NEW", table_);
    ASSERT_NE(task, nullptr);
    ZOLT_Control* ctrl = currentRun.load();
    ASSERT_NE(ctrl, nullptr);
    // The configuration's handler records nothing, so the first entry shows that the
    // InquireMessage has arrived and the silence counts from there.
    kvztest::waitUntil([] { return !HandlerLog::instance().seen().empty(); });
    clock_.advance(599s);
    std::this_thread::sleep_for(700ms);  // a quiet time: 599 s of silence cut nothing off
    EXPECT_EQ(ctrl->geterror(), 0) << "cut off before ten minutes";
    // 599 s have passed already, so the first 2 s make 601 and cross the limit; further rounds
    // only cover a loop that has not looked at the clock yet.
    kvztest::waitUntil([&] {
        if (ctrl->geterror() == 2) return true;
        clock_.advance(2s);
        return false;
    });
    EXPECT_EQ(ctrl->geterror(), 2);
    EXPECT_TRUE(
        log_.waitFor("Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds."));
    // The close hands back the run's error flag, 2, so the caller learns of a failure that
    // happened between the calls.
    EXPECT_EQ(zolt_closeBLAPI(task, readTask->task_id()), 2);
    EXPECT_TRUE(peer_->finish());
}

TEST_F(LibraryEntry, TwoInquiriesAndARestoreInOneProcess) {
    // Run twice so that anything the first inquiry leaves behind in the process would disturb the
    // second, and after both the restore.
    for (int i = 0; i < 2; ++i) {
        startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
                   Peer::expect(Config_OK_Message::kType), Peer::send(stop()), Peer::collect()});
        EXPECT_NE(inquire("obj"), nullptr) << i;
        EXPECT_TRUE(peer_->finish()) << i;
    }

    startPeer({Peer::expect(InitMessage::kType), Peer::send(ConfigMessage()),
               Peer::expect(Config_OK_Message::kType), Peer::collect()});
    // The caller keeps its own reference: the session's module holds another one.
    OKR_CountedPtr<OKR_Task> readTask(new OKR_Task("IO_get", nullptr, 50, 0x7000001));
    OKR_Task* head = readTask.get();
    ZOLT_CTRL_Task* task = nullptr;
    // Caught here so that the exception's text appears in the test's report; the null task then
    // ends the test at the assertion below.
    try {
        task =
            zolt_initBLAPI("obj", "/tmp/log", 1, 32768, &head, nullptr, "BRRESTORE", "FULL", "NEW", table_);
    } catch (const CTRL_Exception& e) {
        ADD_FAILURE() << e.narrowText();
    }
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(head, readTask.get());  // the caller's read task is not replaced
    ZOLT_Control* ctrl = currentRun.load();
    ASSERT_NE(ctrl, nullptr);
    // Mode 1 of the call becomes type 2, the restore. Database 6 marks a library run, the block
    // size is the 32768 passed in, and the single session comes from OneSessionConfig.
    EXPECT_EQ(ctrl->stat_info.type, 2);
    EXPECT_EQ(ctrl->stat_info.database, 6);
    EXPECT_EQ(ctrl->stat_info.blocksize, 32768);
    EXPECT_EQ(ctrl->dyn_info.currSessions, 1);
    EXPECT_EQ(sentInit().getFunction(), u"restore");

    EXPECT_EQ(zolt_closeBLAPI(task, readTask->task_id()), 0);
    EXPECT_TRUE(peer_->finish());
    const std::vector<int32_t> types = receivedTypes();
    ASSERT_FALSE(types.empty());
    // The script sends no stop, so the closing Stop_OK_Message comes from the close itself and
    // must be the last frame of the connection.
    EXPECT_EQ(types.back(), Stop_OK_Message::kType);
    EXPECT_EQ(LOG_context_.get(), &log_);
    EXPECT_EQ(zolt_closeBLAPI(task, readTask->task_id()), 2);  // the run is gone
}

}  // namespace
}  // namespace ctrltest
