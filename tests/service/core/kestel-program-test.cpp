// The kestel program itself, started as a child process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/msg/message.h"
#include "platform/os/process.h"
#include "platform/os/registry.h"
#include "platform/os/socket.h"
#include "tests/support/child-end.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the variable is unset, which SetUp turns into a skipped test instead
// of a failure.
std::string kestelPath() {
    const char* dir = std::getenv("KVZ_BIN_DIR");
    return dir ? std::string(dir) + "/kestel" : std::string();
}

// A message with nothing set here but its type, which is enough to choose what the server does
// with it.
class TypedMessage : public OKR_Message {
  public:
    explicit TypedMessage(int32_t type) { header().setType(type); }
};

// Each test gets its own temporary folder for the registry file, the unit folder and TMP, so
// installing and removing in one test leaves nothing behind for the next. The helpers read the
// registry file and unit folder directly, to compare stored state with what the program printed.
class KestelProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = kestelPath();
        if (program_.empty() || !fs::exists(program_)) GTEST_SKIP() << "KVZ_BIN_DIR/kestel not built";
        dir_ = kvztest::makeTempDir("kvz-kestel");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "units");
    }
    void TearDown() override {
        // Runs after a skipped SetUp too, when dir_ was never set, hence the check.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    kvz::os::ProcessOptions options(std::vector<std::string> args) const {
        kvz::os::ProcessOptions o;
        o.argv = {program_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.output = kvz::os::ProcessOptions::Output::Pipe;
        // Standard error joins the same pipe, so the tests compare one text that holds both normal
        // output and error messages.
        o.errorToOutput = true;
        o.inputNull = true;
        o.environment = {"KVZ_REGISTRY=" + registryPath(), "KVZ_UNIT_DIR=" + (dir_ / "units").string(),
                         "TMP=" + dir_.string()};
        return o;
    }
    // Runs the program to its end: exit code and all output.
    std::pair<int, std::string> run(std::vector<std::string> args) const {
        auto child = kvz::os::ChildProcess::start(options(std::move(args)));
        // The output is drained before the wait: a child that filled the pipe while nobody read it
        // would block and never exit.
        std::string out = child.readAll();
        return {child.wait(), out};
    }
    std::string registryPath() const { return (dir_ / "registry.reg").string(); }
    // Tells two states apart: nullopt when the value does not exist, as after a removal, and an
    // empty string when it exists but holds no text, as after an install without words.
    std::optional<std::string> parameter(const std::string& name) const {
        return kvz::os::Registry(registryPath())
            .text("SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters", name);
    }
    bool unitExists() const { return fs::exists(dir_ / "units" / "kestel.service"); }

    std::string program_;
    fs::path dir_;
};

uint16_t freePort() {
    // Port 0 lets the system choose an unused port. The probe goes out of scope on return, so the
    // program under test can bind that number itself.
    auto probe = kvz::os::Socket::listen("127.0.0.1", 0);
    return probe.localAddress().port();
}

}  // namespace

