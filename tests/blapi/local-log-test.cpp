// The local log file: its bytes, appending, refused and failed opens, numbered messages copied to
// the library's local log, and lines from many threads at once.
#include "blapi/local-log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blapi/blapi.h"
#include "blapi/okr.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace {

namespace fs = std::filesystem;

// Runs local log objects against real files in a temporary folder and compares the bytes on disk
// and the text on standard output with what is expected. Messages go in through one small helper,
// and a second helper redirects descriptor 1 so that the failure reports of a log can be counted.
// The fixture clears the home variable, because its value decides whether a failed create has a
// second file to fall back to. Later cases go through the library object to follow copies between
// logs, and write from several threads to one file.
void writeWhole(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the expected first line from local time, to the minute. For 5 March 2024 at 07:09, tm_mon
// 2 becomes 03 and tm_year 124 becomes 2024, giving "Timestamp: 03/05/2024 07:09 " with a blank
// before the line feed. It ends in a bare line feed, unlike messages, which end in CR LF.
std::string stamp(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char line[64];
    std::snprintf(line, sizeof line, "Timestamp: %02d/%02d/%04d %02d:%02d \n", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return line;
}

// Whatever the process writes to standard output while `work` runs.
std::string stdoutOf(const std::function<void()>& work) {
    // Text already buffered must leave before descriptor 1 is swapped, or it would be counted as
    // output of the work.
    std::fflush(stdout);
    // mkstemp writes the chosen name into this array, so it has to be writable; the same name is
    // used later to read and delete the file.
    char name[] = "/tmp/blapi-stdout-XXXXXX";
    const int fd = ::mkstemp(name);
    // Keeps a second descriptor for the real standard output, which is the only way back after the
    // swap.
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    work();
    // Must come before descriptor 1 is restored; otherwise buffered output of the work would miss
    // the temporary file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    const std::string text = kvztest::readFile(name);
    ::unlink(name);
    return text;
}

// The message is handed over as a temporary unique_ptr, so the caller keeps nothing. Type defaults
// to 0; the cases use 1 for trace lines and 2 for numbered messages.
void deliver(BLAPI_LogLocal_Cmd& log, std::u16string text, int32_t type = 0) {
    log.transport(std::make_unique<LOG_Message>(type, 50, std::move(text)));
}

// "SBTW-00050" with the path, then "SBTW-00051" with the error, `times` times and nothing else.
void expectCreateFailures(const std::string& out, const std::string& path, size_t times) {
    EXPECT_EQ(kvztest::occurrences(out, "SBTW-00050: Could not create logFile '" + path + "'\n"), times)
        << out;
    EXPECT_EQ(kvztest::occurrences(out, "SBTW-00051: Error "), times) << out;
    // Each failure prints two lines, so two failures must give exactly four. Counting line feeds
    // catches any extra output that the two searches above would not notice.
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 2 * times) << out;
}

// Gives each case a fresh folder and an environment without the home variable, then restores the
// variable to its earlier value or to being unset.
class LocalLog : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/blapi-local-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The value is copied before the variable is removed, since the pointer from getenv may
        // not outlive that. The optional keeps "was unset" apart from "was set but empty".
        if (const char* home = std::getenv("ORACLE_HOME")) savedHome_ = home;
        ::unsetenv("ORACLE_HOME");
    }
    void TearDown() override {
        if (savedHome_)
            ::setenv("ORACLE_HOME", savedHome_->c_str(), 1);
        else
            ::unsetenv("ORACLE_HOME");
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::optional<std::string> savedHome_;
};

