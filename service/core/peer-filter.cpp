/*
 * Builds a host list once and checks each peer against it. Empty and local addresses are decided
 * first; only then are the listed hosts resolved in turn until one matches, so accepts() can block
 * on name lookups.
 */
#include "service/core/peer-filter.h"

#include <netdb.h>
#include <sys/socket.h>

namespace kestel {

namespace {

bool hostHasAddress(const std::string& host, const kvz::os::SocketAddress& peer) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    // A host that cannot be resolved counts as no match, so accepts() goes on to the next one.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
    bool found = false;
    for (addrinfo* a = list; a && !found; a = a->ai_next)
        found = kvz::os::SocketAddress(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)).sameHost(peer);
    freeaddrinfo(list);
    return found;
}

}  // namespace

PeerFilter::PeerFilter(std::string toolsHost, const std::string& extraHosts) {
    if (!toolsHost.empty()) hosts_.push_back(std::move(toolsHost));
    size_t pos = 0;
    while (pos < extraHosts.size()) {
        size_t start = extraHosts.find_first_not_of(" \t,;", pos);
        // Only separators are left: "a, b; " yields "a" and "b" and no empty host.
        if (start == std::string::npos) break;
        size_t end = extraHosts.find_first_of(" \t,;", start);
        if (end == std::string::npos) end = extraHosts.size();
        hosts_.push_back(extraHosts.substr(start, end - start));
        pos = end;
    }
}

bool PeerFilter::accepts(const kvz::os::SocketAddress& peer) const {
    if (peer.empty()) return false;
    if (peer.isLocalMachine()) return true;
    for (const auto& h : hosts_)
        if (hostHasAddress(h, peer)) return true;
    return false;
}

}  // namespace kestel
