// The configuration request against a real controller and a scripted service.
#include <ace/Malloc_Base.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

#include "engine/control/trap-sender.h"
#include "engine/handlers/config-message-handler.h"
#include "framework/task/ace-allocator.h"
#include "framework/task/aligned-ace-allocator.h"
#include "tests/engine/handlers/handler-fixture.h"
#include "tests/support/temp-dir.h"

namespace handlertest {
namespace {

// A trace receiver: connections wait in its backlog.
kvz::os::Socket& traceListener() {
    // Port 0 lets the system pick a free port, which config() reads back from the socket. Being
    // static, the listener keeps that port open for all tests of the process.
    static kvz::os::Socket listener = kvz::os::Socket::listen("", 0);
    return listener;
}

// A request that the handler accepts as it stands; tests change single fields to reach other
// cases. The one argument fills both block sizes. Trace flags are left alone, so a test that
// depends on them sets them itself.
ConfigMessage config(int32_t blocksize = 65536) {
    ConfigMessage m;
    m.setTracePort(traceListener().localAddress().port());
    m.setMaxSessions(1);
    m.setMultiplexing(1);
    m.setBlocksize(blocksize);
    m.setBlocksize2(blocksize);
    m.setReport(5);
    m.setBatch(1);
    m.setFilestodo(3);
    m.setBytestodo(3000);
    m.setRedolog(2);
    m.setRunId(u"RUN42");
    m.setLogserverpasswd(u"S3cret-pw");
    return m;
}

class Config : public HandlerTest {
  public:
    // Public because expectTrapDestinations is a free function and cannot reach the protected
    // members.
    std::optional<int> run(const ConfigMessage& m) { return backintRun(m); }
    ZOLT_Control& control() { return *ctrl_; }