TEST_F(LocalLog, WritesATimeStampLineThenOneCrLfLinePerMessageInMultibyteForm) {
    const fs::path path = dir_ / "okr%s%n.log";  // taken literally
    // The clock is read before and after the log is made. If the minute changes in between, the
    // stamp may match either reading, and both are accepted.
    const std::time_t before = std::time(nullptr);
    std::string out = stdoutOf([&] {
        BLAPI_LogLocal_Cmd log(100, path.string());
        EXPECT_TRUE(log.fileOk());
        EXPECT_EQ(log.fileName(), path.string());
        deliver(log, u"first line");
        deliver(log, u"\u0141\u00f3d\u017a");  // the multibyte form: above 0xFF as UTF-8
        // An empty message still produces a line, consisting of CR LF alone.
        deliver(log, u"");
        deliver(log, u"trace line", 1);
    });
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(out, "");
    // U+0141 becomes C5 81, U+00F3 stays the single byte F3, and U+017A becomes C5 BA. The literal
    // is split before the "d" because a hex escape takes every hex digit that follows, so \xf3d
    // would be read as one number.
    const std::string body =
        std::string("first line\r\n") + "\xC5\x81\xf3" + "d\xC5\xBA\r\n" + "\r\n" + "trace line\r\n";
    const std::string text = kvztest::readFile(path);
    EXPECT_TRUE(text == stamp(before) + body || text == stamp(after) + body) << text;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. A newly created log is readable
    // and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LocalLog, AnExistingFileKeepsItsContentAndIsAppendedTo) {
    const fs::path path = dir_ / "okr.log";
    writeWhole(path, "earlier content\n");
    ::chmod(path.c_str(), 0644);
    {
        BLAPI_LogLocal_Cmd log(100, path.string());
        deliver(log, u"one");
    }
    {
        // The first log object is already destroyed here, so this one has to find the file and
        // continue it, adding its own time stamp.
        BLAPI_LogLocal_Cmd again(100, path.string());
        deliver(again, u"two");
    }
    const std::string text = kvztest::readFile(path);
    ASSERT_EQ(text.rfind("earlier content\nTimestamp: ", 0), 0u) << text;
    EXPECT_EQ(kvztest::occurrences(text, "Timestamp: "), 2u);
    EXPECT_LT(text.find("one\r\n"), text.find("two\r\n"));
    EXPECT_EQ(text.substr(text.size() - 5), "two\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "an existing file keeps its mode";
}

TEST_F(LocalLog, ANameOverTheOldLimitIsUsedWhole) {
    fs::path folder = dir_;
    while (folder.string().size() < 280) folder /= std::string(60, 'd');
    fs::create_directories(folder);
    const std::string path = (folder / "okr.log.blapi").string();
    // The folder starts at 27 characters and grows by 61 a step: 88, 149, 210, 271, 332. The file
    // name and its slash add 14, making 346. Each part stays at 60 characters because file systems
    // limit single names as well as whole paths.
    ASSERT_GT(path.size(), 300u);
    BLAPI_LogLocal_Cmd log(0, path);
    deliver(log, u"line");
    EXPECT_TRUE(log.fileOk());
    EXPECT_EQ(log.fileName(), path);
    EXPECT_EQ(kvztest::readFile(path).substr(kvztest::readFile(path).size() - 6), "line\r\n");
}

// Opens that fail at construction: the messages twice, no file, later messages dropped quietly.
TEST_F(LocalLog, RefusedOpensReportTwiceThenStaySilent) {
    struct Row {
        const char* name;
        std::function<std::string(const fs::path&)> prepare;  // returns the log path
        std::function<void(const fs::path&)> check;
    };
    const std::vector<Row> rows = {
        {"missing folder", [](const fs::path& d) { return (d / "absent" / "okr.log").string(); },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "absent")); }},
        {"link to a file",
         [](const fs::path& d) {
             // The target has known content, so a log that followed the link would show up as an
             // added time stamp.
             writeWhole(d / "target", "keep\n");
             fs::create_symlink(d / "target", d / "okr.log");
             return (d / "okr.log").string();
         },
         [](const fs::path& d) { EXPECT_EQ(kvztest::readFile(d / "target"), "keep\n"); }},
        {"dangling link",
         [](const fs::path& d) {
             // Opening through this link with creation allowed would make the file "planted"; the
             // check looks for exactly that.
             fs::create_symlink(d / "planted", d / "okr.log");
             return (d / "okr.log").string();
         },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "planted")); }},
        {"folder in its place",
         [](const fs::path& d) {
             fs::create_directory(d / "okr.log");
             return (d / "okr.log").string();
         },
         [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "okr.log")); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path d = dir_ / row.name;
        fs::create_directory(d);
        const std::string path = row.prepare(d);
        // The pointer is declared outside the capture so that the log outlives its construction
        // and can be given messages afterwards.
        std::unique_ptr<BLAPI_LogLocal_Cmd> log;
        const std::string out = stdoutOf([&] { log = std::make_unique<BLAPI_LogLocal_Cmd>(100, path); });
        // With no home variable set, the pair of messages comes twice, both times with the same
        // path.
        expectCreateFailures(out, path, 2);
        EXPECT_FALSE(log->fileOk());
        EXPECT_EQ(stdoutOf([&] {
                      deliver(*log, u"dropped");
                      deliver(*log, u"dropped too");
                  }),
                  "");
        // Runs after the deliveries, so it covers the later messages as well as the failed
        // construction.
        row.check(d);
    }
}

