// The control connection: the port choice, the connection and its failures, and the check of the
// listening socket's owner.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/control/service-port.h"
#include "platform/os/socket-owner.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using Connection = ControlTest;

// The answer depends on the services database of the machine, so tests that rely on an entry being
// there or not are skipped when it does not suit them.
bool serviceKnown(const char* name) {
    return getservbyname(name, "tcp") != nullptr;
}

// Port 0 lets the kernel choose a free port, which is read back while the socket is still open.
uint16_t deadPort() {
    kvz::os::Socket s = kvz::os::Socket::listen("127.0.0.1", 0);
    return s.localAddress().port();  // closed on return: nobody listens there
}

// Linux keeps one directory entry here for each thread of the process.
size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A value of digits is read as decimal, so 00080 is 80. 65536 is refused instead of wrapping to 0,
// and the thirty-digit value shows that overflow is refused too. 12a is not cut to 12: it is not a
// number, and no service has that name.
TEST(ServicePort, ChoiceTable) {
    const struct {
        std::optional<std::string> value;
        std::optional<int> port;
    } cases[] = {
        {"3333", 3333},          {"00080", 80},
        {"65535", 65535},        {"65536", std::nullopt},
        {"70000", std::nullopt}, {"123456789012345678901234567890", std::nullopt},
        {"12a", std::nullopt},   {"no-such-service-name", std::nullopt},
    };
    for (const auto& c : cases) {
        // A value that is set but unusable gives no port at all. It does not fall back to the
        // backint service or to the fallback port.
        const auto p = zolt_servicePort(c.value, "backint", kKestelFallbackPort);
        ASSERT_EQ(p.has_value(), c.port.has_value()) << *c.value;
        if (p) {
            EXPECT_EQ(p->port, *c.port) << *c.value;
        }
    }
}

TEST(ServicePort, UnsetOrEmptyFallsBackTo57321WithoutABackintEntry) {
    // A registered backint service would be used ahead of the fallback, so the expected number
    // holds only without one.
    if (serviceKnown("backint")) GTEST_SKIP() << "this machine registers a backint service";
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto p = zolt_servicePort(value, "backint", kKestelFallbackPort);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->port, 57321);
    }
}

TEST(ServicePort, ANameIsLookedUp) {
    if (!serviceKnown("tcpmux")) GTEST_SKIP() << "no services database entry for tcpmux";
    const auto p = zolt_servicePort(std::string("tcpmux"), "backint", kKestelFallbackPort);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 1);
    EXPECT_EQ(p->serviceName, "tcpmux");
}

TEST_F(Connection, DigitsConnectAndReportTheRealPort) {
    Peer& peer = startPeer({});
    // Set before library(), because the success message is logged while the controller is being
    // constructed.
    log_.setVerbosity(55);
    ZOLT_Control& ctrl = library();
    EXPECT_TRUE(ctrl.portal.valid());
    EXPECT_EQ(ctrl.service_port, peer.port());
    EXPECT_EQ(log_.textOf("ZUQ2000I"),
              "ZUQ2000I: Successfully connected to KesTEL on port " + std::to_string(peer.port()) + ".\n");
    // The controller is destroyed first, so its side of the connection is gone when the peer is
    // asked to finish.
    ctrl_.reset();
    EXPECT_TRUE(peer.finish());
    EXPECT_TRUE(peer.accepted());
}

TEST_F(Connection, BothKindsFallBackToTheCommonPort) {
    startPeer({});
    EXPECT_EQ(library().zolt_default_port, 57321);
    ctrl_.reset();
    startPeer({});
    EXPECT_EQ(backint().zolt_default_port, 57321);
}

TEST_F(Connection, UnknownPortValuesGiveZUQ2007E) {
    startPeer({});
    // The first connection succeeds with the peer's port. Later calls of kestel_connect() read
    // KESTEL_PORT again, so one controller serves both bad values.
    ZOLT_Control& ctrl = library();
    for (const char* value : {"12a", "70000"}) {
        // Clears the result of the previous round, so the 2 checked below comes from this value.
        ctrl.setError(0);
        env_.set("KESTEL_PORT", value);
        try {
            ctrl.kestel_connect();
            ADD_FAILURE() << value << " connected";
        } catch (const CTRL_Exception& e) {
            EXPECT_EQ(e.code(), 7009);
            EXPECT_EQ(e.narrowText(), "Cant connect to KesTEL.");
        }
        EXPECT_EQ(ctrl.geterror(), 2);
        ASSERT_TRUE(log_.waitFor(std::string("ZUQ2007E: Unknown Port: ") + value));
    }
    for (const LoggedLine& l : log_.lines())
        if (l.type == 2) {
            EXPECT_EQ(l.originator, 9) << l.text;
        }
}

