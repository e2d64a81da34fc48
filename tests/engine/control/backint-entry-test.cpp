// The entry of a whole backint run against a scripted service peer: the InitMessage it sends, the
// loop in the calling thread, the shutdown and the exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/control/engine-entries.h"
#include "engine/control/engine-entry-support.h"
#include "engine/control/host-callbacks.h"
#include "framework/msg/reply-messages.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/engine/control/recording-host.h"
#include "tests/support/temp-dir.h"

namespace ctrltest {
namespace {

using Peer = kvztest::ServicePeer;

// The run the entry built, while it lives; its stop handler keeps the StopMessage's code.
std::atomic<ZOLT_Control*> currentRun{nullptr};

// Puts the code of the StopMessage into the run, where it becomes one of the two inputs of the
// exit code; the error flag is the other.
class EntryStopHandler : public OKR_MessageHandler {
  public:
    using OKR_MessageHandler::OKR_MessageHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override {
        StopMessage m;
        block.decodeMessage(m);
        if (ZOLT_Control* ctrl = currentRun.load()) ctrl->stop_value = m.getCode();
        return 0;
    }
};

// Sets the run's error flag to the constant 2, whatever code the message carries. Followed by a
// stop with code 0 this gives exit code 1, as the table of whole runs expects.
class EntryErrorPHandler : public OKR_MessageHandler {
  public:
    using OKR_MessageHandler::OKR_MessageHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override {
        ErrorPMessage m;
        block.decodeMessage(m);
        if (ZOLT_Control* ctrl = currentRun.load()) ctrl->setError(2);
        return 0;
    }
};

// Maps a message type to the factory of its handler. The entry setup keeps a span over this array,
// not a copy, so the rows need static storage. Types 101 and 117 get recording handlers, while
// stop and error act on the run itself.
const ZOLT_RequestHandlerRow kEntryRows[] = {
    {111, "StopMessageHandler",
     [](int32_t t) -> std::unique_ptr<OKR_MessageHandler> { return std::make_unique<EntryStopHandler>(t); }},
    {101, "ConfigMessageHandler", makeRecordingHandler},
    {113, "ErrorPMessageHandler",
     [](int32_t t) -> std::unique_ptr<OKR_MessageHandler> {
         return std::make_unique<EntryErrorPHandler>(t);
     }},
    {117, "LogMessageHandler", makeRecordingHandler},
};

// What the inquire_detail test copies out of a run, since the run is over by the time the
// assertions read the values. A type of -1 means that the observer was not called.
struct Seen {
    std::u16string idsfile;
    std::u16string infile;
    std::u16string sid;
    int32_t type = -1;
};
// At namespace scope because the observer is a plain function and the handler a local class;
// neither can capture a variable of the test.
Seen seen;

void observe(ZOLT_Control& ctrl) {
    currentRun.store(&ctrl);
}

// Redirects the process-wide entry setup to the test's environment and handlers, and plays the
// service with a scripted peer. zolt_initBackint then runs in the test's own thread and returns
// the exit code.
class BackintEntry : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // Has to be copied before the next lines overwrite the setup; TearDown puts this copy
        // back.
        previousSetup_ = zolt_entrySetup();
        zolt_entrySetup().env = &env_;
        zolt_entrySetup().handlers = std::span<const ZOLT_RequestHandlerRow>(kEntryRows);
        zolt_setRunObserver(observe);
        ::unsetenv("BACK_FILELIST");
    }
    // Undoes SetUp in reverse, the base fixture last. Clearing the observer and currentRun keeps a
    // later test from reaching a run that no longer exists.
    void TearDown() override {
        zolt_setRunObserver(nullptr);
        currentRun.store(nullptr);
        zolt_entrySetup() = previousSetup_;
        ControlTest::TearDown();
    }