TEST_F(LocalLog, AFileOfAnotherUserIsRefused) {
    // Only a privileged process can give a file away, so for other users the case is skipped and
    // not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path path = dir_ / "okr.log";
    writeWhole(path, "theirs\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::unique_ptr<BLAPI_LogLocal_Cmd> log;
    const std::string out = stdoutOf([&] { log = std::make_unique<BLAPI_LogLocal_Cmd>(100, path.string()); });
    expectCreateFailures(out, path.string(), 2);
    EXPECT_FALSE(log->fileOk());
    deliver(*log, u"line");
    // Neither the message nor a time stamp may have been added to the other user's file.
    EXPECT_EQ(kvztest::readFile(path), "theirs\n");
}

TEST_F(LocalLog, AFailedCreateFallsBackToTheLogUnderTheHomeVariable) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / "database");
    // Existing content in the fallback file shows that it is appended to and not replaced.
    writeWhole(home / "database" / "kvz4sap.log", "before\n");
    ::setenv("ORACLE_HOME", home.c_str(), 1);
    const std::string path = (dir_ / "absent" / "okr.log.blapi").string();
    std::unique_ptr<BLAPI_LogLocal_Cmd> log;
    const std::string out = stdoutOf([&] { log = std::make_unique<BLAPI_LogLocal_Cmd>(100, path); });
    // One pair only, against two when there is no fallback: the first create fails and the file
    // under the home variable opens.
    expectCreateFailures(out, path, 1);
    EXPECT_TRUE(log->fileOk());
    // The reported name switches to the file really in use.
    EXPECT_EQ(log->fileName(), (home / "database" / "kvz4sap.log").string());
    deliver(*log, u"trace line");
    EXPECT_EQ(kvztest::readFile(home / "database" / "kvz4sap.log"), "before\ntrace line\r\n")
        << "no time stamp";
}

TEST_F(LocalLog, AFailedOpenForAMessageEndsLoggingForGood) {
    const fs::path folder = dir_ / "logs";
    fs::create_directory(folder);
    const fs::path path = folder / "okr.log";
    BLAPI_LogLocal_Cmd log(100, path.string());
    deliver(log, u"kept");
    // The log was working until now. Taking its folder away makes the open for the next message
    // fail, which is a different path from a failure at construction.
    fs::remove_all(folder);
    const std::string out = stdoutOf([&] { deliver(log, u"lost"); });
    EXPECT_EQ(out.rfind("SBTW-00055: Could not open logFile '" + path.string() + "'\nSBTW-00051: Error ", 0),
              0u)
        << out;
    EXPECT_FALSE(log.fileOk());
    // With the folder back, an open could succeed again. The silence and the absent file show that
    // the log does not retry after one failure.
    fs::create_directory(folder);
    EXPECT_EQ(stdoutOf([&] { deliver(log, u"also lost"); }), "");
    EXPECT_FALSE(fs::exists(path));
}