TEST_F(Connection, NobodyListeningGivesZUQ2001EAndTheSocketError) {
    startPeer({});
    ZOLT_Control& ctrl = library();
    const int port = deadPort();
    env_.set("KESTEL_PORT", std::to_string(port));
    // A refused connection leaves as SocketError, whereas an unknown port ends in CTRL_Exception
    // with code 7009. Both set the error to 2.
    EXPECT_THROW(ctrl.kestel_connect(), kvz::os::SocketError);
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor("ZUQ2001E"));
    // A numeric KESTEL_PORT names the port by its number.
    EXPECT_EQ(log_.textOf("ZUQ2001E"), "ZUQ2001E: Socket error while connecting to KesTEL on port " +
                                           std::to_string(port) + ": Connection refused.\n");
}

TEST_F(Connection, AHostNameThatDoesNotResolveGivesZUQ2008E) {
    // A valid number gets past the port choice, so the host name is what fails.
    env_.set("KESTEL_PORT", std::to_string(deadPort()));
    ZOLT_ControlSetup s = setup();
    s.hostName = "no such host";  // not a host name: refused without asking a name server
    EXPECT_THROW(ZOLT_Control("obj", nullptr, 1, 65536, nullptr, nullptr, s), kvz::os::SocketError);
    // The whole list is compared: a failed lookup logs this one message and no ZUQ2001E beside it.
    EXPECT_EQ(log_.userIds(), std::vector<std::string>{"ZUQ2008E"});
    EXPECT_EQ(log_.textOf("ZUQ2008E"), "ZUQ2008E: Unable to connect to KesTEL.\n");
}

// The counterpart of the numeric case: the message shows the service name as configured, not the
// port number 1 it stands for. The test counts on nothing listening on that port.
TEST_F(Connection, ANamedPortThatRefusesNamesTheService) {
    if (!serviceKnown("tcpmux")) GTEST_SKIP() << "no services database entry for tcpmux";
    startPeer({});
    ZOLT_Control& ctrl = library();
    env_.set("KESTEL_PORT", "tcpmux");
    EXPECT_THROW(ctrl.kestel_connect(), kvz::os::SocketError);
    ASSERT_TRUE(log_.waitFor("ZUQ2001E"));
    EXPECT_EQ(log_.textOf("ZUQ2001E"),
              "ZUQ2001E: Socket error while connecting to KesTEL on port tcpmux: Connection refused.\n");
}

TEST_F(Connection, AFailedConstructionLeavesNoThreadAndTheLogContextInPlace) {
    const size_t before = threadCount();
    env_.set("KESTEL_PORT", std::to_string(deadPort()));
    // Makes the constructor raise the log verbosity before the connection fails, so the check for
    // 50 below shows that the failure path puts it back.
    env_.set("ZOLT_DEBUG", "1");
    EXPECT_THROW(library(), kvz::os::SocketError);
    // Threads started during construction must have ended by the time the exception reaches the
    // caller.
    EXPECT_EQ(threadCount(), before);
    // Construction puts another log context in place of the fixture's. After a failure the global
    // must point to the fixture's log again.
    EXPECT_EQ(LOG_context_.get(), &log_);
    EXPECT_EQ(log_.verbosity(), 50);
    EXPECT_EQ(log_.count("ZUQ2001E"), 1u);
    EXPECT_EQ(log_.count("ZUQ2000I"), 0u);
}

// A listener of another user: a child process that drops to uid 65534, listens on every address
// and reports the bytes its one connection brought.
struct ForeignListener {
    pid_t pid = -1;
    uint16_t port = 0;
    // The read end of the result pipe, open from start() until finish() closes it. Call finish()
    // once after a successful start(), as it also reaps the child.
    int resultFd = -1;

