/*
 * Checks the configured SNMP destinations and turns messages into traps for them. checkSnmpHosts
 * resolves the hosts, merges duplicates and rewrites rs.snmp and rs.agentAddress; sendMessageTrap
 * reads both and uses the stored addresses without a new lookup, so the check has to come first. A
 * message that carries a storage client's id is sent under that id, while the choice of
 * destinations still looks at the message's own id.
 */
#include "classic/engine/traps.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>

#include "classic/engine/messages.h"
#include "classic/engine/utilities.h"
#include "framework/log/snmp-trap-sender.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

bool isAlwaysSent(const std::string& id) {
    return id == "ZUQ0005I" || id == "ZUQ0020I" || id == "ZUQ0011I" || id == "ZUQ0012I";
}

}  // namespace

// A shorter text is returned whole, and an empty one gives an empty id.
std::string msgIdOf(const std::string& text) {
    return text.substr(0, 8);
}

// A match is "QPT", four digits and one of I, W, E or S, as in "QPT1234E". After a false start
// such as "QPTxyz" the search goes on one character further.
size_t findClientMsgid(const std::string& text) {
    for (size_t at = text.find("QPT"); at != std::string::npos; at = text.find("QPT", at + 1)) {
        // Later matches lie further right, so if eight characters do not fit here, they fit
        // nowhere after it.
        if (at + 8 > text.size()) break;
        bool digits = true;
        for (size_t i = at + 3; i < at + 7; ++i)
            digits = digits && std::isdigit(static_cast<unsigned char>(text[i]));
        const char s = text[at + 7];
        if (digits && (s == 'I' || s == 'W' || s == 'E' || s == 'S')) return at;
    }
    return std::string::npos;
}

int checkSnmpHosts(RunState& rs) {
    std::vector<SnmpConf> kept;
    for (SnmpConf& d : rs.snmp) {
        struct in_addr address {};
        // A dotted address is taken as it is, without a name lookup.
        if (::inet_pton(AF_INET, d.host.c_str(), &address) == 1) {
            d.address = address.s_addr;
            kept.push_back(d);
            continue;
        }
        struct addrinfo hints {};
        hints.ai_family = AF_INET;
        struct addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(d.host.c_str(), nullptr, &hints, &found);
        if (rc == 0 && found) {
            // The first address found is used, and it has to be copied out before the list is
            // freed.
            d.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
            ::freeaddrinfo(found);
            kept.push_back(d);
            continue;
        }
        if (found) ::freeaddrinfo(found);
        if (rc == EAI_AGAIN)
            CLASSIC_TRACE(rs, 1, "Error: Could not contact the host '%s'", d.host);
        else if (rc == EAI_FAIL)
            CLASSIC_TRACE(rs, 1, "Error: Irrecoverable error while contacting host '%s'", d.host);
        else if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
            CLASSIC_TRACE(rs, 1, "Error: host '%s' is valid but it does not correspond to an IP adress",
                          d.host);
        else
            CLASSIC_TRACE(rs, 1, "Error: Host not found '%s'", d.host);
        // Whatever the reason, the destination is left out of kept and so dropped for the run.
        outMessage(rs, ZUQ2021W, d.host);
    }
    std::vector<bool> dropped(kept.size(), false);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (dropped[i]) continue;
        for (size_t j = i + 1; j < kept.size(); ++j) {
            if (dropped[j] || kept[i].address != kept[j].address) continue;
            outMessage(rs, ZUQ2023W, kept[j].host);
            // Equal addresses with different communities both stay, after the warning. With the
            // same community the first entry survives and takes the lower level: 3 and 1 become 1,
            // so no message wanted by either is lost.
            if (kept[i].community == kept[j].community) {
                kept[i].level = std::min(kept[i].level, kept[j].level);
                dropped[j] = true;
            }
        }
    }
    rs.snmp.clear();
    for (size_t i = 0; i < kept.size(); ++i)
        if (!dropped[i]) rs.snmp.push_back(kept[i]);
    if (!rs.snmp.empty()) rs.agentAddress = localIpAddress();
    return rs.snmp.empty() ? 1 : 0;
}

void sendMessageTrap(RunState& rs, int, int level, const std::string& text) {
    snmp::Trap trap;
    trap.agentAddress = rs.agentAddress;
    trap.specificType = level;
    // secondsNow runs on a monotonic clock, so startSeconds must have been read from it too.
    trap.timeStamp = static_cast<uint32_t>(secondsNow() - rs.startSeconds);  // whole seconds
    std::string id = msgIdOf(text);
    // The text behind the id, its colon and one blank.
    size_t from = 8;
    if (from < text.size() && text[from] == ':') ++from;
    if (from < text.size() && text[from] == ' ') ++from;
    std::string body = from < text.size() ? text.substr(from) : std::string();
    const size_t client = findClientMsgid(text);
    if (client != std::string::npos) {
        id = text.substr(client, 8);
        // In "ZUQ0018E: QPT1234E No link" the client's id starts at 10, so the body starts at 19
        // with "No link". The length test covers an id that ends the text.
        body = client + 9 <= text.size() ? text.substr(client + 9) : std::string();
    }
    trap.bindings = {"Kavzen for SAP R/3", "SID: " + rs.sid, "MsgID: " + id, body};
    for (const SnmpConf& d : rs.snmp) {
        // Withheld only when the message has level 1, the destination's level is above 1 and the
        // id is not in isAlwaysSent. A destination at level 3 thus still gets a level 2 message.
        const bool wanted = d.level <= level || d.level <= 1 || level != 1 || isAlwaysSent(msgIdOf(text));
        if (!wanted) continue;
        char address[INET_ADDRSTRLEN] = {};
        struct in_addr in {};
        in.s_addr = d.address;
        ::inet_ntop(AF_INET, &in, address, sizeof address);
        const snmp::SendResult r = snmp::sendTrap(address, d.community, trap);
        if (!r.sent && !r.error.empty()) {
            CLASSIC_TRACE(rs, 1, "Error: Impossible to create a SNMP session to Host '%s' !!\n", d.host);
            CLASSIC_TRACE(rs, 1, "       SNMP-Error-Message: %s", r.error);
        } else {
            CLASSIC_TRACE(rs, 1, "SNMP-Session to Host %s successfully created!!\n", d.host);
        }
    }
}

}  // namespace kvz::classic
