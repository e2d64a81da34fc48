// Job opening through the service's job loop: the library peer sends its InitMessage and
// checks the ConfigMessage, or the messages that end the job instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "tests/service/handlers/job-fixture.h"

using kvztest::dialogue;
using kvztest::JobRequest;
using kvztest::LibraryPeer;

namespace {

// The prefix comes from the message catalog, so the expected texts below spell out only the
// number, the severity letter and the words.
const std::string P = okr_message_prefix();

// Both rates are compared as exact zeros, so this line fits only jobs that end before moving data.
// It ends in a backslash and an n as two characters, not in a line break, like the other message
// texts expected here.
std::string summary() {
    return "log 161 " + P + "1215I: Average transmission rate was 0.000 GB/h (0.000 MB/sec).\\n";
}

class JobOpeningTest : public kvztest::JobFixture {};

TEST_F(JobOpeningTest, BackintBackupConfigurationFieldByField) {
    // Each statement here comes back as a field below. The two SNMPTRAP lines differ on purpose:
    // one names a level, the other leaves it out.
    writeProfile(kvztest::serverProfile(
        "MAX_SESSIONS 3\nMULTIPLEXING 2\nSNMPTRAP 10.1.2.3 public ERROR\nSNMPTRAP traphost private\n"
        "LOG_SERVER srv1 DETAIL\nRETRY 5\nTCPWAIT 2\nBUFFSIZE 65536\nREPORT 2\nFRONTEND /bin/true a b\n"));
    // Five objects whose sizes add up to 10+20+30+40+50 = 150, which gives the expected file count
    // of 5 and byte count of 150.
    objects({10, 20, 30, 40, 50});
    LibraryPeer peer = connect();
    // The answer table is empty, so nobody confirms the configuration and the dialogue stays at
    // this one frame.
    const auto frames = peer.play(job(), {}, 1000);
    ASSERT_EQ(dialogue(frames), std::vector<std::string>{"config"});
    const ConfigMessage config = kvztest::first<ConfigMessage>(frames);
    // This has to be an ASSERT: the two part references below index the vector directly.
    ASSERT_EQ(config.getPartCount(), 2);
    const ZOLT_SNMPPart& trap0 = config.getParts()[0];
    const ZOLT_SNMPPart& trap1 = config.getParts()[1];
    EXPECT_EQ(trap0.getIndex(), 0);
    EXPECT_EQ(trap0.getHost(), u"10.1.2.3");
    EXPECT_EQ(trap0.getCommunity(), u"public");
    EXPECT_EQ(trap0.getLevel(), 3);
    EXPECT_EQ(trap1.getIndex(), 1);
    EXPECT_EQ(trap1.getHost(), u"traphost");
    EXPECT_EQ(trap1.getCommunity(), u"private");
    // The second trap names no level in the profile and gets 2, while ERROR on the first one gives
    // 3.
    EXPECT_EQ(trap1.getLevel(), 2);
    EXPECT_EQ(config.getMaxSessions(), 3);
    EXPECT_EQ(config.getCompress(), 0);
    EXPECT_EQ(config.getMultiplexing(), 2);
    EXPECT_EQ(config.getTraceflags(), 0u);
    EXPECT_EQ(config.getReport(), 2);
    EXPECT_EQ(config.getRetries(), 5);
    EXPECT_EQ(config.getTcpwait(), 2);
    EXPECT_EQ(config.getBatch(), 1);
    EXPECT_EQ(config.getReserved(), 0);
    // The single BUFFSIZE value fills both block size fields.
    EXPECT_EQ(config.getBlocksize(), 65536);
    EXPECT_EQ(config.getBlocksize2(), 65536);
    EXPECT_EQ(config.getFilestodo(), 5);
    EXPECT_EQ(config.getBytestodo(), 150);
    EXPECT_EQ(config.getRedolog(), 0);
    EXPECT_EQ(config.getLogserver(), u"srv1");
    // The LOG_SERVER line gives only a name and DETAIL; node and password are filled in by the
    // service. The name itself keeps the profile's lower case.
    EXPECT_EQ(config.getLogservernode(), u"NODE1");
    EXPECT_EQ(config.getLogserverpasswd(), kvztest::TempStore::kPassword16);
    EXPECT_EQ(config.getLogserververbosity(), 1);
    EXPECT_EQ(config.getFrontend(), u"/bin/true a b");
    EXPECT_EQ(config.getBackend(), u"");
    EXPECT_EQ(config.getRunId(), u"SAP___B412151200");
    EXPECT_EQ(config.getTracePort(), 0);

    // The job's performance connection is up and has sent its "stat" record.
    ASSERT_TRUE(norvista_.waitFor(0, 5));
    // A search from position 0 can match only at the very start, so records that follow do not
    // matter. The wait above asks for 5, the length of "stat" with its line break.
    EXPECT_EQ(norvista_.received(0).rfind("stat\n", 0), 0u) << norvista_.received(0);
}

TEST_F(JobOpeningTest, BlapiRestoreCountsOneObject) {
    JobRequest request = job(u"restore");
    request.db = u"BLAPI";
    request.inFile.clear();  // the library's restore names no list
    LibraryPeer peer = connect(4);
    const auto frames =
        peer.play(request, {{ConfigMessage::kType, LibraryPeer::reply<Config_OK_Message>()}}, 1000);
    // With no list to read, the inquiry's one entry is the job description behind a backslash,
    // paired with the bare prefix SAP___ and no backup ID.
    EXPECT_EQ(dialogue(frames),
              (std::vector<std::string>{"config", "inquire -1 SRV1 [\\job description|SAP___|]"}));
    const ConfigMessage config = kvztest::first<ConfigMessage>(frames);
    // A restore without a list still counts as one object, not zero.
    EXPECT_EQ(config.getFilestodo(), 1);
    EXPECT_EQ(config.getMaxSessions(), 1);
    EXPECT_EQ(config.getMultiplexing(), 1);
    EXPECT_EQ(config.getCompress(), 0);
    EXPECT_EQ(config.getBatch(), 1);
}

// A library run that opens a second job on its connection: the profile is kept, only the
// description, the function and an inquiry's list change; every password in the dumps is masked.
TEST_F(JobOpeningTest, ASecondInitMessageKeepsTheRunAndMasksPasswordsInTheTrace) {
    writeProfile(kvztest::serverProfile("MAX_SESSIONS 1\nTRACE 50\nLOG_SERVER srv1\n"));
    kvztest::writeFile(path("first.lst"), "#NULL /data/one\n");
    // A #NULL line is inquired under the bare prefix, so /data/two goes out as SAP___, while
    // /data/three carries the full ID its line names.
    kvztest::writeFile(path("second.lst"), "#NULL /data/two\nSAP___B412151200 /data/three\n");
    JobRequest request = job(u"inquire");
    request.db = u"BLAPI";
    request.inFile = wpath("first.lst");
    request.traceFile = wpath("trace.txt");
    LibraryPeer peer = connect(3);
    InitMessage init = request.message();
    // The first ConfigMessage is left unanswered, so the second InitMessage arrives on the same
    // connection while the first job is still open.
    peer.send(init);
    const ConfigMessage first = kvztest::first<ConfigMessage>(peer.serve({}, 1000));
    EXPECT_EQ(first.getRunId(), u"SAP___B412151200");
    EXPECT_NE(first.getTracePort(), 0);
    EXPECT_EQ(first.getFilestodo(), 1);
    EXPECT_EQ(first.getTraceflags(), 50u);

    request.inFile = wpath("second.lst");
    request.description = u"second job";
    // If the profile were read again, the job would end with message 1013E, as the "no profile"
    // row further down shows.
    request.profile = wpath("missing.utl");  // not read again
    // Time passes between the two openings, yet the run ID below must be the one from the first.
    clock_.advance(std::chrono::minutes(5));
    const auto frames =
        peer.play(request, {{ConfigMessage::kType, LibraryPeer::reply<Config_OK_Message>()}}, 1000);
    EXPECT_EQ(dialogue(frames),
              (std::vector<std::string>{
                  "config", "inquire -1 SRV1 [/data/two|SAP___| /data/three|SAP___B412151200|]"}));
    const ConfigMessage second = kvztest::first<ConfigMessage>(frames);
    EXPECT_EQ(second.getRunId(), u"SAP___B412151200");
    // The first opening reported a trace port; the second one reports 0.
    EXPECT_EQ(second.getTracePort(), 0);
    EXPECT_EQ(second.getFilestodo(), 2);
    EXPECT_EQ(second.getLogserverpasswd(), kvztest::TempStore::kPassword16);
    // The messages themselves carry the real password. Only their dumps in the trace are masked,
    // which the end of this test checks.
    EXPECT_EQ(kvztest::first<InquireMessage>(frames).getPassword(), kvztest::TempStore::kPassword16);

    // The order matters: the peer hangs up, then control_ is released, and only then is the trace
    // read. Read earlier, the file could lack its last dumps.
    peer.close();
    control_.reset();  // the job has ended and closed its trace file
    // The suffix is the 3 passed to connect() above, so the two must change together.
    const std::string trace = kvztest::readFile(path("trace.txt_3"));
    for (const char* banner :
         {"==============================InitMessage", "==============================ConfigMessage",
          "==============================Config_OK_Message",
          "==============================InquireMessage"}) {
        EXPECT_NE(trace.find(banner), std::string::npos) << banner;
    }
    // The asterisks prove that a password field was dumped at all; without this check, an empty
    // trace would pass the next one.
    EXPECT_NE(trace.find("********"), std::string::npos);
    EXPECT_EQ(trace.find(kvztest::TempStore::kPassword), std::string::npos);
}

// The performance receiver does not answer: the job warns after its configuration and goes on.
TEST_F(JobOpeningTest, UnreachableNorvistaWarnsAndTheJobGoesOn) {
    // Listening on port 0 makes the system pick a free port. The socket closes when the lambda
    // returns, after the port number has been read, so a later connection finds no listener. This
    // must be set before connect().
    kestel::serviceState().setMonitorPort([] {
        kvz::os::Socket probe = kvz::os::Socket::listen("127.0.0.1", 0);
        return probe.localAddress().port();  // closed again: nobody listens there
    }());
    objects({10});
    LibraryPeer peer = connect();
    const auto frames =
        peer.play(job(), {{ConfigMessage::kType, LibraryPeer::reply<Config_OK_Message>()}}, 1000);
    const std::vector<std::string> seen = dialogue(frames);
    // The size is asserted first because the three entries are then indexed.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "config");
    EXPECT_EQ(seen[1], "log 170 " + P + "1224W: Unable to initialize connection to Norvista.\\n");
    // Only the start is compared; the backup request must still go out after the warning.
    EXPECT_EQ(seen[2].rfind("backup 0 SRV1 DEFAULT ", 0), 0u) << seen[2];
}

// Openings that end before the ConfigMessage, and the ones that send it.
struct OpeningCase {
    const char* what;
    // Runs after the default files are written and before the peer connects, so a row can
    // overwrite a file or change the request.
    std::function<void(kvztest::JobFixture&, JobRequest&)> arrange;
    // Compared as a whole, so the order of the frames counts too.
    std::vector<std::string> expected;  // the dialogue up to the end of the job
    bool ends = true;                   // the service closes the connection
};

class OpeningOutcomeTest : public kvztest::JobFixture {
  public:
    // The rows share one fixture, so each call writes the profile, configuration file and objects
    // anew. This undoes what an earlier row did, such as emptying the input list or storing a
    // wrong password.
    void run(const OpeningCase& c) {
        writeProfile(kvztest::serverProfile());
        writeConfigFile({{"SRV1", kvztest::TempStore::kPassword}});
        objects({10, 20});
        JobRequest request = job();
        c.arrange(*this, request);
        LibraryPeer peer = connect();
        // The recorder keeps counting across rows, so the password row compares with this count
        // rather than with zero.
        const size_t perfConnections = norvista_.connections();
        // A row that leaves the connection open can end only by running out of time, so it gets
        // the shorter limits.
        const auto frames = peer.play(request, LibraryPeer::basicAnswers(), c.ends ? 10000 : 1000, 10000,
                                      c.ends ? 20000 : 5000);
        EXPECT_EQ(dialogue(frames), c.expected);
        EXPECT_EQ(peer.closedByService(), c.ends);
        if (request.function == u"password") {
            EXPECT_EQ(norvista_.connections(), perfConnections);
        }
    }
};

TEST_F(OpeningOutcomeTest, EndsOrConfigures) {
    const std::string profile = path("initSID.utl");
    // A version mismatch stops the job without a summary line. The other ending rows send the
    // summary before their stop, which carries 2 after an error and 0 for an empty list.
    std::vector<OpeningCase> cases = {
        {"an older library",
         [](auto&, JobRequest& r) { r.version = u"3205"; },
         {"errorp 2 " + P + "1222E: Version missmatch error. Please check setup (3206:3205).\\n", "stop 2"}},
        {"no profile",
         [](auto&, JobRequest& r) { r.profile += u".missing"; },
         {"errorp 2 " + P + "1013E: Profile not found or permission denied: '" + profile + ".missing'.\\n",
          summary(), "stop 2",
          "errorp 2 " + P + "1012E: The configfilename '' could not be opened for reading/writing!\\n"}},
        {"a configuration file that cannot be opened",
         [](kvztest::JobFixture& f, JobRequest&) {
             // Replaces the profile that run() wrote. The same error is expected twice, before the
             // summary and again after the stop; without a profile, the second one has an empty
             // file name.
             f.writeProfile("CONFIG_FILE /nonexistent/initSID.zuq\n" + kvztest::serverProfile());
         },
         {"errorp 2 " + P +
              "1012E: The configfilename '/nonexistent/initSID.zuq' could not be opened for "
              "reading/writing!\\n",
          summary(), "stop 2",
          "errorp 2 " + P +
              "1012E: The configfilename '/nonexistent/initSID.zuq' could not be opened for "
              "reading/writing!\\n"}},
        {"an empty input list",
         [](kvztest::JobFixture& f, JobRequest&) { kvztest::writeFile(f.path("in.lst"), ""); },
         {summary(), "stop 0"}},
        {"a missing restore list",
         [](auto&, JobRequest& r) {
             // The expected text appends the same suffix to job().inFile, the path the request
             // started from.
             r.function = u"restore";
             r.inFile += u".missing";
         },
         {"errorp 2 " + P + "1210E: Input file not found or not accessible: '" + kvz::narrow(job().inFile) +
              ".missing'.\\n",
          summary(), "stop 2"}},
        {"a server whose password fails",
         [](kvztest::JobFixture& f, JobRequest&) {
             // Overwrites the good password from run(). The storage error comes first, then the
             // message that no server is left, then a line for each object, f2 ahead of f1.
             f.writeConfigFile({{"SRV1", "wrong"}});
         },
         {"log 160 " + P +
              "1214E: VRQ Error: 'QPT0137E Authentication failure: the password is not correct.'\\n",
          "errorp 2 " + P + "1201E: There are no Vorquay-Servers available.\\n", "log 150 " + path("data/f2"),
          "log 150 " + path("data/f1"), summary(), "stop 2"}},
        // The password tool's job: no server check, no Norvista; the request follows Config_OK.
        {"a password job",
         [](auto&, JobRequest& r) { r.function = u"password"; },
         {"config", "password SRV1 NODE1"},
         false},
        {"a version job", [](auto&, JobRequest& r) { r.function = u"version"; }, {"config"}, false},
    };
    if (::geteuid() != 0) {  // root may write any file
        const std::string zuq = path("initSID.zuq");
        const std::string refused = "errorp 2 " + P + "1012E: The configfilename '" + zuq +
                                    "' could not be opened for reading/writing!\\n";
        // The lambda copies the path because it runs in the loop below, after zuq has gone out of
        // scope. As the last row, it leaves the read-only mode to no other row.
        cases.push_back({"a read-only configuration file",
                         [zuq](auto&, JobRequest&) { ::chmod(zuq.c_str(), 0400); },
                         {refused, summary(), "stop 2", refused}});
    }
    // run() reports with EXPECT, so one failing row does not keep the next from running; the trace
    // text names the row.
    for (const OpeningCase& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

}  // namespace

namespace {

// A library job's first request index is 10000 times its number while that fits; a service that
// has run more jobs than fit starts again from 0 and never overflows.
TEST(FirstRequestIndexTest, StaysWithinThirtyTwoBitsForEveryJobNumber) {
    struct Row {
        int32_t job;
        int32_t index;
    };
    // The job number is taken modulo 214747 before multiplying: 214746 gives 2147460000, 214747
    // gives 0 and 214749 gives 2 * 10000 = 20000. For INT32_MAX the remainder is 13647, so the
    // index is 136470000.
    for (const Row& r :
         {Row{0, 0}, Row{2, 20000}, Row{214746, 2147460000}, Row{214747, 0}, Row{214749, 20000},
          Row{INT32_MAX, static_cast<int32_t>(10000u * (2147483647u % 214747u))}}) {
        EXPECT_EQ(kestel::InitMessageHandler::firstRequestIndex(r.job), r.index) << r.job;
        // The job's whole block of 10000 indexes has to fit, not just its first. The sum is made
        // in 64 bits so that the check itself cannot overflow.
        EXPECT_LE(int64_t{r.index} + 10000, int64_t{INT32_MAX}) << r.job;
    }
}

}  // namespace
