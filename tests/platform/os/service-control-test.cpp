/*
 * Runs service installation, parameter updates, stopping and removal against a unit directory and
 * a registry file inside a temporary directory. Tests that need a live service start a helper
 * process which shares that registry file and reports to a datagram socket held by the test. They
 * wait for READY=1 before asking for a stop, then check the outcome through the reports, the exit
 * code and what is left in the registry. Waiting is measured on a replaced clock, so long stop
 * limits can be checked by the time slept. The last two tests need no fixture: one reports status
 * without a manager, the other sends console signals to a child.
 */
#include "platform/os/service-control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include "platform/os/clock.h"
#include "platform/os/os-error.h"
#include "platform/os/process.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace kvz::os {
namespace {

using kvztest::TempDir;

// The service manager's end of sd_notify: a datagram socket the child reports to.
class NotifySocket {
  public:
    // Bound in the constructor, so the socket exists before a child that is given its path starts
    // to report. The zeroed address and the copy of at most size - 1 bytes keep the path
    // terminated.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string& path() const { return path_; }

    // Collects reports until one holds `wanted`; each report waited for up to the hang guard.
    bool waitFor(const std::string& wanted) {
        // One recv takes one datagram, so `wanted` must lie within a single report. Reports read
        // on the way are consumed: a later call does not match them again, but they stay in
        // `received`. The count ends the loop even if the child keeps reporting something else.
        for (int reports = 0; reports < 50; ++reports) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kvztest::hangGuardMs()) != 1) return false;
            char buffer[512];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            // The bar marks where a report ended, which lets a test check that nothing followed
            // the last line of it.
            received += std::string(buffer, static_cast<size_t>(n)) + "|";
            if (std::string(buffer, static_cast<size_t>(n)).find(wanted) != std::string::npos) return true;
        }
        return false;
    }
    // Grows over successive waitFor calls, so a test can still search reports that came before the
    // one it waited for.
    std::string received;

  private:
    std::string path_;
    int fd_ = -1;
};

struct ServiceFixture : ::testing::Test {
    TempDir dir;
    // Both places lie in the temporary directory, so installing here does not touch the units or
    // the registry of the machine.
    ServiceSettings settings() {
        ServiceSettings s;
        s.unitDirectory = dir.path();
        s.registryPath = dir.file("registry.reg");
        return s;
    }
    // The blank in the image path makes the quotes around ExecStart necessary.
    ServiceDefinition kestel{"Kestel", "Kestel Service", "/opt/kvz dir/kestel"};

    // The child must get the same registry file as settings() names, since ServiceControl finds a
    // running instance by the process record kept there. With `stubborn` the child does not end
    // when asked to stop.
    ChildProcess startInstance(const std::string& notify, bool stubborn = false) {
        ProcessOptions options;
        options.argv = {OS_TEST_CHILD, "service", "Kestel"};
        if (stubborn) options.argv.push_back("stubborn");
        options.output = ProcessOptions::Output::Pipe;
        options.environment = {"NOTIFY_SOCKET=" + notify, "KVZ_REGISTRY=" + dir.file("registry.reg")};
        return ChildProcess::start(options);
    }
};

