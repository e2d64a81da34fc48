/*
 * Finds which user owns a TCP socket by matching addresses and ports against the text rows of the
 * kernel's tcp and tcp6 tables. Both the caller's addresses and the table entries are first
 * brought into one 16-byte form, so a single comparison serves IPv4 and IPv6. One scan gathers the
 * owners of all matching listeners, the other stops at the first matching connection. Rows that do
 * not parse are skipped, and a table that cannot be opened counts as having no rows.
 */
#include "platform/os/socket-owner.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvz::os {

namespace {

using Address16 = std::array<uint8_t, 16>;

// The state column is hexadecimal text; 0A is the kernel's TCP_LISTEN, and the scans compare it as
// text.
constexpr std::string_view kListenState = "0A";

// An IPv4 address in its IPv4-mapped IPv6 form.
Address16 mapped(const uint8_t* v4) {
    Address16 a{};
    a[10] = 0xFF;
    a[11] = 0xFF;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

// False for an empty address or a family other than IPv4 and IPv6; out is then left untouched. The
// port is not part of the result, so callers pass it separately.
bool toAddress16(const SocketAddress& address, Address16& out) {
    if (address.empty()) return false;
    const sockaddr* raw = address.raw();
    if (raw->sa_family == AF_INET) {
        out = mapped(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(raw)->sin_addr));
        return true;
    }
    if (raw->sa_family == AF_INET6) {
        std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, 16);
        return true;
    }
    return false;
}

// Demands exactly eight digits that are all consumed, so a shorter or partly valid word is refused
// rather than read as a smaller number.
bool parseHex32(std::string_view text, uint32_t& value) {
    if (text.size() != 8) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as 32-bit words in host order (one word for IPv4, four for IPv6),
// then the port in hexadecimal.
bool parseLocal(std::string_view field, Address16& address, uint16_t& port) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = field.substr(0, colon);
    const std::string_view portText = field.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value, 16);
    // The port is printed as a plain number and needs no byte swap: "1F90" gives 8080. Trailing
    // characters or a value above FFFF reject the field.
    if (ec != std::errc() || end != portText.data() + portText.size() || value > 0xFFFF) return false;
    port = static_cast<uint16_t>(value);
    if (hex.size() != 8 && hex.size() != 32) return false;
    uint8_t bytes[16] = {};
    for (size_t i = 0; i < hex.size() / 8; ++i) {
        uint32_t word = 0;
        if (!parseHex32(hex.substr(8 * i, 8), word)) return false;
        // Copying the word back in host order restores the network byte order of the address: on a
        // little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + 4 * i, &word, 4);  // the kernel prints each word in host order
    }
    if (hex.size() == 8) {
        address = mapped(bytes);
    } else {
        std::memcpy(address.data(), bytes, 16);
    }
    return true;
}

bool isWildcard(const Address16& a) {
    static const Address16 any6{};
    static const uint8_t zero4[4] = {};
    static const Address16 any4 = mapped(zero4);
    return a == any6 || a == any4;
}

void scanTable(const std::string& path, const Address16& target, uint16_t port, std::vector<uid_t>& owners) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return;  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // Splitting on blanks makes the uid the eighth column, because the queue pair and the
        // timer pair are each joined by a colon. A row with fewer columns is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListenState) continue;
        Address16 address{};
        uint16_t entryPort = 0;
        if (!parseLocal(local, address, entryPort) || entryPort != port) continue;
        // A listener bound to a wildcard also accepts connections made to the target address, so
        // it counts as a possible owner.
        if (address != target && !isWildcard(address)) continue;
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc() || end != uid.data() + uid.size()) continue;
        // Duplicates are kept: two listeners of one user on the same port give that uid twice.
        owners.push_back(static_cast<uid_t>(value));
    }
}

void scanConnected(const std::string& path, const Address16& local, uint16_t localPort,
                   const Address16& remote, uint16_t remotePort, std::optional<uid_t>& owner) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return;  // the column heads
    while (!owner && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // Listening rows are passed over; only an entry with a real peer can be the connection
        // sought.
        if (state == kListenState) continue;
        Address16 a{}, b{};
        uint16_t aPort = 0, bPort = 0;
        if (!parseLocal(localText, a, aPort) || !parseLocal(remoteText, b, bPort)) continue;
        // Both ends must match in this direction. The other end of a local connection has its own
        // row with the two addresses exchanged, and that row names the other process's user.
        if (a != local || aPort != localPort || b != remote || bPort != remotePort) continue;
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc() || end != uid.data() + uid.size()) continue;
        owner = static_cast<uid_t>(value);
    }
}

}  // namespace

std::optional<uid_t> connectedSocketOwner(const SocketAddress& local, const SocketAddress& remote,
                                          const std::string& procRoot) {
    std::optional<uid_t> owner;
    Address16 a{}, b{};
    if (!toAddress16(local, a) || !toAddress16(remote, b)) return owner;
    scanConnected(procRoot + "/net/tcp", a, local.port(), b, remote.port(), owner);
    // An IPv6 socket that carries IPv4 traffic is listed in tcp6 with mapped addresses, which
    // equal the normalised a and b, so an IPv4 connection may be found here too.
    if (!owner) scanConnected(procRoot + "/net/tcp6", a, local.port(), b, remote.port(), owner);
    return owner;
}

std::vector<uid_t> listeningSocketOwners(const SocketAddress& address, uint16_t port,
                                         const std::string& procRoot) {
    std::vector<uid_t> owners;
    Address16 target{};
    if (!toAddress16(address, target)) return owners;
    scanTable(procRoot + "/net/tcp", target, port, owners);
    // Both tables are read regardless of what the first gave, since an IPv4 and an IPv6 listener
    // can hold the same port side by side.
    scanTable(procRoot + "/net/tcp6", target, port, owners);
    return owners;
}

}  // namespace kvz::os
