/*
 * Checks which peer addresses a PeerFilter lets in: loopback for both filters, others only when
 * named as the tools host or in the list, which is split at commas and semicolons.
 */
#include "service/core/peer-filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using kestel::PeerFilter;

namespace {

kvz::os::SocketAddress v4(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return kvz::os::SocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

TEST(PeerFilter, AcceptsLocalToolsHostAndListedPeers) {
    PeerFilter none("", "");
    PeerFilter tools("192.0.2.7", "198.51.100.1, 198.51.100.2;203.0.113.9");
    // One tools host and three listed addresses; the blank after a comma adds no entry.
    EXPECT_EQ(tools.hosts().size(), 4u);

    struct Case {
        const char* ip;
        bool byNone, byTools;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},     {"127.1.2.3", true, true},    {"192.0.2.7", false, true},
        {"198.51.100.2", false, true}, {"203.0.113.9", false, true}, {"192.0.2.8", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(none.accepts(v4(c.ip)), c.byNone);
        EXPECT_EQ(tools.accepts(v4(c.ip)), c.byTools);
    }
    // An address that was not filled in is refused.
    EXPECT_FALSE(tools.accepts(kvz::os::SocketAddress()));
}