TEST_F(KestelProgram, CommandFormsInstallUpdateAndRemove) {
    struct Step {
        std::vector<std::string> args;
        std::string output;
        std::optional<std::string> host, port;
        bool unit;
    };
    const std::string installUsage =
        "usage: kestel -install <tools_host> <tools_port> to install the service\n";
    const std::string updateUsage =
        "usage: kestel -update <tools_host> <tools_port> to change tools_name and tools_port\n";
    const std::string notInstalled =
        "failured by open from register key "
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\n";
    // The rows run in order against one registry and unit folder, so each expects the state left
    // by the rows before it. For example, "/INSTALL" stores toolhost and 4000; the following
    // "-Install" fails because the unit exists, yet h and 1 are stored by then; "-update one"
    // prints the usage and leaves h and 1 alone. A new row must fit the state at its place.
    const std::vector<Step> steps = {
        {{"-install", "one"}, installUsage, std::nullopt, std::nullopt, false},
        {{"-update", "h", "1"}, notInstalled, std::nullopt, std::nullopt, false},
        {{"-install"}, "Kestel Service installed.\n", "", "", true},
        {{"-remove", "ignored"}, "Kestel Service removed.\n", std::nullopt, std::nullopt, false},
        {{"/INSTALL", "toolhost", "4000", "extra"}, "Kestel Service installed.\n", "toolhost", "4000", true},
        {{"-Install", "h", "1"}, "CreateService failed - File exists (0x11)\n", "h", "1", true},
        {{"-update", "one"}, updateUsage, "h", "1", true},
        {{"/update", "other", "5000"}, "", "other", "5000", true},
        {{"-update"}, "", "", "", true},
        {{"-REMOVE"}, "Kestel Service removed.\n", std::nullopt, std::nullopt, false},
        {{"-remove"},
         "OpenService failed - No such file or directory (0x2)\n",
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args[0] + " with " + std::to_string(s.args.size() - 1) + " words");
        auto [code, out] = run(s.args);
        // The exit code is 0 even for the usage and failure rows, so output and stored state are
        // what tell the outcomes apart.
        EXPECT_EQ(code, 0);
        EXPECT_EQ(out, s.output);
        EXPECT_EQ(parameter("toolsservername"), s.host);
        EXPECT_EQ(parameter("toolsserverport"), s.port);
        EXPECT_EQ(unitExists(), s.unit);
    }
}

TEST_F(KestelProgram, ArgumentErrorsAndTheVersionBanner) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> contains;
    };
    const std::string usage = "usage: " + program_ + " [-v] [-p port] [toolsservername] [toolsserverport]\n";
    // Two exit codes are kept apart: 1 when the words do not fit the usage or no arguments are
    // given, and 10 when the form is right but a value cannot be used, such as port 70000, which
    // is above the 65535 limit.
    const std::vector<Case> cases = {
        {{"-console", "one"}, 1, {"Debugging Kestel Service.\n", usage}},
        {{"-console", "-x"}, 1, {usage}},
        {{"-console", "-v", "a", "b", "c"},
         1,
         {"KesTEL 3.2.0.6 (Build build_0_151_G) compiled ", "\n\n\n", usage}},
        {{"-console", "host", "no-such-tcp-service"}, 10, {"Problem: "}},
        {{"-console", "-p", "70000"}, 10, {"Problem: "}},
        {{},
         1,
         {"kestel -install <tools_host> <tools_port>                  to install the service\n",
          "kestel -console [-p <port>] [-v] <tools_host> <tools_port> to run as a console app for "
          "debugging\n",
          "\nStartServiceCtrlDispatcher being called.\nThis may take several seconds.  Please wait.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
        auto [code, out] = run(c.args);
        EXPECT_EQ(code, c.code);
        // Each text is searched for on its own, so neither the order nor anything printed between
        // them is checked.
        for (const auto& text : c.contains) EXPECT_NE(out.find(text), std::string::npos) << out;
    }
}

TEST_F(KestelProgram, ConsoleRunServesConcurrentConnectionsAndStopsOnInterrupt) {
    const uint16_t port = freePort();
    // The disk-map tool's output lands in the working directory: use the temporary one.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    auto child = kvz::os::ChildProcess::start(options({"-console", "-p", std::to_string(port)}));
    // The working folder belongs to the whole test process, so it is put back as soon as the child
    // has started with the temporary one.
    fs::current_path(previous);

    std::string line;
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "Debugging Kestel Service.");

    const kvztest::EndsOnExit ends(child);
    std::vector<kvz::os::Socket> clients;
    // The banner does not prove that the port is open yet, so connecting is retried. A client is
    // stored only after a successful connect, so the size check that follows tells success from
    // giving up.
    kvztest::waitUntil([&] {
        try {
            clients.push_back(kvz::os::Socket::connect("127.0.0.1", port));
            return true;
        } catch (const kvz::os::SocketError&) {
            return false;
        }
    });
    ASSERT_EQ(clients.size(), 1u);
    // The first connection is still open and has sent nothing, so the server has to hold both at
    // once.
    clients.push_back(kvz::os::Socket::connect("127.0.0.1", port));

    // Stop_OK ends its job; a type without a handler ends its job too.
    const int32_t types[] = {221, 4242};
    for (size_t i = 0; i < clients.size(); ++i) {
        TypedMessage m(types[i]);
        m.sendToSocket(clients[i].fd());
    }
    for (auto& c : clients) {
        SCOPED_TRACE(c.fd());
        ASSERT_TRUE(c.waitReadable(kvztest::hangGuardMs()));
        char byte;
        // Zero bytes means that the server closed the connection without sending an answer; a
        // reply byte would make this 1.
        EXPECT_EQ(c.receiveSome(&byte, 1), 0u);
    }

    child.signal(SIGINT);
    std::string rest = child.readAll();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(rest.find("Stopping Kestel Service.\n"), std::string::npos) << rest;
}

