// The log-file vendor session through the real library: handles, message texts, the local log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/os/process.h"
#include "tests/dbvendor/lfm-library.h"
#include "tests/support/temp-dir.h"

namespace {

using lfmtest::lfmLib;
using lfmtest::message;

// Calls the vendor library's open, close and message functions and compares session numbers, texts
// and log contents with fixed values. The fixture's setup fails a test before its body when the
// library did not load. The storage text and the choice of log file belong to the process rather
// than to one session, so tests open before they look at texts and judge the log by what was
// added. Because the log's place is settled once per process, the last test runs this binary again
// for each setting and steers the child test through environment variables.
class LfmSession : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lfmLib().ok()) << lfmLib().error; }
    // Moves on by one character after a hit, so overlapping occurrences count as well.
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
};

TEST_F(LfmSession, OpenHandsOut42WhateverTheVariableHeld) {
    // 42 itself cannot show whether the call wrote anything; the other values can, and they lie on
    // both sides of zero.
    for (int before : {-5, -1, 0, 1, 7, 42, INT_MAX}) {
        int session = before;
        EXPECT_EQ(lfmLib().open("QX4", "QX4DB", "QX4", nullptr, 3, nullptr, &session), 0) << before;
        EXPECT_EQ(session, 42) << before;
    }
}

TEST_F(LfmSession, MessageTextsAtEveryBorderWithAndWithoutTheStorageText) {
    const int session = lfmtest::lfmSession();
    ASSERT_EQ(session, 42);
    struct Row {
        int code;
        const char* text;
    };
    // Codes stand in pairs where the wording changes: 63 is still a warning and 64 an error, 255
    // an error and 256 a warning again, 511 a warning and 512 an error. Codes with a text of their
    // own, such as 71 or 513, lie inside those ranges.
    const Row rows[] = {
        {-5, "Anonymous message code"},
        {0, "Operation returned ok"},
        {31, "Anonymous message code"},
        {32, "General KVZ LfmVnd library warning"},
        {33, "Anonymous warning code"},
        {63, "Anonymous warning code"},
        {64, "General KVZ LfmVnd library error"},
        {65, "Anonymous error code"},
        {71, "Command not supported"},
        {255, "Anonymous error code"},
        {256, "Anonymous warning code"},
        {257, "File write to disk suspect"},
        {258, "The size of one retrieved file does not match the expectations"},
        {511, "Anonymous warning code"},
        {512, "Anonymous error code"},
        {513, "File write to disk failed"},
        {514, "Archive type not supported"},
        {515, "Memory allocation failed"},
        {516, "Anonymous error code"},
    };
    // Right after the open the storage text is the one okrinit left.
    for (const Row& row : rows) {
        const std::string bare = std::to_string(row.code) + ": " + row.text;
        // Handles 42 and 0 both get the storage text appended, while -1 leaves it off: code 0 then
        // ends at "0: Operation returned ok".
        EXPECT_EQ(message(42, row.code), bare + ": processed ok") << row.code;
        EXPECT_EQ(message(0, row.code), bare + ": processed ok") << row.code;
        EXPECT_EQ(message(-1, row.code), bare) << row.code;
    }
}

TEST_F(LfmSession, MessageFillsTheWholeBufferAndReturns0) {
    lfmtest::lfmSession();
    char text[1024];
    // With every byte preset to 'x', a zero behind the text can only come from the call. The text
    // has 39 characters, so bytes 39 to 1023 must be zero.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(lfmLib().getMsg(42, 100, text), 0);
    const size_t length = ::strnlen(text, sizeof text);
    EXPECT_EQ(std::string(text, length), "100: Anonymous error code: processed ok");
    for (size_t i = length; i < sizeof text; ++i) ASSERT_EQ(text[i], 0) << i;
    EXPECT_EQ(lfmLib().getMsg(-1, 100, nullptr), 0);
}

