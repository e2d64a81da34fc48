// The main of every test program: no test program leaves a process behind, and its output
// reaches the log even when it aborts.
//
// The program's first process stays a watchdog: it makes itself the subreaper of everything the
// tests start and runs the tests in a forked child. When that child ends, however it ends (its
// tests passed or failed, it aborted, a signal killed it), the watchdog kills every descendant
// still running (services, tools, their children, daemons that left their parent), reaps them
// within a bound, and ends as the child did (the same exit code, or the same signal after a line
// that names it). The child ends with the watchdog (parent-death signal), and the watchdog passes
// SIGINT, SIGTERM, SIGHUP and SIGQUIT on to it. Orphans of the running tests are reaped by the
// watchdog as they end. gtest's own re-run of a death test runs without a watchdog.
//
// In the tests' process standard output is unbuffered, and std::terminate names the running test
// and the exception (if any) before it aborts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

pid_t testsChild = -1;

extern "C" void passOn(int signalNumber) {
    if (testsChild > 0) ::kill(testsChild, signalNumber);
}

// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char stat[1024] = {};
        const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
        std::fclose(f);
        const char* close = std::strrchr(stat, ')');
        if (n == 0 || close == nullptr) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

// Kills and reaps every process left to the watchdog: its children, and theirs once they come to
// it as orphans. Gives up after a minute (a process stuck in the kernel).
void endDescendants() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped > 0) continue;
        if (reaped < 0 && errno != EINTR) return;  // no child left
        if (std::chrono::steady_clock::now() >= until) return;
        for (const pid_t pid : childrenOf(::getpid())) ::kill(pid, SIGKILL);
        ::usleep(5000);
    }
}

// Returns in the tests' process; the watchdog never returns from here.
void watchOverTheTests() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;  // no watchdog: the tests run here
    const pid_t watchdog = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != watchdog) ::_exit(1);
        return;
    }
    testsChild = child;
    struct sigaction action {};
    action.sa_handler = passOn;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &action, nullptr);
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t reaped = ::waitpid(-1, &st, 0);
        if (reaped == child) {
            status = st;
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            status = 1 << 8;
            break;
        }
    }
    endDescendants();
    if (WIFSIGNALED(status)) {
        const int s = WTERMSIG(status);
        std::fprintf(stderr, "test program ended by signal %d (%s)\n", s, ::strsignal(s));
        std::fflush(stderr);
        ::signal(s, SIG_DFL);
        ::raise(s);
        ::_exit(128 + s);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void onTerminate() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "\nstd::terminate in %s.%s", test ? test->test_suite_name() : "(no test)",
                 test ? test->name() : "");
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::fprintf(stderr, ": %s", x.what());
        } catch (...) {
            std::fprintf(stderr, ": an exception of another type");
        }
    } else if (std::uncaught_exceptions() > 0) {
        std::fprintf(
            stderr,
            ": while an exception was thrown (a joinable std::thread or a noexcept function on its way)");
    }
    std::fprintf(stderr, "\n");
    std::fflush(nullptr);
    std::abort();
}

bool deathTestRun(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!deathTestRun(argc, argv)) watchOverTheTests();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::set_terminate(onTerminate);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