TEST_F(KestelProgram, ServiceRunUnderTheServiceManagerIsStoppedByRemove) {
    // Installing first creates the unit file and the parameters, with empty host and port, that
    // the later "-remove" takes away.
    ASSERT_EQ(run({"-install", "", ""}).first, 0);
    const uint16_t port = freePort();
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    auto service_options = options({"-p", std::to_string(port)});
    // systemd sets this variable for the units it starts; setting it by hand lets the test play
    // the service manager.
    service_options.environment.push_back("INVOCATION_ID=kvz-test");
    auto service = kvz::os::ChildProcess::start(service_options);
    fs::current_path(previous);

    const kvztest::EndsOnExit ends(service);
    bool up = false;
    kvztest::waitUntil([&] {
        try {
            kvz::os::Socket::connect("127.0.0.1", port);
            // The assignment is also the lambda's result: it ends the waiting and records for the
            // assertion below that a connection was made.
            return up = true;
        } catch (const kvz::os::SocketError&) {
            return false;
        }
    });
    ASSERT_TRUE(up);

    auto [code, out] = run({"-remove"});
    EXPECT_EQ(code, 0);
    // Only the start of the first line is compared, and the closing lines are searched for
    // separately, so whatever is printed while the service stops is left open.
    EXPECT_EQ(out.substr(0, std::string("Stopping Kestel Service.").size()), "Stopping Kestel Service.");
    EXPECT_NE(out.find("\nKestel Service stopped.\nKestel Service removed.\n"), std::string::npos) << out;
    EXPECT_EQ(service.wait(), 0);
    EXPECT_NE(service.readAll().find("StartServiceCtrlDispatcher being called."), std::string::npos);
    EXPECT_FALSE(unitExists());
}

// The stop report of a service run gives the error code of the last event-log entry, not the
// server's own exit code: a run whose arguments end it (code 10) reports no error.
TEST_F(KestelProgram, StopReportGivesTheLastEventLogErrorCode) {
    const fs::path socketPath = dir_ / "notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The socket is bound before the service starts, so that a receiver exists for its first
    // notification.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto service_options = options({"-p", "70000"});
    service_options.environment.push_back("NOTIFY_SOCKET=" + socketPath.string());
    auto service = kvz::os::ChildProcess::start(service_options);
    // Reading to the end and waiting come first, so every notification is already queued when the
    // loop below begins; without that, a non-blocking read could find the queue empty too early.
    service.readAll();
    service.wait();
    std::string stopped;
    char buffer[4096];
    // Each recv takes one datagram, so each pass sees one whole message. With MSG_DONTWAIT an
    // empty queue gives -1 and ends the loop, and the last matching message is the one kept.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        const std::string message(buffer, static_cast<size_t>(n));
        if (message.find("STATUS=Stopped") != std::string::npos) stopped = message;
    }
    ::close(fd);
    // The whole message is compared, so an error code added anywhere to it, 10 included, would
    // fail the test.
    EXPECT_EQ(stopped, "STATUS=Stopped");
}