  protected:
    // A backint backup run: the request, Config_OK when `ok`, then Stop; the loop's result.
    std::optional<int> backintRun(const ConfigMessage& m, bool ok = true) {
        std::vector<Peer::Step> steps = {Peer::send(m)};
        // When the request is accepted, the peer holds Stop back until Config_OK has arrived. For
        // a refused request `ok` must be false, as the peer would otherwise wait for a frame that
        // is not sent.
        if (ok) steps.push_back(Peer::expect(Config_OK_Message::kType));
        steps.push_back(Peer::send(stop()));
        steps.push_back(Peer::collect());
        startPeer(std::move(steps));
        return runLoop(backint("backup"));
    }
    // A library run's opening exchange: the dispatch's result.
    int libraryOpening(const ConfigMessage& m, int32_t recordBlockSize = 65536) {
        // No Stop is scripted because no loop runs: the caller gets the result of a single
        // dispatch. The recording host has to be in place before that dispatch, or its lines would
        // be missing from HostLines.
        startPeer({Peer::send(m), Peer::collect()});
        ZOLT_Control& ctrl = library(6, recordBlockSize);
        ctrl.setCallbacks(kRecordingHost);
        ctrl.stat_info.type = 1;
        return ctrl.recvConfigMessage();
    }
};

TEST_F(Config, BackintRunStoresTheFieldsAndAnswersConfigOk) {
    ConfigMessage m = config(65536);
    m.setTraceflags(55);  // ZUQ2017I needs 55
    EXPECT_EQ(backintRun(m), 0);
    const ZOLT_StatInfo& s = ctrl_->stat_info;
    EXPECT_EQ(s.blocksize, 65536);
    EXPECT_EQ(s.filestodo, 3);
    EXPECT_EQ(s.report, 5);
    EXPECT_EQ(s.redolog, 2);
    EXPECT_EQ(s.runid, u"RUN42");
    EXPECT_EQ(s.logserverpasswd, u"S3cret-pw");
    EXPECT_EQ(ctrl_->geterror(), 0);
    // A backint run is a process of its own: its FRONTEND and BACKEND inherit the run id.
    ASSERT_NE(std::getenv("BACK_RUNID"), nullptr);
    EXPECT_STREQ(std::getenv("BACK_RUNID"), "RUN42");
    // The environment belongs to the whole test process. Left set, the variable would break the
    // later check that a library run does not export the run id.
    unsetenv("BACK_RUNID");
    finish();
    EXPECT_EQ(log_.count("ZUQ2017I"), 1u);
    EXPECT_NE(log_.textOf("ZUQ2017I").find("Blocksize is set to 65536 bytes"), std::string::npos);
}

struct TrapRow {
    int32_t index;
    std::u16string host, community;
    int32_t level;
};

// A backint run configured with `rows` as trap parts: the controller's destinations after it.
void expectTrapDestinations(Config& test, const std::vector<TrapRow>& rows) {
    // Starts from the accepted request, so the trap parts are the only difference between the
    // callers.
    ConfigMessage m = config();
    std::vector<ZOLT_SNMPPart> parts;
    for (const TrapRow& r : rows) {
        ZOLT_SNMPPart part;
        part.setIndex(r.index);
        part.setHost(r.host);
        part.setCommunity(r.community);
        part.setLevel(r.level);
        parts.push_back(part);
    }
    m.setParts(parts);
    EXPECT_EQ(test.run(m), 0);
    unsetenv("BACK_RUNID");
    // These pointers refer to entries of the controller's own list. They are good only until
    // finish() destroys the controller, which is why the callers call it last.
    const std::vector<const ZOLT_TrapDestination*> got(test.control().trap_list->begin(),
                                                       test.control().trap_list->end());
    // Guards the indexing below. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got[i]->index(), rows[i].index);
        EXPECT_EQ(got[i]->host(), rows[i].host);
        EXPECT_EQ(got[i]->community(), rows[i].community);
        EXPECT_EQ(got[i]->level(), rows[i].level);
    }
}

TEST_F(Config, WithoutTrapPartsNoDestinationIsKept) {
    expectTrapDestinations(*this, {});
    finish();
}

TEST_F(Config, TrapDestinationsAreAppendedInTheOrderOfTheParts) {
    expectTrapDestinations(
        *this, {{0, u"127.0.0.1", u"public", 1}, {1, u"10.1.2.3", u"ops", 3}, {2, u"backup-host", u"", 2}});
    // Checked again although the helper did so, because a failure there does not stop this test
    // and front() on an empty list is undefined.
    ASSERT_EQ(control().trap_list->size(), 3u);
    EXPECT_EQ(control().trap_list->front()->address(), htonl(0x7f000001u));
    EXPECT_EQ(control().trap_list->back()->address(), 0xffffffffu);  // no dotted address
    finish();
}

TEST_F(Config, LibraryRunKeepsItsBlockSizeAndSendsNoConfigOk) {
    // The request asks for 65536, but the run was opened with a record block size of 131072, and
    // that one stays.
    EXPECT_EQ(libraryOpening(config(65536), 131072), 0);
    EXPECT_EQ(ctrl_->stat_info.blocksize, 131072);
    EXPECT_TRUE(replyTypes(finish()).empty());
}

TEST_F(Config, VerbosityFollowsTheTraceFlagsWithAFloorOf50) {
    // The verbosity is the largest of 50, the trace flags and a usable ZOLT_DEBUG. Flags 75 with
    // "60" give 75, flags 0 with "60" give 60. "101" and "abc" count as not given and leave 50.
    const struct {
        uint32_t flags;
        const char* debug;
        int32_t verbosity;
    } cases[] = {{0, nullptr, 50}, {30, nullptr, 50}, {75, nullptr, 75}, {0, "60", 60},
                 {75, "60", 75},   {0, "101", 50},    {0, "abc", 50}};
    for (const auto& c : cases) {
        // Must be set before the opening, since the verbosity is worked out while the
        // configuration is handled.
        if (c.debug) env_.set("ZOLT_DEBUG", c.debug);
        ConfigMessage m = config();
        m.setTraceflags(c.flags);
        EXPECT_EQ(libraryOpening(m), 0);
        EXPECT_EQ(LOG_context_->verbosity(), c.verbosity) << c.flags << " " << (c.debug ? c.debug : "-");
        // Only the flags of the request open the trace: ZOLT_DEBUG "60" with flags 0 raises the
        // verbosity but leaves the trace closed.
        EXPECT_EQ(ctrl_->trace_open, c.flags > 0) << c.flags;
        EXPECT_EQ(ctrl_->geterror(), 0);
        finish();
        // Without this the next row would inherit the value, and a row with a null entry would no
        // longer test the unset case.
        env_.unset("ZOLT_DEBUG");
    }
}

TEST_F(Config, ABlockSizeNotAMultipleOf4096IsRefusedAfterTheEarlierFields) {
    // 10000 leaves a remainder of 1808 when divided by 4096. 0 leaves none, yet it is refused as
    // well.
    for (int32_t size : {10000, 0}) {
        ConfigMessage m = config(size);
        m.setRetries(7);
        // The command serves as a probe: were it started, ZUQ2013I would be in the log, and the
        // count below shows that it is not.
        m.setFrontend(u"touch /nonexistent-dir/x");
        testing::internal::CaptureStdout();
        // The loop still ends with 0, because Stop is handled as usual. The refusal shows in
        // geterror(), which is 2.
        EXPECT_EQ(backintRun(m, false), 0) << size;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ZUQ9999D: BUFFSIZE must be multiples of 4096, currently set is " +
                           std::to_string(size) + ".\n"),
                  std::string::npos)
            << out;
        const ZOLT_StatInfo& s = ctrl_->stat_info;
        EXPECT_EQ(s.retries, 7);    // before the check
        EXPECT_EQ(s.filestodo, 0);  // after it: untouched
        EXPECT_EQ(s.report, 0);
        EXPECT_TRUE(s.runid.empty());
        EXPECT_EQ(ctrl_->geterror(), 2);
        const auto frames = finish();
        const auto errors = framesOf(frames, ErrorMessage::kType);
        // Exactly one error goes to the service and its text is empty; the reason with the
        // offending size appears on standard output only.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(kvztest::decodeFrame<ErrorMessage>(errors[0]).getText().empty());
        EXPECT_TRUE(framesOf(frames, Config_OK_Message::kType).empty());
        EXPECT_EQ(log_.count("ZUQ2013I"), 0u);
        // The log outlives the controller, so it is emptied to let the next size start from a
        // count of zero.
        log_.clear();
    }
}