    // One run with the function word; the service's steps follow its InitMessage.
    int runWith(const char* function, std::vector<Peer::Step> steps, const char* profile = "initSID.utl",
                const char* in = "/work/in.lst", const char* out = "out.lst",
                const ZOLT_HostCallback* callbacks = nullptr) {
        // The script starts by waiting for the InitMessage, so the steps a test passes are not
        // played before the entry has introduced itself.
        std::vector<Peer::Step> all{Peer::expect(InitMessage::kType)};
        for (Peer::Step& s : steps) all.push_back(std::move(s));
        startPeer(std::move(all));
        // argv and envp take pointers to char that is not const, so the strings are local arrays
        // instead of literals. Both lists end with a null pointer.
        char program[] = "datamover";
        char* argv[] = {program, nullptr};
        char entry[] = "HOME=/root";
        char* envp[] = {entry, nullptr};
        return zolt_initBackint("user1", function, "file", profile, in, out, nullptr, "BRBACKUP", "FULL",
                                "NEW", callbacks, argv, envp);
    }
    // Decodes the first frame the current peer received. If there is none the test is marked as
    // failed and an empty message comes back, because front() on an empty vector is undefined.
    InitMessage sentInit() {
        const std::vector<kvztest::PeerFrame> frames = peer_->received();
        EXPECT_FALSE(frames.empty());
        return frames.empty() ? InitMessage() : kvztest::decodeFrame<InitMessage>(frames.front());
    }

    static StopMessage stop(int32_t code) {
        StopMessage m;
        m.setCode(code);
        return m;
    }
    static ErrorPMessage errorP() {
        ErrorPMessage m;
        m.setText(u"the service failed");
        m.setCode(2);
        return m;
    }

  private:
    ZOLT_ControlSetup previousSetup_;
};

// A stop code of 2 gives 2 whatever the error flag is. Otherwise a flag or stop code other than 0
// gives 1, so error 2 with stop 1 is 1, not 2; 0 needs both to be 0.
TEST(BackintExitCode, ErrorFlagAndStopCodeGiveTheExitCode) {
    const struct {
        int32_t error, stop, code;
    } rows[] = {{0, 0, 0}, {2, 0, 1}, {0, 1, 1}, {2, 2, 2}, {0, 2, 2},
                {1, 0, 1}, {1, 2, 2}, {2, 1, 1}, {3, 0, 1}};
    for (const auto& r : rows)
        EXPECT_EQ(zolt_backintExitCode(r.error, r.stop), r.code) << r.error << "/" << r.stop;
}

// A path that starts with a slash stays as it is, and any other is appended to the working
// directory after a slash. Nothing is normalized: "./list" keeps its point, an empty path leaves a
// slash at the end and a backslash does not count as a root. Null gives an empty string.
TEST(BackintAbsolutePath, RelativePathsTakeTheWorkingDirectory) {
    const std::string cwd = zolt_workingDirectory();
    ASSERT_FALSE(cwd.empty());
    const struct {
        const char* path;
        std::string absolute;
    } rows[] = {{nullptr, ""},
                {"/etc/initSID.utl", "/etc/initSID.utl"},
                {"/", "/"},
                {"initSID.utl", cwd + "/initSID.utl"},
                {"sub/dir/list", cwd + "/sub/dir/list"},
                {"./list", cwd + "/./list"},
                {"", cwd + "/"},
                {"\\drive\\path", cwd + "/\\drive\\path"}};
    for (const auto& r : rows) EXPECT_EQ(AbsolutePath(r.path), r.absolute) << (r.path ? r.path : "null");
}