TEST_F(LfmSession, CloseChangesNothingAndTwoOpensInitialiseTwice) {
    lfmtest::lfmSession();
    const std::string before = kvztest::readFile(lfmtest::lfmLogPath());
    EXPECT_EQ(lfmLib().close(42), 0);
    EXPECT_EQ(lfmLib().close(-3), 0);
    EXPECT_EQ(message(42, 64), "64: General KVZ LfmVnd library error: processed ok");
    lfmtest::lfmSession();
    lfmtest::lfmSession();
    const std::string after = kvztest::readFile(lfmtest::lfmLogPath());
    // Stops here if the log did not grow, since substr throws when its start lies beyond the end.
    ASSERT_GT(after.size(), before.size());
    const std::string added = after.substr(before.size());
    EXPECT_EQ(count(added, "Call okrinit("), 2u);
    // These come from closing 42 and -3, so a handle that no open gave out is logged too.
    EXPECT_EQ(count(added, "LfmVndSessionClose(): { BEGIN"), 2u);
    EXPECT_NE(added.find("trace_file=0x"), std::string::npos);
    EXPECT_NE(added.find("->\"/tmp/kvzqx4_log\""), std::string::npos);
    EXPECT_EQ(count(added, "TraceEnvironment(): ZOLT_PROFILE="), 2u);
}

// Runs in a child process of its own (see FreshProcess below): opens twice, the second time with
// QX4_DIAGPATH changed, so that only the first decides the log.
TEST(LfmChild, OpensTwiceInAFreshProcess) {
    const char* mode = std::getenv("LFM_CHILD_DIAG");
    if (!mode) GTEST_SKIP() << "runs only as a child";
    const std::string m = mode;
    // The words "unset" and "empty" stand for two states of the variable; other values are taken
    // as the log directory itself.
    if (m == "unset") {
        ::unsetenv("QX4_DIAGPATH");
    } else if (m == "empty") {
        ::setenv("QX4_DIAGPATH", "", 1);
    } else {
        ::setenv("QX4_DIAGPATH", mode, 1);
    }
    ASSERT_TRUE(lfmLib().ok()) << lfmLib().error;
    int session = 0;
    ASSERT_EQ(lfmLib().open(std::getenv("LFM_CHILD_MARK"), "DB", "SID", nullptr, 0, nullptr, &session), 0);
    ::setenv("QX4_DIAGPATH", std::getenv("LFM_CHILD_SECOND"), 1);
    ASSERT_EQ(lfmLib().open("SECOND", "DB", "SID", nullptr, 0, nullptr, &session), 0);
    EXPECT_EQ(session, 42);
}

TEST_F(LfmSession, TheLocalLogIsNamedByTheFirstOpenOfAProcess) {
    kvztest::TempDir dir("lfm-log");
    const std::string first = dir.file("first"), second = dir.file("second");
    // Both directories exist beforehand, so a log missing from the second cannot be blamed on a
    // missing directory.
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    const std::string shared = "/tmp/kvzqx4_log.archive";
    struct stat st {};
    if (::stat(shared.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        GTEST_SKIP() << shared << " belongs to another user";
    struct Row {
        std::string mode;
        std::string log;
    };
    for (const Row& row :
         {Row{first, first + "/kvzqx4_log.archive"}, Row{"unset", shared}, Row{"empty", shared}}) {
        // Process id and mode make the mark tell this run's lines from older ones in the shared
        // log, for example "M123unset" for process 123. The mode needs at least five characters,
        // or the start position wraps around and substr throws.
        const std::string mark = "M" + std::to_string(::getpid()) + row.mode.substr(row.mode.size() - 5);
        kvz::os::ProcessOptions options;
        // The filter keeps the child to its own test; without it the child would run this test
        // again and start further children.
        options.argv = {"/proc/self/exe", "--gtest_filter=LfmChild.*"};
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        options.environment = {"LFM_CHILD_DIAG=" + row.mode, "LFM_CHILD_MARK=" + mark,
                               "LFM_CHILD_SECOND=" + second};
        auto child = kvz::os::ChildProcess::start(options);
        // Reads to the end before waiting, because a child blocked on a full pipe would not exit.
        const std::string out = child.readAll();
        ASSERT_EQ(child.wait(), 0) << out;
        const std::string log = kvztest::readFile(row.log);
        EXPECT_NE(log.find("dbInstance=0x"), std::string::npos) << row.mode;
        EXPECT_NE(log.find("->\"" + mark + "\""), std::string::npos) << row.mode;
        EXPECT_NE(log.find("->\"SECOND\""), std::string::npos)
            << row.mode << ": the second open logs there too";
        EXPECT_NE(log.find("\r\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(second + "/kvzqx4_log.archive")) << row.mode;
    }
    struct stat own {};
    // Permissions are checked only on the log in the new temporary directory, as the shared one
    // may have existed before this run.
    ASSERT_EQ(::stat((first + "/kvzqx4_log.archive").c_str(), &own), 0);
    EXPECT_EQ(own.st_mode & 0777, 0600u);
}

}  // namespace
