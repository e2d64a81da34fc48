// The inquiry against a real store: stubs and data objects into the run's lists, the
// object-info versions, and the hand-over of files without a stub.
#include "storage/run/inquire-query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "framework/text/wide.h"
#include "platform/os/byte-order.h"
#include "tests/storage/run/run-fixture.h"

namespace {

class InquireQueryTest : public RunFixture {
  protected:
    InquireMessage request(std::vector<std::pair<std::u16string, std::u16string>> parts,
                           std::u16string target = u"") {
        InquireMessage m = partsRequest<InquireMessage>(parts);
        for (ZOLT_FilePart& p : m.getParts()) p.setTargetName(target);
        return m;
    }
};

const std::u16string kRunA = u"ABCDEF0000000001";
const std::u16string kRunB = u"ABCDEF0000000002";

TEST_F(InquireQueryTest, StubsOfEachFileAreFoundAndDuplicatesCollapseOnlyOutsideRestores) {
    storeStub(u"/data/a", kRunA + u" 1");
    storeStub(u"/data/a", kRunA + u" 1");  // a second copy under the same id
    storeStub(u"/data/b", kRunB + u" 2");
    storeMux(kRunA);
    storeMux(kRunB);

    auto m = request({{u"/data/a", u"ABCDEF"}, {u"/data/b", u"ABCDEF"}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(stubFiles(), (std::vector<std::string>{"/data/b", "/data/a"}));  // greatest description first
    ASSERT_EQ(files_.size(), 2u);
    EXPECT_EQ(files_.at(0).filename, u"/data/a");
    EXPECT_EQ(files_.at(0).server, u"SRV1");
    EXPECT_EQ(found_.server(0), u"SRV1");
    EXPECT_EQ(found_.at(0).savename(), u"\\\\.\\/data/b");
    EXPECT_EQ(found_.at(0).fl_size(), 5);
    EXPECT_TRUE(sets_.empty()) << "data objects are looked up for restores only";

    run_.function = kFunctionRestore;
    files_.clear();
    found_.clear();
    auto again = request({{u"/data/a", u"ABCDEF"}, {u"/data/b", u"ABCDEF"}}, u"/restore/here");
    EXPECT_EQ(queryVlq(again, run_), 0);
    EXPECT_EQ(found_.size(), 3u) << "a restore keeps both copies";
    EXPECT_EQ(found_.at(0).savename(), u"/restore/here/b");
    ASSERT_EQ(sets_.size(), 2u) << "one query per run key";
    EXPECT_EQ(sets_.at(0).mux_filename(), u"\\" + kRunB + u"_0");
    EXPECT_EQ(sets_.at(1).mux_filename(), u"\\" + kRunA + u"_0");
    EXPECT_EQ(sets_.server(1), u"SRV1");
}

TEST_F(InquireQueryTest, RequestWithoutPartsAddsNothingAndAnEmptyNameMatchesEveryFile) {
    storeStub(u"/data/a", kRunA + u" 1");
    auto none = request({});
    EXPECT_EQ(queryVlq(none, run_), 0);
    EXPECT_TRUE(files_.empty());
    EXPECT_TRUE(found_.empty());

    auto empty_name = request({{u"", kRunA}});
    EXPECT_EQ(queryVlq(empty_name, run_), 0);
    EXPECT_EQ(stubFiles(), std::vector<std::string>{"/data/a"});
}

TEST_F(InquireQueryTest, LibraryCallersNameTheirElementByTheBackupId) {
    storeStub(u"/data/a", kRunA + u" 1");
    run_.caller_kind = 2;
    auto m = request({{u"\\\\.\\/data/a", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_EQ(files_.at(0).filename, u"\\" + kRunA);
    EXPECT_EQ(found_.size(), 1u);
}

TEST_F(InquireQueryTest, ObjectInfoVersionsAndShortRecords) {
    // Version 30: a 32-bit size with its top bit set reads as a negative size.
    unsigned char v30[100] = {};
    kvz::bytes::putLE32(v30, 30);
    kvz::bytes::putLE32(v30 + 36, 0x80000000u);
    kvz::bytes::putLE32(v30 + 96, 7);  // iFileNum
    storeObject("kvz", u"\\\\.\\/data/old", kRunA + u" 1", v30, sizeof v30);
    auto m = request({{u"/data/old", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    ASSERT_EQ(found_.size(), 1u);
    EXPECT_EQ(found_.at(0).version(), 30);
    EXPECT_EQ(found_.at(0).fl_size(), -2147483648LL);
    EXPECT_EQ(found_.at(0).fileNum(), 7);

    struct Case {
        const char* name;
        int32_t version;
        uint32_t length;
    } cases[] = {{"/data/v29", 29, 112}, {"/data/short31", 31, 107}, {"/data/short30", 30, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char bytes[112] = {};
        kvz::bytes::putLE32(bytes, static_cast<uint32_t>(c.version));
        storeObject("kvz", u"\\\\.\\" + kvz::widen(c.name), kRunB + u" 1", bytes, c.length);
        // A damaged stored record costs its entry alone: its own line, the run failed.
        auto bad = request({{kvz::widen(c.name), kRunB}});
        output_.clear();
        error_ = 0;
        EXPECT_EQ(queryVlq(bad, run_), 0);
        EXPECT_EQ(output_, std::vector<std::string>{"#ERROR " + std::string(c.name) + "\n"});
        EXPECT_EQ(error_, 2);
        EXPECT_EQ(found_.size(), 1u) << "entries found before stay";
    }
}

// A session that cannot open costs each entry its own line (and fails the run); the request
// itself ends with 0 for datamover, 2 for a library caller, which has no line per entry.
TEST_F(InquireQueryTest, StorageErrorIsReportedWithTheServersText) {
    auto m = request({{u"/data/a", kRunA}, {u"/data/b", kRunA}});
    m.setPassword(u"wrong");
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(log_.count("ZUQ5001E: Vorquay Error:"), 1) << log_.all();
    EXPECT_EQ(output_, (std::vector<std::string>{"#ERROR /data/a\n", "#ERROR /data/b\n"}));
    EXPECT_EQ(error_, 2);
    run_.caller_kind = 2;
    auto library = request({{u"/data/a", kRunA}});
    library.setPassword(u"wrong");
    EXPECT_EQ(queryVlq(library, run_), 2);
    run_.caller_kind = kBackintCaller;

    output_.clear();
    auto bad_server = request({{u"/data/a", kRunA}});
    bad_server.setServer(u"../etc/x");
    EXPECT_EQ(queryVlq(bad_server, run_), 0);
    EXPECT_EQ(log_.count("ZUQ9001E"), 1) << log_.all();
    EXPECT_EQ(output_, std::vector<std::string>{"#ERROR /data/a\n"});
}

TEST_F(InquireQueryTest, MissingConfigurationVariableIsReportedAndTheSessionFails) {
    unsetenv("VLQI_CONFIG");
    auto m = request({{u"/data/a", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(log_.count("ZUQ0059E: You have to set the environment variables"), 1) << log_.all();
    EXPECT_EQ(output_, std::vector<std::string>{"#ERROR /data/a\n"});
    EXPECT_EQ(error_, 2);
}

// One refused call of either query of a restore's inquiry (the stub query: begin, first, middle
// and last answer, end; then the data-object query's), each answered by a lost connection or a
// refusal: one retry on a new session, and the lists hold what one clean inquiry finds, once.
TEST_F(InquireQueryTest, ARefusedCallOfEitherQueryOnceCostsOneRetryAndNothingTwice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::u16string f : {u"/d/a", u"/d/b", u"/d/c"}) storeStub(f, kRunA + u" 1");
    storeMux(kRunA);
    run_.function = kFunctionRestore;
    // One request of every file of the backup: the stub query answers three times, then ends
    // (answer 4); the data-object query is the second begin, with answers 5 and 6.
    const char* cases[] = {
        "vlqBeginQuery:1:-50",
        "vlqGetNextQObj:1:157",
        "vlqGetNextQObj:2:-50",
        "vlqGetNextQObj:4:157",
        "vlqEndQuery:1:-50",
        "vlqBeginQuery:2:157",
        "vlqGetNextQObj:5:-50",
        "vlqGetNextQObj:6:157",
        "vlqEndQuery:2:-50",
        // "Nothing matched" after answers came breaks the query off: it is no end of the answers.
        "vlqGetNextQObj:2:2",
        "vlqGetNextQObj:6:2",
    };
    for (const char* faults : cases) {
        SCOPED_TRACE(faults);
        setenv("VRQ_FAULTS", faults, 1);
        auto scenario = [&] {
            LogCapture log(70);
            auto m = request({{u"", kRunA}});
            const int rc = queryVlq(m, run_);
            const bool ok = rc == 0 && found_.size() == 3 && sets_.size() == 1 && output_.empty() &&
                            error_ == 0 && log.count("ZUQ9001E") == 0 && log.count("ZUQ5001E") == 0 &&
                            log.count("refused (try 1)") == 1 && log.count("refused (try 2)") == 0;
            if (!ok)
                fprintf(stderr, "rc=%d found=%zu sets=%zu error=%d\n%s", rc, found_.size(), sets_.size(),
                        error_, log.all().c_str());
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

// A refusal that stays costs the entries its query asks for alone: each gets one "#ERROR" line
// and leaves the request and the file list, the run fails; the other entries are found as ever.
// For a library caller the request fails.
TEST_F(InquireQueryTest, ARefusalThatStaysCostsTheEntriesItReachesAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeStub(u"/d/a", kRunA + u" 1");
    storeStub(u"/d/b", kRunA + u" 1");
    storeStub(u"/d/c", kRunB + u" 1");
    storeMux(kRunA);
    storeMux(kRunB);
    run_.function = kFunctionRestore;
    struct Case {
        const char* faults;
        int caller;
        int rc;
        std::vector<std::string> lost;  // "#ERROR" lines
        std::vector<std::string> kept;  // the request's parts afterwards
    };
    const Case cases[] = {
        // The stub query of /d/a (begins 1 and 2).
        {"vlqBeginQuery:1-2:-50", kBackintCaller, 0, {"#ERROR /d/a\n"}, {"/d/b", "/d/c"}},
        {"vlqGetNextQObj:1-2:157", kBackintCaller, 0, {"#ERROR /d/a\n"}, {"/d/b", "/d/c"}},
        // Every call: every entry.
        {"vlqBeginQuery:1+:157", kBackintCaller, 0, {"#ERROR /d/a\n", "#ERROR /d/b\n", "#ERROR /d/c\n"}, {}},
        // The data objects of backup A (asked after B's: begins 5 and 6): its two entries.
        {"vlqBeginQuery:5+:-50", kBackintCaller, 0, {"#ERROR /d/a\n", "#ERROR /d/b\n"}, {"/d/c"}},
        {"vlqEndQuery:5+:157", kBackintCaller, 0, {"#ERROR /d/a\n", "#ERROR /d/b\n"}, {"/d/c"}},
        {"vlqBeginQuery:1+:157", 2, 2, {"#ERROR /d/a\n", "#ERROR /d/b\n", "#ERROR /d/c\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            LogCapture log(50);
            run_.caller_kind = c.caller;
            auto m = request({{u"/d/a", kRunA}, {u"/d/b", kRunA}, {u"/d/c", kRunB}});
            const int rc = queryVlq(m, run_);
            std::vector<std::string> kept;
            for (const ZOLT_FilePart& p : m.getParts()) kept.push_back(kvz::toMultibyte(p.getFilename()));
            std::vector<std::string> listed;
            for (const auto& e : files_.items()) listed.push_back(kvz::toMultibyte(e->filename));
            std::sort(listed.begin(), listed.end());
            std::vector<std::string> stubs = stubFiles();
            std::sort(stubs.begin(), stubs.end());
            const bool ok =
                rc == c.rc && output_ == c.lost && error_ == (c.lost.empty() ? 0 : 2) &&
                log.count("ZUQ9001E") == 0 &&
                (c.caller != kBackintCaller || (kept == c.kept && listed == c.kept && stubs == c.kept));
            if (!ok) {
                fprintf(stderr, "rc=%d error=%d\n", rc, error_);
                for (const auto& l : output_) fprintf(stderr, "out: %s", l.c_str());
                for (const auto& k : kept) fprintf(stderr, "kept: %s\n", k.c_str());
                for (const auto& k : listed) fprintf(stderr, "listed: %s\n", k.c_str());
                for (const auto& k : stubs) fprintf(stderr, "stub: %s\n", k.c_str());
                fprintf(stderr, "%s", log.all().c_str());
            }
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

// Entries are known by what they asked for: the same file in two backups, the data objects of one
// refused for good, costs only that backup's entry. A stored stub without a whole backup id costs
// the entry that found it, with its reason, and nothing else.
TEST_F(InquireQueryTest, ALostEntryIsKnownByItsBackupAndADamagedStubCostsItsOwnEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeStub(u"/d/f", kRunA + u" 1");
    storeStub(u"/d/f", kRunB + u" 1");
    storeStub(u"/d/s", u"SHORT 1");
    storeMux(kRunA);
    storeMux(kRunB);
    run_.function = kFunctionRestore;
    const struct {
        const char* faults;
        std::vector<std::pair<std::u16string, std::u16string>> parts;
        std::vector<std::string> lost;
        std::vector<std::string> kept;  // the request's parts afterwards, "<file> <backup id>"
    } cases[] = {
        // Stub queries are begins 1 and 2; B's data objects (the greater id first) 3 and 4.
        {"vlqBeginQuery:3-4:-50",
         {{u"/d/f", kRunA}, {u"/d/f", kRunB}},
         {"#ERROR /d/f\n"},
         {"/d/f " + kvz::toMultibyte(kRunA)}},
        {"", {{u"/d/s", u"SHORT"}, {u"/d/f", kRunA}}, {"#ERROR /d/s\n"}, {"/d/f " + kvz::toMultibyte(kRunA)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            LogCapture log(50);
            auto m = request(c.parts);
            queryVlq(m, run_);
            std::vector<std::string> kept;
            for (const ZOLT_FilePart& p : m.getParts())
                kept.push_back(kvz::toMultibyte(p.getFilename()) + " " +
                               kvz::toMultibyte(p.getDescription()));
            std::vector<std::string> stubs;
            for (size_t i = 0; i < found_.size(); ++i)
                stubs.push_back(kvz::toMultibyte(found_.at(i).fileName()) + " " +
                                kvz::toMultibyte(found_.at(i).description()).substr(0, 16));
            const bool ok = output_ == c.lost && kept == c.kept && stubs == c.kept && error_ == 2 &&
                            log.count("ZUQ9001E") == 0 && log.count("ZUQ5001E") == 1;
            if (!ok) {
                for (const auto& l : output_) fprintf(stderr, "out: %s", l.c_str());
                for (const auto& k : kept) fprintf(stderr, "kept: %s\n", k.c_str());
                for (const auto& k : stubs) fprintf(stderr, "stub: %s\n", k.c_str());
                fprintf(stderr, "%s", log.all().c_str());
            }
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

// The engine the tests install: records its input list and writes a fixed output.
std::string engineInput;
std::vector<std::string> engineArgs;
std::string engineOutput;
bool engineWrites = true;
int engineResult = 0;

int testEngine(int argc, char** argv, char** envp) {
    engineArgs.assign(argv, argv + argc);
    EXPECT_EQ(std::string(envp[0]), "TEST=YES");
    EXPECT_EQ(envp[1], nullptr);
    std::ifstream in(argv[6]);
    engineInput.assign(std::istreambuf_iterator<char>(in), {});
    if (engineWrites) std::ofstream(argv[8]) << engineOutput;
    return engineResult;
}

TEST_F(InquireQueryTest, FilesWithoutStubGoToTheClassicEngineWhenAsked) {
    storeStub(u"/data/a", kRunA + u" 1");
    setenv("V2RESTORE", "yes", 1);
    setClassicEngine(testEngine);
    engineWrites = true;
    engineOutput = "#RESTORED x\nZUQ1234W: warned\nZUQ1234I: told\nQPT1234E text\n plain\nZUQ1234E: bad\n" +
                   std::string(3000, 'y') + "\n";
    run_.profile = u"/etc/profile.utl";
    run_.function_word = u"restore";

    // Two requests of one backup id; only the second has no stub.
    auto m = request({{u"/data/a", kRunA}, {u"/data/missing", kRunA}, {u"", u"ZZZZZZ"}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_EQ(files_.at(0).filename, u"/data/a");
    EXPECT_EQ(engineInput, "ABCDEF0000000001 /data/missing \n#NULL  \n");
    ASSERT_EQ(engineArgs.size(), 9u);
    EXPECT_EQ(engineArgs[0], "v2restore");
    EXPECT_EQ(engineArgs[2], "/etc/profile.utl.v2");
    EXPECT_EQ(engineArgs[4], "restore");
    EXPECT_EQ(output_, (std::vector<std::string>{"#RESTORED x\n", "ZUQ1234W: warned\n", "QPT1234E text\n",
                                                 "ZUQ1234E: bad\n"}));
    EXPECT_FALSE(std::filesystem::exists(engineArgs[6])) << "the hand-over's folder is removed";
    EXPECT_EQ(error_, 0);

    // An engine that writes nothing: its output list is made empty, no stale output is read and
    // the inquiry goes on.
    engineWrites = false;
    output_.clear();
    auto again = request({{u"/data/missing", kRunA}});
    EXPECT_EQ(queryVlq(again, run_), 0);
    EXPECT_TRUE(output_.empty());
    EXPECT_EQ(error_, 0);
    EXPECT_EQ(log_.count("ZUQ2500E"), 0);

    // A failed engine run fails the run.
    engineResult = 2;
    auto failed = request({{u"/data/missing", kRunA}});
    EXPECT_EQ(queryVlq(failed, run_), 0);
    EXPECT_EQ(error_, 2);
    engineResult = 0;

    unsetenv("V2RESTORE");
    setClassicEngine(nullptr);
}

// In a restore every file handed over ends with exactly one result line: the engine's, or
// "#ERROR" for each request it left unanswered, which fails the run like a failed engine run.
TEST_F(InquireQueryTest, EveryFileOfAHandedOverRestoreEndsWithOneResultLine) {
    setenv("V2RESTORE", "yes", 1);
    setClassicEngine(testEngine);
    run_.function = kFunctionRestore;
    const std::string restored = "#RESTORED ABCDEF0000000001 /data/m1\n";
    struct Case {
        const char* name;
        bool writes;
        std::string output;
        int result;
        std::vector<std::string> lines;
        int error;
    } cases[] = {
        {"all answered",
         true,
         restored + "#NOTFOUND /data/m2\n#ERROR /data/m1\n",
         0,
         {restored, "#NOTFOUND /data/m2\n", "#ERROR /data/m1\n"},
         0},
        {"no output list", false, "", 0, {"#ERROR /data/m1\n", "#ERROR /data/m2\n", "#ERROR /data/m1\n"}, 2},
        {"failed with a message",
         true,
         "ZUQ0016E: Not enough sessions\n" + restored,
         2,
         {"ZUQ0016E: Not enough sessions\n", restored, "#ERROR /data/m1\n", "#ERROR /data/m2\n"},
         2},
        {"a line for another file",
         true,
         "#RESTORED ABCDEF0000000001 /data/m1x\n",
         1,
         {"#RESTORED ABCDEF0000000001 /data/m1x\n", "#ERROR /data/m1\n", "#ERROR /data/m2\n",
          "#ERROR /data/m1\n"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engineWrites = c.writes;
        engineOutput = c.output;
        engineResult = c.result;
        output_.clear();
        error_ = 0;
        // One file under two backup ids, another under one; an empty name gets no line of its own.
        auto m = request({{u"/data/m1", kRunA}, {u"/data/m2", kRunA}, {u"/data/m1", kRunB}, {u"", kRunB}});
        EXPECT_EQ(queryVlq(m, run_), 0);
        EXPECT_EQ(output_, c.lines);
        EXPECT_EQ(error_, c.error);
        EXPECT_EQ(log_.count("ZUQ2500E"), 0);
    }
    engineWrites = true;
    engineResult = 0;
    unsetenv("V2RESTORE");
    setClassicEngine(nullptr);
}

TEST_F(InquireQueryTest, WithoutV2RestoreMissingFilesStayAndNoEngineRuns) {
    setClassicEngine(testEngine);
    engineArgs.clear();
    auto m = request({{u"/data/missing", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(files_.size(), 1u);
    EXPECT_TRUE(engineArgs.empty());
    setClassicEngine(nullptr);
}

}  // namespace