// The resident memory of a process in KiB, from its /proc status.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Cuts off the six characters of "VmRSS:"; stol then skips the blanks and stops before the
    // unit. The result is -1 when no such line can be read, for example because the process is
    // gone.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Peers that send part of a first message and stall hold neither the service's memory (an
// announced 64 MiB frame costs what arrived) nor its job threads beyond the first-message
// time-out: with two job threads and two stalled peers, the next connection is served.
TEST_F(KestelProgram, StalledPeersHoldNeitherMemoryNorJobThreads) {
    const std::string parameters = "SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters";
    kvz::os::Registry registry(registryPath());
    // The limits are written before the program starts: two connections, and a time-out of 3 for
    // the first message.
    registry.setText(parameters, "maxconnections", "2");
    registry.setText(parameters, "firstmessagetimeout", "3");
    const uint16_t port = freePort();
    auto child = kvz::os::ChildProcess::start(options({"-console", "-p", std::to_string(port)}));
    std::string line;
    ASSERT_TRUE(child.readLine(line));

    std::vector<uint8_t> header;
    // Writes the length announcement as UTF-16 with the high byte first, so ':' becomes 00 3A. Its
    // 17 characters give 34 bytes; with the 100 bytes added below, a peer sends 134 bytes of an
    // announced 67108864.
    for (char16_t u : std::u16string(u":length{67108864}")) {
        header.push_back(static_cast<uint8_t>(u >> 8));
        header.push_back(static_cast<uint8_t>(u));
    }
    header.insert(header.end(), 100, 'x');
    const kvztest::EndsOnExit ends(child);
    std::vector<kvz::os::Socket> stalled;
    kvztest::waitUntil([&] {
        try {
            stalled.push_back(kvz::os::Socket::connect("127.0.0.1", port));
            return true;
        } catch (const kvz::os::SocketError&) {
            return false;
        }
    });
    ASSERT_EQ(stalled.size(), 1u);
    // The baseline is taken with one peer connected but before any part of a frame is sent, so
    // growth caused by the announced lengths falls between the two readings.
    const long before = residentKiB(child.pid());
    stalled.push_back(kvz::os::Socket::connect("127.0.0.1", port));
    for (auto& s : stalled) s.sendAll(header.data(), header.size());
    // A quiet time past the second peer's accept (2 s after the first's): both are then inside
    // their frames, and the service has not grown meanwhile.
    ::usleep(2500000);
    const long during = residentKiB(child.pid());
    // The limit of 32 MiB is half of one announced frame, so filling a buffer of the full length
    // for even one of the two peers would exceed it.
    EXPECT_LT(during - before, 32L * 1024) << before << " KiB before, " << during << " KiB during";

    kvz::os::Socket fresh = kvz::os::Socket::connect("127.0.0.1", port);
    TypedMessage stop(221);
    stop.sendToSocket(fresh.fd());
    ASSERT_TRUE(fresh.waitReadable(kvztest::hangGuardMs()));
    char byte;
    EXPECT_EQ(fresh.receiveSome(&byte, 1), 0u);  // served: Stop_OK ends its job
    for (auto& s : stalled) {
        // The stalled peers must be disconnected as well. An end of stream and a socket error both
        // count as closed, because closing a TCP connection that still has unread data can reach
        // the peer as a reset.
        ASSERT_TRUE(s.waitReadable(kvztest::hangGuardMs()));
        size_t n = 1;
        try {
            n = s.receiveSome(&byte, 1);
        } catch (const kvz::os::SocketError&) {
            n = 0;
        }
        EXPECT_EQ(n, 0u);
    }
    child.signal(SIGINT);
    child.readAll();
    // After the time-outs the program must still stop normally on the interrupt, with exit code 0.
    EXPECT_EQ(child.wait(), 0);
}
