/*
 * Runs real child processes to pin down how ChildProcess and runProcess pass arguments,
 * environment, descriptors and signal state, and how they report the end of a child. Most tests
 * start OS_TEST_CHILD, whose first argument selects what it does; cat and sleep serve where a
 * standard program is enough. A test fills a ProcessOptions, starts the child, reads its pipe to
 * the end and only then waits, because a child that fills an unread pipe would block and never
 * exit. Failures to start arrive as OsError in the caller, while a started child reports through a
 * single integer.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "platform/os/file-util.h"
#include "platform/os/os-error.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace kvz::os {
namespace {

using kvztest::TempDir;

ProcessOptions piped(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.output = ProcessOptions::Output::Pipe;
    return options;
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
    std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"with blank", "  leading and trailing  ", ""},
        {"$HOME", "`id`", "$(id)", "a;b", "a|b", "a&&b", "> out", "< in", "*", "?", "~"},
        {"'single'", "\"double\"", "back\\slash", "tab\there", "new\nline", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {OS_TEST_CHILD, "args"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child = ChildProcess::start(piped(argv));
        std::string expected;
        // The child ends each argument with a NUL, the one byte an argument cannot contain.
        // "plain" becomes six bytes, and a split, joined or shell-expanded argument would change
        // the text.
        for (const auto& a : args) expected += a + '\0';
        EXPECT_EQ(child.readAll(), expected);
        EXPECT_EQ(child.wait(), 0);
    }
}

// The standard signals (1 to 31) in "SigBlk:" or "SigIgn:" of a child's /proc status; the
// C library's own real-time signals are left out.
unsigned long standardSignals(const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name + ":");
    // A missing field yields all bits set, so the comparison with 0 fails instead of passing by
    // accident.
    if (at == std::string::npos) return ~0ul;
    // The 2 skips the leading newline and the colon; stoul then skips the tab. Signal n is bit
    // n-1, so a blocked SIGTERM (15) would show as 0x4000, and the mask keeps bits 0 to 30.
    return std::stoul(status.substr(at + name.size() + 2), nullptr, 16) & 0x7FFFFFFFul;
}

// A parent that blocks its stop signals and ignores others, as the service does, starts
// children with none blocked and none ignored: a child is stopped by kill -TERM.
TEST(Process, ChildrenStartWithAnEmptyMaskAndDefaultActions) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGQUIT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    struct sigaction ignore {
    }, saved{};
    // An ignored signal stays ignored across exec, whereas a handler is reset to the default, so
    // SIG_IGN is the setting that could reach a child.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &saved), 0);

    ChildProcess cat = ChildProcess::start(piped({"cat", "/proc/self/status"}));
    const std::string status = cat.readAll();
    EXPECT_EQ(cat.wait(), 0);
    EXPECT_EQ(standardSignals(status, "SigBlk"), 0ul) << status;
    EXPECT_EQ(standardSignals(status, "SigIgn"), 0ul) << status;

    ChildProcess sleeper = ChildProcess::start(piped({"sleep", "30"}));
    // SIGTERM is still blocked in this thread. Had the child inherited the mask, the signal would
    // stay pending and sleep would run its full 30 seconds.
    sleeper.signal(SIGTERM);
    std::optional<int> end;
    kvztest::waitUntil([&] { return (end = sleeper.tryWait()).has_value(); });
    // Without an end by now the expectation below fails anyway; the kill keeps a stray sleep from
    // outliving the check.
    if (!end) sleeper.signal(SIGKILL);
    EXPECT_EQ(end, std::optional<int>(128 + SIGTERM));

    // The action is process-wide and the mask belongs to this thread, so both are put back for the
    // tests that run later in the same process.
    sigaction(SIGHUP, &saved, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A normal exit gives its own code, 0 to 255; a death by signal gives 128 plus its number, so
// SIGTERM is 143, SIGKILL 137 and SIGABRT 134.
TEST(Process, ExitCodesAndSignalsAreDecoded) {
    struct Case {
        std::vector<std::string> args;
        int expected;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "1"}, 1},
        {{"exit", "42"}, 42},
        {{"exit", "255"}, 255},
        {{"signal", "15"}, 128 + SIGTERM},
        {{"signal", "9"}, 128 + SIGKILL},
        {{"signal", "6"}, 128 + SIGABRT},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {OS_TEST_CHILD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(runProcess(argv), c.expected) << c.args[0] << " " << c.args[1];
    }
}

TEST(Process, MissingProgramFailsToStart) {
    // A bare name and a full path must both fail with an exception in the caller, not with an exit
    // code of a child that never became the program.
    for (const char* program : {"kvz-no-such-program", "/nonexistent/dir/program"}) {
        try {
            runProcess({program});
            ADD_FAILURE() << program;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), ENOENT) << program;
        }
    }
    // Options with no argv at all are refused in the same way.
    EXPECT_THROW(ChildProcess::start(ProcessOptions{}), OsError);
}

TEST(Process, OutputToAFileOrAPipe) {
    TempDir dir;
    std::string out = dir.file("child.out");
    // The old text has 46 bytes and the new one 14, so an output file opened without truncation
    // would keep an old tail.
    kvztest::writeFile(out, "old contents that are longer than the new ones");
    EXPECT_EQ(runProcess({OS_TEST_CHILD, "lines"}, out), 0);
    EXPECT_EQ(kvztest::readFile(out), "one\r\ntwo\nthree");

    ProcessOptions both;
    both.argv = {OS_TEST_CHILD, "lines"};
    both.output = ProcessOptions::Output::File;
    both.outputFile = out;
    both.errorToOutput = true;
    EXPECT_EQ(ChildProcess::start(both).wait(), 0);
    // The last line has no newline, so the error text follows "three" directly. Both streams must
    // share one file position, or one would overwrite the other.
    EXPECT_EQ(kvztest::readFile(out), "one\r\ntwo\nthreeerr");

    ChildProcess child = ChildProcess::start(piped({OS_TEST_CHILD, "lines"}));
    std::vector<std::string> lines;
    // readLine drops "\n" as well as "\r\n" and still delivers a last line without an ending; it
    // returns false once the output is used up.
    for (std::string line; child.readLine(line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(child.wait(), 0);

    ProcessOptions unwritable = piped({OS_TEST_CHILD, "lines"});
    unwritable.output = ProcessOptions::Output::File;
    unwritable.outputFile = dir.file("missing/dir/out");
    EXPECT_THROW(ChildProcess::start(unwritable), OsError);
}

TEST(Process, EnvironmentIsInheritedAndExtended) {
    ::setenv("KVZ_PROCESS_TEST", "inherited", 1);
    struct Case {
        std::vector<std::string> extra;
        std::string name;
        std::string expected;
    } cases[] = {
        {{}, "KVZ_PROCESS_TEST", "inherited"},
        {{"KVZ_PROCESS_TEST=replaced"}, "KVZ_PROCESS_TEST", "replaced"},
        {{"BACK_RUNID=17"}, "BACK_RUNID", "17"},
        {{}, "BACK_RUNID", "<unset>"},
    };
    // An extra entry wins over an inherited one of the same name. The last case runs after
    // BACK_RUNID was given to an earlier child and shows that the extras did not stay in this
    // process's environment.
    for (const auto& c : cases) {
        ProcessOptions options = piped({OS_TEST_CHILD, "env", c.name});
        options.environment = c.extra;
        ChildProcess child = ChildProcess::start(options);
        EXPECT_EQ(child.readAll(), c.expected);
        EXPECT_EQ(child.wait(), 0);
    }
    ::unsetenv("KVZ_PROCESS_TEST");
}

TEST(Process, OurDescriptorsMarkedCloseOnExecStayOutOfTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto childFds = [] {
        ChildProcess child = ChildProcess::start(piped({OS_TEST_CHILD, "fds"}));
        std::vector<int> open;
        for (std::string line; child.readLine(line);) open.push_back(std::stoi(line));
        child.wait();
        return open;
    };
    // The first listing shows that a plain pipe does reach the child; without it, the absence
    // checked below would prove nothing.
    auto before = childFds();
    EXPECT_NE(std::find(before.begin(), before.end(), fds[0]), before.end()) << "a plain pipe is inherited";
    setCloseOnExec(fds[0]);
    setCloseOnExec(fds[1]);
    auto after = childFds();
    EXPECT_EQ(std::find(after.begin(), after.end(), fds[0]), after.end());
    EXPECT_EQ(std::find(after.begin(), after.end(), fds[1]), after.end());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Process, TryWaitAndSignal) {
    ChildProcess child = ChildProcess::start(piped({OS_TEST_CHILD, "console"}));
    std::string line;
    // Waiting for the first line makes sure the child is up, so the empty tryWait below means a
    // running child and not a race with its start.
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "ready");
    EXPECT_FALSE(child.tryWait());
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    // The child has already been reaped by wait, and the kernel hands out an exit status once, so
    // the object must remember it.
    EXPECT_EQ(child.tryWait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace kvz::os