// Numbered messages reach the library's local log once, whichever log they are given to.
TEST_F(LocalLog, ANumberedMessageIsCopiedOnceToTheLibrarysLocalLog) {
    const std::string localPath = (dir_ / "okr.log").string();
    OkrInitInput in{};
    in.trace_file = const_cast<char*>(localPath.c_str());
    Return err{};
    // The output argument is null here, and init is still expected to succeed.
    ASSERT_EQ(BLAPI::instance().init(&err, in, nullptr), 0);
    BLAPI_LogLocal_Cmd* local = BLAPI::instance().localLog();
    ASSERT_NE(local, nullptr);
    // The trace log is returned as a more general type; the cast gives null if it is not a local
    // log, and the next line stops the case then.
    auto* trace = dynamic_cast<BLAPI_LogLocal_Cmd*>(BLAPI::instance().traceLog());
    ASSERT_NE(trace, nullptr);
    ASSERT_EQ(trace->fileName(), localPath + ".blapi");
    BLAPI_LogLocal_Cmd session(60, (dir_ / "session.log").string());

    deliver(*trace, u"ZUQ1001I: to the trace file", 2);
    // This message is given to the local log directly, which is where a copy would go too, so it
    // is the one that could appear twice.
    deliver(*local, u"ZUQ1002I: to the local log", 2);
    deliver(session, u"ZUQ1003I: to a session log", 2);
    deliver(*trace, u"plain trace line", 1);

    const std::string localText = kvztest::readFile(localPath);
    const std::string traceText = kvztest::readFile(localPath + ".blapi");
    const std::string sessionText = kvztest::readFile(dir_ / "session.log");
    for (const char* line : {"ZUQ1001I: to the trace file\r\n", "ZUQ1002I: to the local log\r\n",
                             "ZUQ1003I: to a session log\r\n"})
        EXPECT_EQ(kvztest::occurrences(localText, line), 1u) << line << "\n" << localText;
    // The plain line has no message number and must stay in the trace file.
    EXPECT_EQ(kvztest::occurrences(localText, "plain trace line"), 0u);
    EXPECT_EQ(kvztest::occurrences(traceText, "ZUQ1001I: to the trace file\r\n"), 1u) << traceText;
    EXPECT_EQ(kvztest::occurrences(traceText, "plain trace line\r\n"), 1u) << traceText;
    // Copying goes one way: a message given to the local log does not appear in the trace file.
    EXPECT_EQ(kvztest::occurrences(traceText, "ZUQ1002I"), 0u);
    EXPECT_EQ(kvztest::occurrences(sessionText, "ZUQ1003I: to a session log\r\n"), 1u) << sessionText;
}

// Eight threads on four log objects of one file: every line arrives whole, once, in its
// thread's order.
TEST_F(LocalLog, LinesFromEightThreadsArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    const std::string path = (dir_ / "okr.log").string();
    std::vector<std::unique_ptr<BLAPI_LogLocal_Cmd>> logs;
    // All four logs are built before any thread starts, so four time stamps are expected however
    // the threads run.
    for (int i = 0; i < kThreads / 2; ++i) logs.push_back(std::make_unique<BLAPI_LogLocal_Cmd>(100, path));
    auto line = [](int t, int n) {
        return "thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
               std::string(150 + (n % 7) * 40, static_cast<char>('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                const std::string text = line(t, n);
                // Two threads share each log, 0 and 1 the first, 6 and 7 the last. This tests
                // sharing one object as well as several objects on one file. The text is plain
                // ASCII, so copying it character by character to UTF-16 is exact.
                deliver(*logs[t / 2], std::u16string(text.begin(), text.end()));
            }
        });
    for (std::thread& th : threads) th.join();
    for (const auto& log : logs) EXPECT_TRUE(log->fileOk());

    const std::string text = kvztest::readFile(path);
    std::istringstream lines(text);
    std::map<int, int> next;  // thread -> next line number expected
    int stamps = 0;
    int total = 0;
    for (std::string got; std::getline(lines, got);) {
        if (got.rfind("Timestamp: ", 0) == 0) {
            ++stamps;
            continue;
        }
        ASSERT_FALSE(got.empty());
        // getline removes the line feed and leaves the carriage return, which must be there and is
        // cut off before the comparison.
        ASSERT_EQ(got.back(), '\r') << got;
        got.pop_back();
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(got.c_str(), "thread %d line %d ", &t, &n), 2) << got;
        // The number comes from the file, so it is checked before it selects a counter or a
        // padding letter.
        ASSERT_TRUE(t >= 0 && t < kThreads) << got;
        // A thread's counter starts at 0 on first use. A lost, repeated or reordered line makes
        // the numbers differ at that point.
        ASSERT_EQ(n, next[t]) << got;
        ASSERT_EQ(got, line(t, n));
        ++next[t];
        ++total;
    }
    EXPECT_EQ(stamps, kThreads / 2);
    // Needed because the order check cannot see lines missing at the end of a thread's output; 8
    // times 1000 gives 8000.
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
