// kvzpasswd in this process (installed fake clock) over every kind of standard input, with the
// password on the command line and without it, against a service that answers, falls silent or
// stops a message half-way once the password is handed over: the tool connects at once, reads
// its input only for a password it lacks, ends within its bounds, shows the reason of every
// exit but 0 and leaves a terminal as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/msg/peer-read.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "tests/support/fast-clock.h"
#include "tests/support/frame-bytes.h"
#include "tests/support/service-peer.h"
#include "tests/support/temp-store.h"
#include "tests/support/wait.h"
#include "tool-in-process.h"
#include "tools/kvzpasswd/piped-passwords.h"

namespace {

using namespace std::chrono_literals;
using kvztest::ServicePeer;
using kvztest::TempStore;

enum class Input { Terminal, ClosedPipe, OpenPipe, OpenEmptyPipe, DevNull, Closed };
enum class Service { Answers, Silent, HalfWay };

const char* name(Input i) {
    switch (i) {
        case Input::Terminal:
            return "a terminal";
        case Input::ClosedPipe:
            return "a closed pipe";
        case Input::OpenPipe:
            return "a pipe held open";
        case Input::OpenEmptyPipe:
            return "an empty pipe held open";
        case Input::DevNull:
            return "/dev/null";
        case Input::Closed:
            return "a closed descriptor";
    }
    return "";
}
const char* name(Service s) {
    switch (s) {
        case Service::Answers:
            return "the service answers";
        case Service::Silent:
            return "the service falls silent";
        case Service::HalfWay:
            return "the service stops half-way";
    }
    return "";
}

// The tool's standard input of one row. A pipe holds the line of SRV1's password (the empty one
// nothing); a held one keeps its writing end open until the row is over.
struct ToolStdin {
    explicit ToolStdin(Input kind) {
        if (kind == Input::Terminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
                throw std::runtime_error("no pseudo-terminal");
            io.terminal = ::ptsname(master);
            io.input = ::open(io.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t{};
            ::tcgetattr(master, &t);
            initialModes = t.c_lflag;
        } else if (kind == Input::Closed) {
            // The lowest free number, closed again: the next descriptor the tool opens (its
            // connection) gets it, as a program started without standard input gets 0.
            io.input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(io.input);
            closed = io.input;
            io.terminal = "/nonexistent/tty";
        } else if (kind == Input::DevNull) {
            io.input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            io.terminal = "/nonexistent/tty";
        } else {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            io.input = ends[0];
            io.terminal = "/nonexistent/tty";
            writer = ends[1];
            if (kind != Input::OpenEmptyPipe) {
                const std::string line = std::string("SRV1:") + TempStore::kPassword + "\n";
                if (::write(writer, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    throw std::runtime_error("write failed");
            }
            if (kind == Input::ClosedPipe) {
                ::close(writer);
                writer = -1;
            }
        }
    }
    ~ToolStdin() {
        for (int fd : {io.input, writer, master})
            if (fd >= 0 && fd != closed) ::close(fd);
    }
    // Bytes left unread in a pipe.
    int unread() const {
        int n = 0;
        ::ioctl(io.input, FIONREAD, &n);
        return n;
    }
    tcflag_t modes() const {
        termios t{};
        ::tcgetattr(master, &t);
        return t.c_lflag;
    }
    bool echoOff() const { return !(modes() & ECHO); }

    kvzpasswd::ToolInput io;
    int writer = -1;
    int master = -1;
    int closed = -1;  // io.input, not ours to close
    tcflag_t initialModes = 0;
};

PasswordMessage passwordRequest() {
    PasswordMessage m;
    m.setServer(u"SRV1");
    m.setNode(u"NODE1");
    return m;
}

// A step that only marks the point the play has reached.
ServicePeer::Step mark(std::atomic<bool>& reached) {
    ServicePeer::Step s;
    s.kind = ServicePeer::Step::Kind::Send;
    s.send = [&reached](int) { reached = true; };
    return s;
}

TEST(KvzpasswdInput, EveryInputEveryPasswordSourceAndEveryServiceEndsAndTells) {
    TempStore store;
    kvz::FastClock clock;
    kvz::ScopedClock scoped(clock);
    const kvzpasswdtest::ScopedVariable config("VLQI_CONFIG", store.option_file());
    const kvzpasswdtest::ScopedVariable catalog("ZUQ_CATALOG", "/nonexistent");
    std::vector<uint8_t> halfStop = kvztest::frameBytes(StopMessage());
    halfStop.resize(halfStop.size() / 2);

    for (Input input : {Input::Terminal, Input::ClosedPipe, Input::OpenPipe, Input::OpenEmptyPipe,
                        Input::DevNull, Input::Closed}) {
        for (bool commandLine : {true, false}) {
            for (Service service : {Service::Answers, Service::Silent, Service::HalfWay}) {
                SCOPED_TRACE(std::string(name(input)) + ", " + (commandLine ? "-s" : "the prompt") + ", " +
                             name(service));
                // Without -s the password comes from the input: typed at the terminal or a line
                // of a pipe that holds one; /dev/null and the empty pipe give none.
                const bool password = commandLine || input == Input::Terminal || input == Input::ClosedPipe ||
                                      input == Input::OpenPipe;
                const bool waitsForALine = !commandLine && input == Input::OpenEmptyPipe;

                std::atomic<bool> quiet{false};
                std::vector<ServicePeer::Step> steps = {
                    ServicePeer::expect(InitMessage::kType), ServicePeer::send(ConfigMessage()),
                    ServicePeer::expect(Config_OK_Message::kType), ServicePeer::send(passwordRequest())};
                if (!password) {
                    if (waitsForALine) steps.push_back(mark(quiet));
                    steps.push_back(ServicePeer::expect(Password_Err_Message::kType));
                } else {
                    steps.push_back(ServicePeer::expect(Password_OK_Message::kType));
                    if (service == Service::Answers) {
                        steps.push_back(ServicePeer::send(StopMessage()));
                        steps.push_back(ServicePeer::expect(Stop_OK_Message::kType));
                    } else {
                        if (service == Service::HalfWay) steps.push_back(ServicePeer::raw(halfStop));
                        steps.push_back(mark(quiet));
                        steps.push_back(ServicePeer::hold(kvztest::kHangGuard));
                    }
                }
                ServicePeer peer(steps);
                peer.start();
                const kvzpasswdtest::ScopedVariable port("KESTEL_PORT", std::to_string(peer.port()));
                kvzpasswdtest::OutputCapture capture;
                ToolStdin in(input);  // after the capture's pipe: a closed input's number stays free
                std::vector<std::string> args = {"-p", "/etc/initSID.utl"};
                if (commandLine) {
                    args.push_back("-s");
                    args.push_back(std::string("SRV1:") + TempStore::kPassword);
                }
                auto tool = std::make_unique<kvzpasswdtest::ToolThread>(args, in.io);
                if (input == Input::Terminal && !commandLine) {
                    for (const char* prompt : {"password:       ", "password again: "}) {
                        ASSERT_TRUE(capture.waitFor(prompt)) << capture.text();
                        ASSERT_TRUE(kvztest::waitUntil([&] { return in.echoOff(); }));
                        const std::string keys = std::string(TempStore::kPassword) + "\r";
                        ASSERT_EQ(::write(in.master, keys.data(), keys.size()),
                                  static_cast<ssize_t>(keys.size()));
                    }
                }
                // Ten minutes without a word from the service or a byte of the input end the
                // wait, not a second less.
                if (waitsForALine || (password && service != Service::Answers)) {
                    ASSERT_TRUE(kvztest::waitUntil([&] { return quiet.load(); }));
                    const auto quietFrom = clock.monotonicNow();
                    clock.advance(okr_peer::kStallLimit - 1s);
                    EXPECT_TRUE(kvztest::waitUntil([&] {
                        if (tool->done()) return true;
                        clock.advance(1s);
                        return false;
                    }));
                    EXPECT_GE(clock.monotonicNow() - quietFrom, okr_peer::kStallLimit)
                        << "cut off before ten minutes";
                }
                ASSERT_TRUE(kvztest::waitUntil([&] { return tool->done(); }));
                const int exitCode = tool->exit();
                tool.reset();
                const std::string out = capture.finish();
                EXPECT_TRUE(peer.finish()) << testing::PrintToString(peer.failures());

                EXPECT_NE(out.find("2000I: Successfully connected"), std::string::npos) << out;
                if (password && service == Service::Answers) {
                    EXPECT_EQ(exitCode, 0) << out;
                } else {
                    EXPECT_EQ(exitCode, 2) << out;
                    const char* reason = !password ? "0037I: No password entered."
                                         : service == Service::Silent
                                             ? "2021E: Connection to KesTEL lost: KesTEL"
                                             : "2004E: Connection to KesTEL lost.";
                    EXPECT_NE(out.find(reason), std::string::npos) << out;
                    EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
                    if (password) {
                        EXPECT_NE(out.find(service == Service::Silent ? "0067E" : "0068E"), std::string::npos)
                            << out;
                    }
                }
                if (password) {
                    EXPECT_NE(out.find("0051I: Password successfully verified"), std::string::npos) << out;
                }
                // -s wins: a pipe's line is left where it is.
                if (commandLine && (input == Input::ClosedPipe || input == Input::OpenPipe)) {
                    EXPECT_GT(in.unread(), 0);
                }
                if (input == Input::Terminal) {
                    EXPECT_EQ(in.modes(), in.initialModes) << "terminal restored";
                }
            }
        }
    }
}

}  // namespace
