// Test support: a real SNMP trap receiver (snmptrapd) on 127.0.0.1 and a port the system chose.
//
// It runs in the foreground with authorization off, no MIB and no configuration but its own, and
// writes one line per trap into a file in its own folder:
//   TRAP agent=<address> enterprise=<oid> generic=<n> specific=<n> time=<n> community=<text>
//   binds=<oid> = STRING: "<value>"<TAB>... (one per binding)
// waitFor(n) polls that file, bounded in time. Header only; namespace kvztest.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace kvztest {

class TrapReceiver {
  public:
    static constexpr const char* kFormat =
        "TRAP agent=%a enterprise=%N generic=%w specific=%q time=%T community=%P binds=%v\n";

    TrapReceiver() : dir_("kvz-traps") {
        port_ = freeUdpPort();
        std::ofstream(dir_.file("snmptrapd.conf")) << "disableAuthorization yes\n";
        kvz::os::ProcessOptions o;
        o.argv = {"snmptrapd", "-f",
                  "-Lf",       dir_.file("traps.log"),
                  "-n",        "-C",
                  "-c",        dir_.file("snmptrapd.conf"),
                  "-m",        "",
                  "-On",       "-F",
                  kFormat,     "udp:127.0.0.1:" + std::to_string(port_)};
        o.output = kvz::os::ProcessOptions::Output::Null;
        o.errorToOutput = true;
        o.inputNull = true;
        o.environment = {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_.path()};
        child_.emplace(kvz::os::ChildProcess::start(o));
        // Ready once it has written its start line.
        waitUntil([this] {
            return readFile(dir_.file("traps.log")).find("NET-SNMP version") != std::string::npos;
        });
    }
    ~TrapReceiver() {
        if (child_) {
            child_->signal(SIGKILL);
            child_->wait();
        }
    }
    TrapReceiver(const TrapReceiver&) = delete;
    TrapReceiver& operator=(const TrapReceiver&) = delete;

    uint16_t port() const { return port_; }

    // The trap lines received so far.
    std::vector<std::string> traps() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir_.file("traps.log")));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("TRAP ", 0) == 0) out.push_back(line);
        return out;
    }
    // Waits (bounded) until n traps arrived; the traps then.
    std::vector<std::string> waitFor(size_t n) const {
        waitUntil([&] { return traps().size() >= n; });
        return traps();
    }

  private:
    static uint16_t freeUdpPort() {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

    TempDir dir_;
    uint16_t port_ = 0;
    std::optional<kvz::os::ChildProcess> child_;
};

}  // namespace kvztest