TEST_F(BackintEntry, ARunSendsItsInitMessageRunsTheLoopAndAnswersTheStop) {
    env_.set("ORACLE_SID", "QX4");
    env_.set("VLQI_DIR", "/opt/vrq");
    env_.set("VLQI_CONFIG", "/opt/vrq/client.opt");
    // The configuration is sent ahead of the stop, so that it is handled while the loop still
    // runs. The peer then requires the Stop_OK_Message in answer to the stop.
    const int code = runWith("backup", {Peer::send(ConfigMessage()), Peer::send(stop(0)),
                                        Peer::expect(Stop_OK_Message::kType), Peer::collect()});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
    const InitMessage init = sentInit();
    const std::string cwd = zolt_workingDirectory();
    EXPECT_EQ(init.getProgramVersion(), u"3206");
    EXPECT_EQ(init.getDb(), u"BACKINT");
    EXPECT_EQ(init.getSid(), u"QX4");
    EXPECT_EQ(init.getDescription(), u"");
    EXPECT_EQ(init.getFunction(), u"backup");
    EXPECT_EQ(init.getText6(), u"user1");
    EXPECT_EQ(init.getBiType(), u"file");
    // The profile and the output list were passed as relative names and arrive with the working
    // directory in front; the input list was absolute already and arrives unchanged.
    EXPECT_EQ(init.getProfile(), kvz::widen(cwd + "/initSID.utl"));
    EXPECT_EQ(init.getIn_file(), u"/work/in.lst");
    EXPECT_EQ(init.getOut_file(), kvz::widen(cwd + "/out.lst"));
    // The process id is that of the test itself, as the entry runs in the calling process.
    EXPECT_EQ(init.getLong1(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(init.getVlqiDir(), u"/opt/vrq");
    EXPECT_EQ(init.getVlqiConfig(), u"/opt/vrq/client.opt");
    EXPECT_EQ(init.getVlqiLog(), u"");
    EXPECT_EQ(init.getBiCaller(), u"BRBACKUP");
    EXPECT_EQ(init.getBiBackup(), u"FULL");
    EXPECT_EQ(init.getBiRequest(), u"NEW");
    EXPECT_EQ(init.getInt1(), 0);
    EXPECT_EQ(init.getInt2(), 0);
    EXPECT_EQ(init.getWorkingDir(), kvz::widen(cwd));
    const std::vector<int32_t> handled = HandlerLog::instance().seen();
    // The stop is missing from this list because its handler here is EntryStopHandler, which sets
    // the run's stop code instead of recording the type.
    EXPECT_EQ(handled, std::vector<int32_t>{ConfigMessage::kType});
}

// The same argument travels in two forms: BACK_FILELIST holds it exactly as the caller gave it,
// while the InitMessage carries the absolute path. SetUp removes the variable, so a value found
// here comes from this run.
TEST_F(BackintEntry, TheInputListReachesTheEnvironmentUnchanged) {
    runWith("restore", {Peer::send(stop(0)), Peer::collect()}, "/p", "rel/in.lst");
    const char* value = std::getenv("BACK_FILELIST");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "rel/in.lst");
    EXPECT_EQ(sentInit().getIn_file(), kvz::widen(zolt_workingDirectory() + "/rel/in.lst"));
}

TEST_F(BackintEntry, InquireDetailIsSentAsInquireAndWithoutSidTheIdsFileHasNoName) {
    // Takes the place of the fixture's observer, so it has to store currentRun itself; the handler
    // below uses that pointer without a null check.
    struct Watch {
        static void see(ZOLT_Control& ctrl) {
            currentRun.store(&ctrl);
            seen.type = ctrl.stat_info.type;
        }
    };
    zolt_setRunObserver(Watch::see);
    // The stop handler runs inside the loop, while the run's settings are complete.
    class Keep : public OKR_MessageHandler {
      public:
        using OKR_MessageHandler::OKR_MessageHandler;
        int32_t handleMessage(OKR_MessageBlock&) override {
            ZOLT_Control* ctrl = currentRun.load();
            seen.idsfile = ctrl->stat_info.idsfile;
            seen.infile = ctrl->stat_info.infile;
            seen.sid = ctrl->stat_info.sid;
            ctrl->stop_value = 0;
            return 0;
        }
    };
    // The setup refers to this local array through a span, so the array must stay alive until
    // runWith has returned. TearDown brings the former rows back.
    const ZOLT_RequestHandlerRow rows[] = {
        {111, "StopMessageHandler",
         [](int32_t t) -> std::unique_ptr<OKR_MessageHandler> { return std::make_unique<Keep>(t); }}};
    zolt_entrySetup().handlers = std::span<const ZOLT_RequestHandlerRow>(rows);
    EXPECT_EQ(runWith("inquire_detail", {Peer::send(stop(0)), Peer::collect()}), 0);
    // The service is told the plain "inquire"; that details were asked for remains visible on this
    // side as type 6.
    EXPECT_EQ(sentInit().getFunction(), u"inquire");
    EXPECT_EQ(sentInit().getSid(), u"");
    EXPECT_EQ(seen.type, 6);
    EXPECT_EQ(seen.idsfile, u"/tmp/zuq.ids");
    EXPECT_EQ(seen.infile, u"/work/in.lst");
    EXPECT_EQ(seen.sid, u"");
}

TEST_F(BackintEntry, ExitCodesOfWholeRuns) {
    struct Row {
        const char* name;
        // A function rather than a list, so that the steps, which runWith moves into its script,
        // are built when the row is run.
        std::function<std::vector<Peer::Step>()> steps;
        int code;
    };
    const Row rows[] = {
        {"stop 0",
         [] {
             return std::vector<Peer::Step>{Peer::send(stop(0)), Peer::collect()};
         },
         0},
        {"stop 1",
         [] {
             return std::vector<Peer::Step>{Peer::send(stop(1)), Peer::collect()};
         },
         1},
        {"errorP, stop 0",
         [] {
             return std::vector<Peer::Step>{Peer::send(errorP()), Peer::send(stop(0)), Peer::collect()};
         },
         1},
        {"errorP, stop 2",
         [] {
             return std::vector<Peer::Step>{Peer::send(errorP()), Peer::send(stop(2)), Peer::collect()};
         },
         2},
        {"no stop: the service closes", [] { return std::vector<Peer::Step>{Peer::close()}; }, 2},
    };
    // Two rows traced: errorP sets the error flag to 2, so stop 0 ends with 1 and stop 2 with 2.
    // When the service closes without a stop, the run ends with 2 as well.
    for (const Row& r : rows) {
        EXPECT_EQ(runWith("backup", r.steps()), r.code) << r.name;
        EXPECT_TRUE(peer_->finish()) << r.name;
        // Drops the finished peer, so the next row starts with a new one and its own script.
        peer_.reset();
    }
}

// Both runs share one process, so state the first leaves behind would show in the second. Each
// runWith starts a new peer, and sentInit therefore reads the InitMessage of the delete run.
TEST_F(BackintEntry, ASecondCallInTheProcessRunsOnAConnectionOfItsOwn) {
    EXPECT_EQ(runWith("backup", {Peer::send(stop(0)), Peer::expect(Stop_OK_Message::kType), Peer::collect()}),
              0);
    EXPECT_TRUE(peer_->finish());
    EXPECT_EQ(runWith("delete", {Peer::send(stop(0)), Peer::expect(Stop_OK_Message::kType), Peer::collect()}),
              0);
    EXPECT_TRUE(peer_->finish());
    EXPECT_EQ(sentInit().getFunction(), u"delete");
    EXPECT_EQ(LOG_context_.get(), &log_);  // every run put the log context back
}

TEST_F(BackintEntry, WithoutAServiceTheRunEndsWith2) {
    int port = 0;
    {
        // Port 0 lets the system choose a free port. The socket closes at the end of the block,
        // which leaves a port number where nothing listens, so the connection fails.
        kvz::os::Socket s = kvz::os::Socket::listen("", 0);
        port = s.localAddress().port();
    }
    env_.set("KESTEL_PORT", std::to_string(port));
    // An argument list that holds nothing but its end mark, and a null environment further down,
    // are accepted by the entry too.
    char* argv[] = {nullptr};
    EXPECT_EQ(zolt_initBackint("u", "backup", "file", "/p", "/i", "/o", nullptr, "c", "b", "r", nullptr, argv,
                               nullptr),
              2);
    EXPECT_GE(log_.count("ZUQ2001E"), 1u);
    EXPECT_EQ(LOG_context_.get(), &log_);
}

}  // namespace
// The service goes away in the middle of a backup, a restore or an inquiry: every entry of the list
// that no result line has answered gets its own "#ERROR" line after the reason, named as the
// service names it ("./f" as the joined and normalized path); an answered one none; an inquiry's
// entry without a name none.
TEST_F(BackintEntry, EntriesTheLostServiceLeftGetTheirOwnErrorLines) {
    // Plays the result lines that came before the loss: one for /d/a in the wording of the
    // request's type, where types other than 1 and 2 count as inquiries. A backup also gets one
    // for rel/g, under its absolute name.
    struct Answer {
        static void one(ZOLT_Control& ctrl) {
            currentRun.store(&ctrl);
            callHostOutput(ctrl, ctrl.stat_info.type == 1   ? u"#SAVED ID0 /d/a\n"
                                 : ctrl.stat_info.type == 2 ? u"#RESTORED ID1 /d/a\n"
                                                            : u"#NOTFOUND /d/a\n");
            // A relative name as the service reads it: joined and normalized.
            if (ctrl.stat_info.type == 1)
                callHostOutput(ctrl, u"#SAVED ID0 " + kvz::widen(zolt_workingDirectory()) + u"/rel/g\n");
        }
    };
    zolt_setRunObserver(Answer::one);
    const std::string cwd = zolt_workingDirectory();
    // The four lists differ in syntax but leave the same three entries open: "/d/b c", rel/c and
    // /d/e. In the backup list /d/a stands twice and one result line answers both. Quotes keep a
    // name with a space together, what follows the name is not part of it, and empty lines are
    // skipped. In the inquiries a lone "#NULL" or "ID2" has no name and so gets no line.
    const struct {
        const char* function;
        std::string list;
    } rows[] = {
        {"backup", "/d/a\n\"/d/b c\" 100\n\n./rel/g\nrel/c\n/d/a\n/d/e\n"},
        {"restore", "ID1 /d/a /to\n#NULL \"/d/b c\" /to\n\nID2 ./rel/c\nID3 /d/e\n"},
        {"inquire", "ID1 /d/a\n#NULL \"/d/b c\"\n#NULL\nID2 ./rel/c\nID3 /d/e\n"},
        {"inquire_detail", "ID1 /d/a\n#NULL \"/d/b c\"\nID2\nID2 rel/c\nID3 /d/e\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.function);
        const kvztest::TempDir dir;
        const std::string in = dir.file("lost-service.lst");
        {
            // The block closes the stream, so the whole list is on disk before the run reads it.
            std::ofstream file(in);
            file << r.list;
        }
        RecordingHost host({7});
        // The service closes after the configuration without sending a stop, which is what makes
        // the run end with 2.
        const int code = runWith(r.function, {Peer::send(ConfigMessage()), Peer::close()}, "initSID.utl",
                                 in.c_str(), "out.lst", host.table());
        EXPECT_EQ(code, 2);
        std::vector<std::string> results;
        // Becomes true when the line with the reason is found while no "#ERROR" line has been
        // collected yet; it stays false if that line never comes.
        bool reasonFirst = false;
        for (const std::string& line : host.lines()) {
            if (line.find("2004E: Connection to KesTEL lost.") != std::string::npos)
                reasonFirst = results.empty();
            if (line.starts_with("#ERROR")) results.push_back(line);
        }
        EXPECT_TRUE(reasonFirst) << ::testing::PrintToString(host.lines());
        // Compares the whole list, so order and number count too: the entries come in the order of
        // the input, and an extra line for /d/a would fail. "./rel/c" appears as rel/c under the
        // working directory, without the point that AbsolutePath would keep.
        EXPECT_EQ(results, (std::vector<std::string>{"#ERROR /d/b c\n", "#ERROR " + cwd + "/rel/c\n",
                                                     "#ERROR /d/e\n"}));
        peer_.reset();
    }
}

}  // namespace ctrltest