    // One pipe brings the port to the parent, the other the byte count at the end. The child sends
    // the port only after listen() has succeeded, so when start() returns true a connection can be
    // made. The parent closes its write ends, so a child that exits early gives an end of file and
    // start() returns false instead of hanging.
    bool start() {
        int portPipe[2], resultPipe[2];
        if (::pipe(portPipe) != 0 || ::pipe(resultPipe) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(portPipe[0]);
            ::close(resultPipe[0]);
            // The group has to change first: once the process has given up root it may no longer
            // change its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // The zeroed address means every local address and a port chosen by the kernel, which
            // getsockname() then fills in.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            socklen_t len = sizeof a;
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
                ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                ::_exit(3);
            uint16_t p = ntohs(a.sin_port);
            if (::write(portPipe[1], &p, sizeof p) != sizeof p) ::_exit(4);
            pollfd wait{s, POLLIN, 0};
            // The time limit ends the child if nobody connects. It then exits without writing a
            // count, and finish() returns -1.
            if (::poll(&wait, 1, kvztest::hangGuardMs()) != 1) ::_exit(5);
            int c = ::accept(s, nullptr, nullptr);
            int64_t total = 0;
            char buffer[256];
            // Counts until the other side closes, an error occurs or the time limit passes. The
            // total is reported in all three cases.
            for (;;) {
                pollfd r{c, POLLIN, 0};
                if (::poll(&r, 1, kvztest::hangGuardMs()) != 1) break;
                ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                total += n;
            }
            (void)!::write(resultPipe[1], &total, sizeof total);
            ::_exit(0);
        }
        ::close(portPipe[1]);
        ::close(resultPipe[1]);
        resultFd = resultPipe[0];
        const bool ok = ::read(portPipe[0], &port, sizeof port) == sizeof port;
        ::close(portPipe[0]);
        return ok;
    }
    // The bytes the child received, or -1.
    int64_t finish() {
        // Stays -1 when the child ended without reporting. A result of 0 therefore means that a
        // connection was accepted and brought no bytes.
        int64_t total = -1;
        if (::read(resultFd, &total, sizeof total) != sizeof total) total = -1;
        ::close(resultFd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return total;
    }
};

TEST_F(Connection, AListenerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    // Only root can switch the child to another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ForeignListener listener;
    ASSERT_TRUE(listener.start());
    env_.set("KESTEL_PORT", std::to_string(listener.port));
    try {
        library();
        ADD_FAILURE() << "connected to a foreign listener";
    } catch (const CTRL_Exception& e) {
        EXPECT_EQ(e.code(), 7009);
        EXPECT_EQ(e.narrowText(), "Cant connect to KesTEL.");
    }
    // Zero, not -1: the controller did connect, found out who owns the listener and closed without
    // sending anything.
    EXPECT_EQ(listener.finish(), 0);
    EXPECT_EQ(log_.count("ZUQ2008E"), 1u);
    // The warning has to name both the port and the foreign user id, so the text is searched, not
    // just the message number.
    bool warned = false;
    for (const LoggedLine& l : log_.lines())
        warned |= l.type == 1 && l.text.find("service port " + std::to_string(listener.port) +
                                             " is held by uid 65534") != std::string::npos;
    EXPECT_TRUE(warned);
}

// The lookup takes the root of the proc tree as a parameter, so hand-written tables can stand in
// for the real ones and the cases need neither root nor open sockets.
TEST(SocketOwner, TablesOfAFixtureTree) {
    const std::filesystem::path root = kvztest::makeTempDir("socket-owner");
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root / "net");
    const char* head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // 127.0.0.1:8080 listening (uid 1000); 0.0.0.0:8081 listening (uid 0); 127.0.0.1:8082 established
    // (uid 7); 10.0.0.1:8083 listening (uid 5).
    std::ofstream(root / "net/tcp")
        << head
        << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        << "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        << "   2: 0100007F:1F92 0100007F:9999 01 00000000:00000000 00:00000000 00000000     7        0 3 1\n"
        << "   3: 0100000A:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     5        0 4 1\n"
        << "garbage line\n";
    // [::]:8083 listening (uid 33); [::1]:8084 listening (uid 44).
    std::ofstream(root / "net/tcp6")
        << head
        << "   0: 00000000000000000000000000000000:1F93 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000    33        0 5 1\n"
        << "   1: 00000000000000000000000001000000:1F94 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000    44        0 6 1\n";
    auto v4 = [](const char* ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        return kvz::os::SocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    auto v6 = [](const char* ip) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        return kvz::os::SocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    using Owners = std::vector<uid_t>;
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("127.0.0.1"), 8080, root), Owners{1000});
    // An IPv4 address in its IPv6-mapped form has to find the entry of the IPv4 table.
    EXPECT_EQ(kvz::os::listeningSocketOwners(v6("::ffff:127.0.0.1"), 8080, root), Owners{1000});
    // A listener bound to one address does not count for another, even on the same port.
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("127.0.0.2"), 8080, root), Owners{});
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("127.0.0.1"), 8081, root), Owners{0});  // wildcard
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("127.0.0.1"), 8082, root), Owners{});   // not listening
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("10.0.0.1"), 8083, root), (Owners{5, 33}));
    EXPECT_EQ(kvz::os::listeningSocketOwners(v6("::1"), 8084, root), Owners{44});
    // Missing tables give an empty list, not an exception.
    EXPECT_EQ(kvz::os::listeningSocketOwners(v4("127.0.0.1"), 8080, (root / "missing").string()), Owners{});
    std::filesystem::remove_all(root);
}

// Without a root argument the lookup reads the tables of the running system. The address is the
// one the client sees as its peer, the same view a connecting controller has.
TEST(SocketOwner, ARealListenerIsOwnedByThisUser) {
    kvz::os::Socket listener = kvz::os::Socket::listen("", 0);
    kvz::os::Socket client = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
    const std::vector<uid_t> owners =
        kvz::os::listeningSocketOwners(client.peerAddress(), listener.localAddress().port());
    // Exactly one entry: the established sockets of this connection use the same port but are not
    // listeners.
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0], ::geteuid());
}

}  // namespace
}  // namespace ctrltest