TEST_F(Config, SessionCountAndMultiplexingOutOfRangeAreRefusedWholly) {
    // Each row breaks one limit by one step and keeps the other field valid. The values 256 and 8,
    // just inside the upper limits, are tried after the loop.
    const struct {
        int32_t sessions;
        int32_t multiplexing;
        const char* field;
        const char* value;
    } cases[] = {{-1, 1, "maxSessions", "-1"},
                 {257, 1, "maxSessions", "257"},
                 {1, 0, "multiplexing", "0"},
                 {1, 9, "multiplexing", "9"}};
    for (const auto& c : cases) {
        ConfigMessage m = config();
        m.setMaxSessions(c.sessions);
        m.setMultiplexing(c.multiplexing);
        EXPECT_EQ(libraryOpening(m), -1) << c.field;
        // In the rows with a bad multiplexing the session count of 1 is valid, yet it is not
        // stored either: both limits are checked before any of these fields is taken over.
        EXPECT_EQ(ctrl_->stat_info.maxSessions, 0);
        EXPECT_EQ(ctrl_->stat_info.filestodo, 0);
        EXPECT_EQ(ctrl_->geterror(), 2);
        const auto frames = finish();
        EXPECT_GE(errorTexts(frames).count(""), 1u) << c.field;
        // The host's line names the field and the value, while the service sees only an empty
        // text. Host lines pile up over the rows, so each row looks for its own wording.
        EXPECT_TRUE(HostLines::instance().holds(std::string(c.field) + " out of range: " + c.value))
            << c.field;
        log_.clear();
    }
    // The bounds themselves are taken.
    ConfigMessage m = config();
    m.setMaxSessions(256);
    m.setMultiplexing(8);
    EXPECT_EQ(libraryOpening(m), 0);
    EXPECT_EQ(ctrl_->stat_info.maxSessions, 256);
    EXPECT_EQ(ctrl_->stat_info.multiplexing, 8);
    finish();
}

