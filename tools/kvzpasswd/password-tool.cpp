#include "tools/kvzpasswd/password-tool.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/log/message-format.h"
#include "framework/msg/message-dispatcher.h"
#include "framework/msg/message-stream-exception.h"
#include "framework/msg/peer-read.h"
#include "framework/msg/reply-messages.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/env.h"
#include "platform/os/password-prompt.h"
#include "platform/os/socket-owner.h"
#include "platform/os/socket.h"
#include "service/core/get-opt.h"
#include "tools/kvzpasswd/password-handlers.h"
#include "tools/kvzpasswd/piped-passwords.h"

namespace kvzpasswd {
namespace {

constexpr uint16_t kFallbackPort = 57321;

// The password tool's title under the banner's id, beside the service's and the user exit's own.
constexpr UserMessage kBanner{253, u"ZUQ8020X", u'X',
                              u"\n  Kavzen Password Utility\n  Version %d.%d.%d (%d)\n"};

void print(const std::u16string& text) {
    std::fputs(kvz::toMultibyte(text).c_str(), stdout);
    std::fflush(stdout);
}

// The service's next message, bounded as a run's wait on its service is: false when nothing came
// for the limit (a message that has begun is bounded by the framing itself).
bool serviceSpoke(int fd) {
    const auto since = kvz::clock().monotonicNow();
    while (!kvz::os::waitReadable(fd, okr_peer::kRoundMs)) {
        if (kvz::clock().monotonicNow() - since >= okr_peer::kStallLimit) return false;
    }
    return true;
}

int currentYear() {
    const std::time_t t = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

std::string env(const char* name) {
    return kvz::os::Env::standard().environmentValue(name).value_or("");
}

std::string workingDirectory() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

// Connects to the service on this machine and checks, before anything is sent, that the
// listening socket belongs to root or to us. An invalid socket when that fails.
kvz::os::Socket connectToService(uint16_t port) {
    try {
        kvz::os::Socket socket = kvz::os::Socket::connect(hostName(), port);
        const kvz::os::SocketAddress peer = socket.peerAddress();
        if (!peer.isLocalMachine()) return {};
        const auto owners = kvz::os::listeningSocketOwners(peer, port);
        const uid_t me = ::geteuid();
        for (uid_t owner : owners) {
            if (owner != 0 && owner != me) {
                std::fprintf(stdout, "service port %d is held by uid %d\n", port, static_cast<int>(owner));
                return {};
            }
        }
        if (owners.empty()) return {};
        return socket;
    } catch (const std::exception&) {
        return {};
    }
}

void usage() {
    print(win_msgid_format(zuq::ZUQ0309X));
}

}  // namespace

bool addServerPassword(PasswordDictionary& dictionary, const std::string& value) {
    const auto colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
    std::string server = value.substr(0, colon);
    for (char& c : server) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string& slot = dictionary[server];
    kvz::os::wipe(slot);
    slot = value.substr(colon + 1);
    return true;
}

std::optional<uint16_t> servicePort(const std::optional<std::string>& kestelPort) {
    if (!kestelPort) {
        if (const servent* s = ::getservbyname("backint", "tcp"))
            return ntohs(static_cast<uint16_t>(s->s_port));
        return kFallbackPort;
    }
    const std::string& v = *kestelPort;
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint32_t port = 0;
        const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
        if (ec != std::errc() || p != v.data() + v.size() || port == 0 || port > 65535) return std::nullopt;
        return static_cast<uint16_t>(port);
    }
    if (v.empty()) return std::nullopt;
    if (const servent* s = ::getservbyname(v.c_str(), "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
    return std::nullopt;
}

std::string fullProfilePath(const std::string& profile, const std::string& workingDirectory) {
    if (!profile.empty() && profile.front() == '/') return profile;
    return workingDirectory + "/" + profile;
}

namespace {

struct CommandLine {
    bool noArguments = false, version = false, unknown = false;
    std::string profile;
    std::vector<std::string> passwords;  // the -s values
};

// Scans the options. The passwords leave the argument strings before anything else happens, so
// the process list does not show them while the tool runs.
CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    line.noArguments = argc < 2;
    std::vector<std::string> args(argv, argv + argc);
    std::vector<char*> scan;
    for (auto& a : args) scan.push_back(a.data());
    scan.push_back(nullptr);
    kestel::resetGetOpt();
    for (int c; !line.version && (c = kestel::GetOpt(argc, scan.data(), "p:s:v")) != -1;) {
        switch (c) {
            case 'p':
                line.profile = kestel::getOptState.arg;
                break;
            case 's':
                line.passwords.emplace_back(kestel::getOptState.arg);
                break;
            case 'v':
                line.version = true;
                break;
            default:
                line.unknown = true;
                break;
        }
    }
    for (int i = 1; i < argc; ++i) {
        for (const std::string& value : line.passwords) {
            const auto colon = value.find(':');
            if (colon == std::string::npos) continue;
            char* found = std::strstr(argv[i], value.c_str());
            if (found) std::memset(found + colon + 1, '*', value.size() - colon - 1);
        }
    }
    for (auto& a : args) kvz::os::wipe(a);
    return line;
}

// The -s values as the dictionary (ZUQ0065W for each server entered); the values are wiped.
PasswordDictionary commandLinePasswords(std::vector<std::string>& values) {
    PasswordDictionary passwords;
    for (std::string& value : values) {
        if (addServerPassword(passwords, value))
            print(win_msgid_format(zuq::ZUQ0065W, value.substr(0, value.find(':'))));
        kvz::os::wipe(value);
    }
    return passwords;
}

// The connection to the service, ZUQ2000I shown; invalid after ZUQ2008E.
kvz::os::Socket openService() {
    const auto port = servicePort(kvz::os::Env::standard().environmentValue("KESTEL_PORT"));
    kvz::os::Socket socket;
    if (port) socket = connectToService(*port);
    if (!socket.valid()) {
        print(win_msgid_format(zuq::ZUQ2008E));
        return {};
    }
    print(win_msgid_format(zuq::ZUQ2000I, std::to_string(*port)));
    return socket;
}

// Sends the InitMessage of the function "password"; false after ZUQ2008E.
bool announce(int socket, const std::string& profile) {
    const std::string cwd = workingDirectory();
    InitMessage init;
    init.setProgramVersion(u"3206");
    init.setDb(u"BACKINT");
    init.setFunction(u"password");
    init.setVlqiDir(kvz::fromMultibyte(env("VLQI_DIR")));
    init.setVlqiConfig(kvz::fromMultibyte(env("VLQI_CONFIG")));
    init.setVlqiLog(kvz::fromMultibyte(env("VLQI_LOG")));
    init.setWorkingDir(kvz::fromMultibyte(cwd));
    init.setProfile(kvz::fromMultibyte(fullProfilePath(profile, cwd)));
    try {
        init.sendToSocket(socket);
        return true;
    } catch (const OKR_MessageStreamException&) {
    } catch (const std::exception&) {
    }
    print(win_msgid_format(zuq::ZUQ2008E));
    return false;
}

// The service's messages until its Stop (or an error text): 0, or 2 once the reason is shown.
// A handler that answers 2 has shown its own (the service's error text, the failed check, no
// password entered); the loop shows the rest.
int converse(int socket, OKR_MessageDispatcher& dispatcher, const HandOver& handOver) {
    for (;;) {
        int32_t rc = 0;
        bool begun = false;  // a byte of the next message is in
        if (!serviceSpoke(socket)) {
            print(win_msgid_format(zuq::ZUQ2021E, static_cast<int>(okr_peer::kStallLimit.count())));
            rc = 2;
        } else {
            char first = 0;
            begun = ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            try {
                rc = dispatcher.dispatch(socket);
            } catch (const std::exception& e) {
                print(win_msgid_format(zuq::ZUQ9001E, std::string(e.what())));
                rc = 2;
            }
            // A message that could not be read or answered, or the service gone.
            if (rc == OKR_MessageDispatcher::kReadFailed) print(win_msgid_format(zuq::ZUQ2004E));
            if (rc == OKR_MessageDispatcher::kNoHandler || rc == OKR_MessageDispatcher::kWrongValueType)
                print(win_msgid_format(zuq::ZUQ2005E));
        }
        if (rc != 0) {
            // The service went away (or failed) after a password was verified and sent; when its
            // next message had begun, it had taken the password and only the end is unconfirmed.
            if (handOver.pending()) {
                const bool taken = begun && rc == OKR_MessageDispatcher::kReadFailed;
                print(
                    win_msgid_format(taken ? zuq::ZUQ0068E : zuq::ZUQ0067E, handOver.node, handOver.server));
            }
            return 2;
        }
        const int32_t type = dispatcher.getDispatchedMessageType();
        if (type == 110 || type == 111 || type == 112 || type == 113) return 0;
    }
}

}  // namespace

int runPasswordTool(int argc, char** argv, const ToolInput& io) {
    CommandLine line = readCommandLine(argc, argv);
    if (okr_open_message_catalog(false, "QZW") == 0) okr_check_message_catalog(3, 2, 0, 6);
    print(win_msgid_format(kBanner, 1, 1, 1, currentYear()));
    if (line.noArguments) {
        usage();
        return 0;
    }
    if (line.version) return 0;
    if (line.unknown) usage();
    PasswordDictionary passwords = commandLinePasswords(line.passwords);
    if (line.profile.empty()) {
        print(win_msgid_format(zuq::ZUQ0000E));
        for (auto& [server, password] : passwords) kvz::os::wipe(password);
        return 2;
    }

    // The input is taken before the connection: a closed one gives no lines, and the service's
    // socket is never read as the input.
    PipedPasswords piped(io.input);
    kvz::os::Socket socket = openService();
    if (!socket.valid() || !announce(socket.fd(), line.profile)) {
        for (auto& [server, password] : passwords) kvz::os::wipe(password);
        return 1;
    }
    HandOver handOver;
    OKR_MessageDispatcher dispatcher;
    registerPasswordHandlers(dispatcher, passwords, handOver, piped, io);
    for (auto& [server, password] : passwords) kvz::os::wipe(password);
    return converse(socket.fd(), dispatcher, handOver);
}

}  // namespace kvzpasswd
