// SNMPv1 enterprise-specific traps, shared by every part of the system that sends them.
//
// The library is set up once per process without reading any configuration file. A trap is built
// once and a copy of it sent to each destination (one session per send: open, send, close).
// Thread-safe: sends are serialised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvz::snmp {

// The enterprise object identifier of the system's traps and their bindings.
inline constexpr const char* kEnterpriseOid = "1.3.6.1.4.1.32473.1.1";
// The longest value of a binding by default; longer texts are cut.
inline constexpr size_t kMaxBindingLength = 254;
// A binding limit that cuts nothing.
inline constexpr size_t kUncutBindings = static_cast<size_t>(-1);

// ZOLT_TRAP_PORT when it holds a port from 1 to 65535, else 162.
uint16_t trapPort();

struct Trap {
    uint32_t agentAddress = 0;                    // IPv4, network order; 0 when unknown
    int32_t specificType = 0;                     // generic type is 6 (enterprise-specific)
    uint32_t timeStamp = 0;                       // the PDU's time field, in the unit the sender chose
    std::vector<std::string> bindings;            // OCTET STRING values, each named with the enterprise id
    size_t maxBindingLength = kMaxBindingLength;  // values are cut to this many bytes
};

struct Destination {
    std::string host;  // name or dotted address
    std::string community;
};

struct SendResult {
    bool sent = false;
    std::string error;  // the library's text when the session could not be opened
};

// Sends the trap to host (name or dotted address) at trapPort() with the community.
SendResult sendTrap(const std::string& host, const std::string& community, const Trap& trap);
// Builds the trap once and sends a copy to each destination in order, each on its own session;
// one result per destination. A destination that fails does not stop the others.
std::vector<SendResult> sendTrap(const std::vector<Destination>& destinations, const Trap& trap);

}  // namespace kvz::snmp