TEST_F(Config, RoundRobinPutsAPoolInFrontOfTheAlignedAllocator) {
    // An unset variable is silent, whereas a set one that gives no positive count brings the
    // warning. Both end with the aligned allocator alone; only "8" puts a pool in front.
    const struct {
        const char* value;  // null: unset
        bool warning;
        uint32_t pool;  // 0: the aligned allocator alone
    } cases[] = {{nullptr, false, 0}, {"", true, 0}, {"0", true, 0}, {"abc", true, 0}, {"8", false, 8}};
    int32_t blockSize = 4096;
    for (const auto& c : cases) {
        // Starting from 4096, the first row runs with 8192 and the last with 24576.
        blockSize += 4096;  // a new block size installs a new pair
        std::optional<std::string> value;
        if (c.value) value = c.value;
        testing::internal::CaptureStdout();
        kvz::handlers::installBlockAllocators(blockSize, value);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("WARNING: environment-variable ROUND_ROBIN is ignored") != std::string::npos,
                  c.warning)
            << (c.value ? c.value : "unset");
        ACE_Allocator* installed = ACE_Allocator::instance();
        if (c.pool == 0) {
            auto* aligned = dynamic_cast<OKR_AlignedAceAllocator*>(installed);
            ASSERT_NE(aligned, nullptr);
            // Blocks are requested 20 bytes larger than the block size, so 8192 becomes 8212. The
            // pool must use the same figure as the allocator behind it.
            EXPECT_EQ(aligned->blockRequestSize(), static_cast<uint32_t>(blockSize) + 20);
        } else {
            auto* pool = dynamic_cast<OKR_AceAllocator*>(installed);
            ASSERT_NE(pool, nullptr);
            EXPECT_EQ(pool->numBlocks(), c.pool);
            EXPECT_EQ(pool->blockRequestSize(), static_cast<uint32_t>(blockSize) + 20);
            // The pool does not replace the aligned allocator but passes on to it, so the
            // alignment is kept for pooled blocks.
            EXPECT_NE(dynamic_cast<OKR_AlignedAceAllocator*>(pool->delegate()), nullptr);
        }
    }
    // The same block size and count keep the installed pair.
    ACE_Allocator* before = ACE_Allocator::instance();
    testing::internal::CaptureStdout();
    // Repeats the last row, block size 24576 and count 8. The pointer comparison shows that no
    // second pair is put in place of the one in use.
    kvz::handlers::installBlockAllocators(blockSize, std::string("8"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ACE_Allocator::instance(), before);
}

TEST_F(Config, AtoiReadsAsTheRunTimeDoes) {
    // Leading blanks and a sign are accepted and reading stops at the first other character, so "
    // 12x" gives 12. Text without digits gives 0, and a number too large is held at 2147483647.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"8", 8},   {"  12x", 12}, {"-3", -3}, {"+4", 4},
                 {"abc", 0}, {"", 0},       {" ", 0},   {"99999999999", 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(kvz::handlers::atoiValue(c.text), c.value) << c.text;
}

TEST_F(Config, FrontendRunsWithTheRunIdAndItsFailureIsLoggedOnly) {
    kvztest::TempDir dir("kvz-frontend");
    const std::string out = dir.file("runid");
    // The first command writes the run id it sees to a file, which proves that the variable
    // reached the child process. The second fails with exit code 3.
    const struct {
        std::string command;
        bool fails;
    } cases[] = {{"printf %s \"$BACK_RUNID\" > " + out, false}, {"exit 3", true}};
    for (const auto& c : cases) {
        ConfigMessage m = config();
        m.setFrontend(kvz::widen(c.command));
        m.setTraceflags(55);
        // The opening succeeds for both rows; the failing command adds ZUQ2010E to the log and
        // changes nothing else checked here.
        EXPECT_EQ(libraryOpening(m), 0);
        finish();
        EXPECT_EQ(log_.count("ZUQ2013I"), 1u);
        EXPECT_EQ(log_.count("ZUQ2014I"), 1u);
        EXPECT_EQ(log_.count("ZUQ2010E"), c.fails ? 1u : 0u);
        EXPECT_EQ(log_.count("ZUQ2017I"), 1u);
        log_.clear();
    }
    // The file comes from the first row and is still there because the temporary directory lives
    // until the test ends.
    std::ifstream in(out);
    std::string runid;
    std::getline(in, runid);
    EXPECT_EQ(runid, "RUN42");
    // A library run leaves its host's environment alone.
    EXPECT_EQ(std::getenv("BACK_RUNID"), nullptr);
}

TEST_F(Config, NoTraceLineShowsTheLogServerPassword) {
    log_.setVerbosity(80);  // every field's trace line
    ConfigMessage m = config();
    EXPECT_EQ(libraryOpening(m), 0);
    finish();
    // Counts the message dumps, because the search for the password would also pass if no dump had
    // been written at all.
    size_t traces = 0;
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.text.find("S3cret-pw"), std::string::npos) << line.text;
        if (line.text.find("Message block:") != std::string::npos) ++traces;
    }
    EXPECT_EQ(traces, 1u);
    size_t masked = 0;
    for (const auto& line : log_.lines())
        masked += line.text.find("logserverpasswd = ********") != std::string::npos;
    // The field must still appear once, with its value masked, so leaving the line out altogether
    // would fail too.
    EXPECT_EQ(masked, 1u);
}

}  // namespace
}  // namespace handlertest
