// The performance receiver's address: the tools host, resolved once per process, and the bounded
// connection to it (the job's records and the configuration tool's info records use it).
//
// The job's records themselves are operations of its parameter object (send_perf_*).
// toolsHostAddress may be called from any thread: the first caller for a host resolves it
// (IPv4) under a process-wide lock, and every later caller gets the kept outcome.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "platform/os/socket.h"

namespace kestel {

// The IPv4 address of `host`; none when it cannot be resolved or is empty.
std::optional<in_addr> toolsHostAddress(const std::string& host);

// Connect and each record's write to the receiver are bounded by this.
inline constexpr int kPerfTimeoutMs = 10000;

// A TCP connection to address:port (IPv4), made within timeoutMs; every write on it that cannot
// go on for timeoutMs fails instead of hanging. Throws kvz::os::SocketError when it cannot be made.
kvz::os::Socket connectBounded(in_addr address, uint16_t port, int timeoutMs);

}  // namespace kestel
