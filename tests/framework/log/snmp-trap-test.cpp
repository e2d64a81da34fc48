// One trap of the shared sender from a loopback socket, decoded with the SNMP library itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/log/snmp-trap-sender.h"
#include "tests/support/wait.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>
// clang-format on

namespace {

// A UDP socket on 127.0.0.1 and a port the system chose, named in ZOLT_TRAP_PORT.
class LoopbackReceiver {
  public:
    // sin_port stays 0 in the zeroed structure, which makes bind choose a free port; getsockname
    // then reads that port back for the variable. The receiver must therefore exist before a trap
    // is sent.
    LoopbackReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        ::setenv("ZOLT_TRAP_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    }
    ~LoopbackReceiver() {
        ::unsetenv("ZOLT_TRAP_PORT");
        ::close(fd_);
    }
    // One datagram, waiting at most the hang guard; empty when none came.
    std::vector<u_char> receive() const {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 1 when the socket has data, 0 on timeout and -1 on error; the last two both
        // give an empty result.
        if (::poll(&p, 1, kvztest::hangGuardMs()) != 1) return {};
        // Larger than any UDP payload, so recv does not cut a datagram.
        std::vector<u_char> data(65536);
        const ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

  private:
    int fd_;
};

// The datagram's community and trap PDU; the caller frees the PDU.
netsnmp_pdu* decode(std::vector<u_char>& data, std::string& community, long& version) {
    u_char text[256] = {};
    // In and out: the capacity of the buffer going in, the length of the community coming back.
    // The string below is built from that length and not from a terminator.
    size_t textLength = sizeof text;
    size_t length = data.size();
    // Returns the start of the PDU behind version and community, and reduces `length` to the bytes
    // left for snmp_pdu_parse.
    u_char* pduData = snmp_comstr_parse(data.data(), &length, text, &textLength, &version);
    if (!pduData) return nullptr;
    community.assign(reinterpret_cast<char*>(text), textLength);
    // The command 0 is only a start value; parsing replaces it with the type found in the
    // datagram.
    netsnmp_pdu* pdu = snmp_pdu_create(0);
    pdu->version = version;
    if (snmp_pdu_parse(pdu, pduData, &length) != 0) {
        // Freed here on a failed parse, so the caller has a PDU to free only when the result is
        // not null.
        snmp_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

// Expected both as the enterprise of the trap and as the name of each variable binding.
const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 32473, 1, 1};

TEST(SnmpTrap, OneDatagramDecodesToTheGoldenValues) {
    LoopbackReceiver receiver;
    kvz::snmp::Trap trap;
    trap.agentAddress = 0;
    trap.specificType = 2;
    trap.timeStamp = 1234567890;
    // A value of 300 bytes needs the multi-byte length form of BER, and kUncutBindings below keeps
    // the sender from shortening it.
    trap.bindings = {"Kavzen Storage Backups for R/3 ", "SID: GLD", "MsgID: ZUQ0002W", std::string(300, 'w')};
    trap.maxBindingLength = kvz::snmp::kUncutBindings;
    ASSERT_TRUE(kvz::snmp::sendTrap("127.0.0.1", "golden", trap).sent);

    std::vector<u_char> data = receiver.receive();
    ASSERT_FALSE(data.empty());
    std::string community;
    long version = -1;
    netsnmp_pdu* pdu = decode(data, community, version);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(version, SNMP_VERSION_1);
    EXPECT_EQ(community, "golden");
    EXPECT_EQ(pdu->command, SNMP_MSG_TRAP);
    ASSERT_EQ(pdu->enterprise_length, 9u);
    EXPECT_TRUE(std::equal(kEnterprise, kEnterprise + 9, pdu->enterprise));
    EXPECT_EQ(std::vector<u_char>(pdu->agent_addr, pdu->agent_addr + 4), (std::vector<u_char>{0, 0, 0, 0}));
    // Generic type 6 is enterpriseSpecific in SNMPv1, which leaves the specific type to tell the
    // traps apart.
    EXPECT_EQ(pdu->trap_type, 6);
    EXPECT_EQ(pdu->specific_type, 2);
    EXPECT_EQ(pdu->time, 1234567890u);
    size_t i = 0;
    for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable, ++i) {
        // Stops the test before bindings[i] is read out of range if the PDU holds more variables
        // than were sent.
        ASSERT_LT(i, trap.bindings.size());
        EXPECT_EQ(v->type, ASN_OCTET_STR);
        ASSERT_EQ(v->name_length, 9u);
        EXPECT_TRUE(std::equal(kEnterprise, kEnterprise + 9, v->name));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(v->val.string), v->val_len), trap.bindings[i]) << i;
    }
    // The loop notices extra variables only; this count catches missing ones.
    EXPECT_EQ(i, 4u);
    snmp_free_pdu(pdu);
}

TEST(SnmpTrap, EveryDestinationGetsACopyAndTheDefaultLimitCuts) {
    LoopbackReceiver receiver;
    kvz::snmp::Trap trap;
    trap.specificType = 1;
    trap.bindings = {std::string(300, 'c')};
    const std::vector<kvz::snmp::SendResult> results =
        kvz::snmp::sendTrap({{"127.0.0.1", "one"}, {"127.0.0.1", "two"}}, trap);
    ASSERT_EQ(results.size(), 2u);
    // Both destinations are the same socket, so the two datagrams queue there and are read in the
    // order of the list. The community is what tells them apart.
    for (const char* expected : {"one", "two"}) {
        std::vector<u_char> data = receiver.receive();
        std::string community;
        long version = -1;
        netsnmp_pdu* pdu = decode(data, community, version);
        ASSERT_NE(pdu, nullptr);
        EXPECT_EQ(community, expected);
        ASSERT_NE(pdu->variables, nullptr);
        // The value of 300 bytes arrives cut to the limit, not dropped.
        EXPECT_EQ(pdu->variables->val_len, kvz::snmp::kMaxBindingLength);
        snmp_free_pdu(pdu);
    }
}

}  // namespace
