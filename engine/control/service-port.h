// The port of the service kestel: KESTEL_PORT, else the TCP service "backint", else the common
// fallback port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int kKestelFallbackPort = 57321;

struct ZOLT_ServicePort {
    uint16_t port = 0;
    std::string serviceName;  // the TCP service registered for the port; empty when none
};

// `kestelPort` is KESTEL_PORT's value (none or empty: not given). Given, a value of decimal digits
// is the port itself (above 65535: unknown), any other value names a TCP service. Not given, the
// TCP service `serviceName` is used, else `defaultPort`. None when the port is unknown.
std::optional<ZOLT_ServicePort> zolt_servicePort(const std::optional<std::string>& kestelPort,
                                                 const std::string& serviceName, int defaultPort);