TEST_F(ServiceFixture, InstallWritesUnitAndServiceKey) {
    ServiceControl control(settings());
    EXPECT_FALSE(control.isInstalled("Kestel"));
    control.install(kestel);
    // Installed as "Kestel" and asked for as "kestel": the lookup ignores case, and the unit file
    // name is in lower case.
    EXPECT_TRUE(control.isInstalled("kestel"));

    EXPECT_EQ(control.unitPath("Kestel"), dir.file("kestel.service"));
    // The whole text is compared, so a changed, added or reordered line in the unit has to be
    // changed here as well. The Environment line hands the service the registry path that the
    // installer used.
    EXPECT_EQ(kvztest::readFile(dir.file("kestel.service")),
              "[Unit]\n"
              "Description=Kestel Service\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/kvz dir/kestel\"\n"
              "Environment=\"KVZ_REGISTRY=" +
                  dir.file("registry.reg") +
                  "\"\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
    Registry registry = control.registry();
    std::string key = ServiceControl::serviceKey("Kestel");
    EXPECT_EQ(key, "SYSTEM\\CurrentControlSet\\Services\\Kestel");
    EXPECT_EQ(registry.text(key, "ImagePath"), "/opt/kvz dir/kestel");
    EXPECT_EQ(registry.text(key, "DisplayName"), "Kestel Service");
    EXPECT_EQ(registry.value(key, "Start"), RegistryValue::dword(3));

    try {
        control.install(kestel);
        ADD_FAILURE() << "installed twice";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
}

TEST_F(ServiceFixture, UnitWordsAreQuotedForTheServiceManager) {
    ServiceSettings odd = settings();
    odd.registryPath = dir.file("reg $x 50%.reg");
    ServiceControl control(odd);
    // In ExecStart a backslash is doubled, $ becomes $$, % becomes %% and a quote gets a
    // backslash. The description only has its % doubled and keeps its quotes. The Environment
    // value keeps a single $, because systemd expands no variables there.
    control.install({"Odd", "100% \"odd\"", "/opt/a\\b/$HOME/%n/\"q\""});
    std::string unit = kvztest::readFile(dir.file("odd.service"));
    EXPECT_NE(unit.find("Description=100%% \"odd\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"/opt/a\\\\b/$$HOME/%%n/\\\"q\\\"\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"KVZ_REGISTRY=" + dir.file("reg $x 50%%.reg") + "\"\n"),
              std::string::npos)
        << unit;

    // The line break would start a second directive in the unit, so the install is refused. The
    // check after it requires that the refusal leaves no half-made service behind.
    EXPECT_THROW(control.install({"Bad", "x", "/opt/line\nExecStartPre=/bin/evil"}), OsError);
    EXPECT_FALSE(control.isInstalled("Bad")) << "a refused unit leaves no service key";
    // The name becomes part of the unit's file name, and this one would lead out of the unit
    // directory.
    EXPECT_THROW(control.install({"../escape", "x", "/bin/true"}), OsError);
}

TEST_F(ServiceFixture, TheServiceManagerAcceptsTheUnit) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze on this machine";
    ServiceSettings odd = settings();
    odd.registryPath = dir.file("reg $x 50%.reg");
    ServiceControl control(odd);
    // The image path is a real program here, because the verification also complains about a
    // command that does not exist.
    control.install({"Kestel", "Kestel 100% \"Service\"", OS_TEST_CHILD});
    ProcessOptions options;
    options.argv = {analyze, "verify", control.unitPath("Kestel")};
    options.output = ProcessOptions::Output::Pipe;
    options.errorToOutput = true;
    ChildProcess child = ChildProcess::start(options);
    // Read to the end before waiting: a child that fills the pipe would otherwise block while the
    // test waits for its exit.
    std::string said = child.readAll();
    EXPECT_EQ(child.wait(), 0) << said;
}

TEST_F(ServiceFixture, InstallWithoutImagePathUsesTheRunningProgram) {
    ServiceControl control(settings());
    control.install({"Self", "Self", ""});
    EXPECT_EQ(control.registry().text(ServiceControl::serviceKey("Self"), "ImagePath"),
              ServiceControl::ownProgramPath());
}

TEST_F(ServiceFixture, UpdateRewritesTheParameters) {
    ServiceControl control(settings());
    // Parameters belong to an installed service, so an update before install must fail and not
    // create the key by itself.
    try {
        control.updateParameters("Kestel", {{"toolsservername", "h"}});
        ADD_FAILURE() << "updated a service that is not installed";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    control.install(kestel);
    std::string params = ServiceControl::parametersKey("Kestel");
    // An empty text is stored as a value of its own. The second update then overwrites both names,
    // which the count of 2 at the end confirms.
    control.updateParameters("Kestel", {{"toolsservername", ""}, {"toolsserverport", ""}});
    EXPECT_EQ(control.registry().text(params, "toolsservername"), "");
    control.updateParameters("Kestel", {{"toolsservername", "tools.example"}, {"toolsserverport", "4711"}});
    Registry registry = control.registry();
    EXPECT_EQ(registry.text(params, "toolsservername"), "tools.example");
    EXPECT_EQ(registry.text(params, "toolsserverport"), "4711");
    EXPECT_EQ(registry.values(params).size(), 2u);
}

TEST_F(ServiceFixture, DispatcherRefusesToRunOnAConsole) {
    // Hides the two variables by which systemd marks its services, so the result is the same when
    // the tests themselves run under systemd. Other names pass through.
    struct ConsoleEnv : EnvWrapper {
        ConsoleEnv() : EnvWrapper(Env::standard()) {}
        std::optional<std::string> environmentValue(const std::string& name) override {
            if (name == "NOTIFY_SOCKET" || name == "INVOCATION_ID") return std::nullopt;
            return EnvWrapper::environmentValue(name);
        }
    } console;
    ServiceControl control(settings(), console);
    EXPECT_FALSE(control.startedByServiceManager());
    bool ran = false;
    try {
        control.runDispatcher("Kestel", [&] { ran = true; });
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOTSUP);
    }
    EXPECT_FALSE(ran);

    // The same in a real child whose environment names no service manager.
    ProcessOptions options;
    // env -u takes both variables out of what the child inherits. The helper prints the errno of
    // the refusal and exits with 3.
    options.argv = {"/usr/bin/env",  "-u",          "NOTIFY_SOCKET", "-u",
                    "INVOCATION_ID", OS_TEST_CHILD, "service",       "Kestel"};
    options.output = ProcessOptions::Output::Pipe;
    ChildProcess child = ChildProcess::start(options);
    EXPECT_EQ(child.readAll(), "dispatcher failed " + std::to_string(ENOTSUP) + "\n");
    EXPECT_EQ(child.wait(), 3);
}

TEST_F(ServiceFixture, RemoveStopsARunningInstanceAndRemovesBoth) {
    FastClock fast(0.001);
    ScopedClock scoped(fast);
    ServiceSettings s = settings();
    s.stopWaitSeconds = 1000000;  // the instance's own pace decides, not a count of virtual seconds
    ServiceControl control(s);
    control.install(kestel);
    // Creates the parameters key, so that its absence after remove() below means something.
    control.updateParameters("Kestel", {{"toolsservername", "h"}, {"toolsserverport", "1"}});

    NotifySocket notify(dir.file("notify"));
    ChildProcess instance = startInstance(notify.path());
    // Stopping earlier could miss the instance, which may not have recorded itself yet.
    ASSERT_TRUE(notify.waitFor("READY=1")) << notify.received;
    // This report precedes READY=1, so waitFor has already collected it. The bar requires the
    // report to end after the 3000000 microseconds, which are 3 seconds.
    EXPECT_NE(notify.received.find("STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000|"), std::string::npos);
    EXPECT_EQ(control.runningInstance("Kestel"), instance.pid());

    // stop() asks the instance to end and returns true if there was one; waitForStop() does the
    // waiting.
    ASSERT_TRUE(control.stop("Kestel"));
    int dots = 0;
    EXPECT_TRUE(control.waitForStop("Kestel", [&] { ++dots; }));
    EXPECT_GE(fast.slept(), std::chrono::milliseconds(1000)) << "the first second is always waited";
    EXPECT_EQ(instance.wait(), 0);
    // STOPPING=1 is searched in the collected text right after this, so it has to be sent no later
    // than the Stopped report.
    EXPECT_TRUE(notify.waitFor("STATUS=Stopped")) << notify.received;
    EXPECT_NE(notify.received.find("STOPPING=1"), std::string::npos);
    EXPECT_FALSE(control.runningInstance("Kestel"));
    EXPECT_FALSE(control.registry().value(ServiceControl::serviceKey("Kestel"), "ProcessId"))
        << "the instance record goes with the instance";

    control.remove("Kestel");
    EXPECT_FALSE(control.isInstalled("Kestel"));
    EXPECT_FALSE(control.registry().hasKey(ServiceControl::parametersKey("Kestel")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("kestel.service")));
    EXPECT_FALSE(control.stop("Kestel")) << "nothing runs any more";
    try {
        control.remove("Kestel");
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST_F(ServiceFixture, WaitForAnInstanceThatIgnoresTheStopIsBounded) {
    FastClock fast;
    ScopedClock scoped(fast);
    ServiceSettings s = settings();
    s.stopWaitSeconds = 5;
    ServiceControl control(s);
    control.install(kestel);
    NotifySocket notify(dir.file("notify"));
    ChildProcess instance = startInstance(notify.path(), true);
    ASSERT_TRUE(notify.waitFor("READY=1")) << notify.received;

    ASSERT_TRUE(control.stop("Kestel"));
    int dots = 0;
    EXPECT_FALSE(control.waitForStop("Kestel", [&] { ++dots; }));
    // Of the five virtual seconds one passes without a dot: 5000 ms slept, 4 dots.
    EXPECT_EQ(dots, 4);
    EXPECT_EQ(fast.slept(), std::chrono::milliseconds(5000));
    // A killed process cannot clean up its registry record, so the last check requires that a
    // record left behind does not count as a running instance. The exit code is 128 + 9 = 137.
    instance.signal(SIGKILL);
    EXPECT_EQ(instance.wait(), 128 + SIGKILL);
    EXPECT_FALSE(control.runningInstance("Kestel"));
}

TEST_F(ServiceFixture, AStaleInstanceRecordSignalsNobody) {
    ServiceControl control(settings());
    control.install(kestel);
    Registry registry = control.registry();
    std::string key = ServiceControl::serviceKey("Kestel");
    // Our own pid with another start time: a recycled pid must not be stopped.
    registry.setValue(key, "ProcessId", RegistryValue::dword(static_cast<uint32_t>(::getpid())));
    registry.setText(key, "ProcessStartTime", "1");
    EXPECT_FALSE(control.runningInstance("Kestel"));
    // A wrong match would send the stop to the test process itself.
    EXPECT_FALSE(control.stop("Kestel"));
}

TEST(ServiceStatus, ReportsWithoutAServiceManagerSucceed) {
    // The environment is shared by the tests of this process, so the value is put back at the end.
    // It is copied because the pointer from getenv need not survive unsetenv.
    std::string saved = std::getenv("NOTIFY_SOCKET") ? std::getenv("NOTIFY_SOCKET") : "";
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(reportServiceStatus(ServiceState::Running, 0, 0));
    if (!saved.empty()) ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
}

TEST(SignalThread, ConsoleSignalsReachTheThreadNotAHandler) {
    ProcessOptions options;
    options.argv = {OS_TEST_CHILD, "console"};
    options.output = ProcessOptions::Output::Pipe;
    ChildProcess child = ChildProcess::start(options);
    std::string line;
    ASSERT_TRUE(child.readLine(line));
    // Until the child says it is ready, SIGINT could still have its default action and kill it.
    ASSERT_EQ(line, "ready");
    child.signal(SIGINT);
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "took " + std::to_string(SIGINT));
    // Sent after the first answer has been read, so the two lines come in a known order.
    child.signal(SIGQUIT);
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "took " + std::to_string(SIGQUIT));
    EXPECT_EQ(child.wait(), 0) << "the process ends normally after taking both";
}

}  // namespace
}  // namespace kvz::os
