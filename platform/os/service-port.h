// The TCP port of the service, one rule for the service and for every client.
//
// The service listens on, and clients connect to: KESTEL_PORT when a client has it set and
// not empty (a client only), else the TCP service "backint" of the services database, else
// 57321. A port text that is all decimal digits is a number; any other text names a TCP
// service. Stateless and thread-safe; lookups go through a replaceable function so tests need
// no entry in the machine's services database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/env.h"

namespace kvz::os {

inline constexpr uint16_t kServicePortFallback = 57321;
inline constexpr char kServicePortName[] = "backint";
inline constexpr char kServicePortVariable[] = "KESTEL_PORT";

// A TCP service name looked up for its port; none when the database does not know it.
using TcpServiceLookup = std::function<std::optional<uint16_t>(const std::string& name)>;
std::optional<uint16_t> lookupTcpService(const std::string& name);

// A port text as a number or a TCP service name. None when it is neither; `error` then holds
// the explanation (empty for an empty text).
std::optional<uint16_t> resolveTcpPort(const std::string& text, std::string& error,
                                       const TcpServiceLookup& lookup = lookupTcpService);

// The port without anything chosen: the "backint" TCP service, else 57321.
uint16_t defaultServicePort(const TcpServiceLookup& lookup = lookupTcpService);

// A client's port: KESTEL_PORT when set and not empty, else defaultServicePort().
struct ClientServicePort {
    std::optional<uint16_t> port;  // none when KESTEL_PORT cannot be resolved
    std::string given;             // the value of KESTEL_PORT, empty when not given
    std::string error;             // why it could not be resolved
};
ClientServicePort clientServicePort(Env& env = Env::standard(),
                                    const TcpServiceLookup& lookup = lookupTcpService);

}  // namespace kvz::os
