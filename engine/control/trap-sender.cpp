/*
 * Turns one log message into an SNMP trap and hands it to the SNMP sender with the list of
 * receivers. snmp_send_log_trap builds the trap once through buildTrap, which gathers the local
 * address, the type derived from the priority, the wall time and the text bindings. The
 * destinations contribute only their host and community texts, narrowed at that point.
 */
#include "engine/control/trap-sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/env.h"

namespace {

constexpr const char* kProduct = "Kavzen Storage Backups for R/3 ";
constexpr size_t kIdLength = 8;
constexpr size_t kTextOffset = 9;  // behind the identifier and its blank

std::string ascii(const std::u16string& text) {
    return kvz::narrow(text);
}

// substr throws when the start lies beyond the end, so a text too short for the asked part yields
// an empty string instead.
std::string part(const std::string& text, size_t from, size_t count = std::string::npos) {
    return from < text.size() ? text.substr(from, count) : std::string();
}

}  // namespace

ZOLT_TrapDestination::ZOLT_TrapDestination(int32_t index, std::u16string host, std::u16string community,
                                           int32_t level)
    : index_(index), host_(std::move(host)), community_(std::move(community)), level_(level) {
    // inet_pton takes only dotted IPv4 and resolves nothing, so a host name ends up with all bits
    // set.
    in_addr a{};
    address_ = ::inet_pton(AF_INET, ascii(host_).c_str(), &a) == 1 ? a.s_addr : 0xFFFFFFFFu;
}

namespace zolt_trap {

int32_t specificType(int32_t priority) {
    if (priority == 25) return 3;
    if (priority == 35) return 2;
    return 1;
}

size_t findMsgid(const std::string& text) {
    const size_t at = text.find("QPT");
    return at == std::string::npos ? 0 : at;
}

std::vector<std::string> bindings(const std::string& text, const char* sid) {
    size_t idFrom = 0;
    size_t textFrom = kTextOffset;
    // Position 0 needs no shift: the defaults fit both a leading identifier and a text without
    // one. In "12 QPT1234E Done" the match is at 3, so the identifier is characters 3 to 10 and
    // the text starts at 12.
    if (const size_t at = findMsgid(text); at > 0) {
        idFrom = at;
        textFrom = at + kTextOffset;
    }
    return {kProduct, std::string("SID: ") + (sid ? sid : "NULL"), "MsgID: " + part(text, idFrom, kIdLength),
            part(text, textFrom)};
}

uint32_t localAddress(const std::string& hostName) {
    if (hostName.empty()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return 0;
    uint32_t address = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            // Copied by value because the list is freed before the return.
            address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(found);
    return address;
}

kvz::snmp::Trap buildTrap(int32_t priority, const std::string& text) {
    kvz::snmp::Trap trap;
    trap.agentAddress = snmp_local_ipaddr();
    trap.specificType = specificType(priority);
    const auto now = kvz::clock().wallNow().time_since_epoch();
    trap.timeStamp = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::optional<std::string> sid = kvz::os::Env::standard().environmentValue("ORACLE_SID");
    trap.bindings = bindings(text, sid ? sid->c_str() : nullptr);
    trap.maxBindingLength = kvz::snmp::kUncutBindings;
    return trap;
}

}  // namespace zolt_trap

uint32_t snmp_local_ipaddr() {
    // Zero-filled and passed one byte short, so a truncated name still ends in a zero byte.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return 0;
    return zolt_trap::localAddress(name);
}

void snmp_send_log_trap(const std::list<ZOLT_TrapDestination*>& destinations, int32_t priority,
                        const std::string& text) {
    // Leaving here also spares the host name lookup that buildTrap makes.
    if (destinations.empty()) return;
    const kvz::snmp::Trap trap = zolt_trap::buildTrap(priority, text);
    std::vector<kvz::snmp::Destination> to;
    for (const ZOLT_TrapDestination* d : destinations)
        if (d) to.push_back({ascii(d->host()), ascii(d->community())});
    kvz::snmp::sendTrap(to, trap);
}
