/*
 * Sends SNMP version 1 traps over UDP with Net-SNMP. A call sets the library up once per process,
 * takes the send lock, builds a single PDU and sends a clone of it to each destination through a
 * session opened just for that. Failures come back in the results, one entry for each destination
 * in the order given.
 */
#include "framework/log/snmp-trap-sender.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvz::snmp {

namespace {

// One lock for the whole process: a call holds it from building the PDU to the last destination,
// so concurrent callers wait for each other.
std::mutex& sendLock() {
    static std::mutex lock;
    return lock;
}

void setUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // These flags must be set before the first snmp_sess_init, which initialises the library;
        // they keep it from reading configuration files and from loading or saving persistent
        // state.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // Only the session layer is set up (snmp_sess_init does it): no MIB is read, so nothing
        // is printed about missing MIB modules.
        netsnmp_session probe;
        snmp_sess_init(&probe);
    });
}

// The enterprise identifier as sub-identifiers, read without the MIB tree.
bool enterprise(oid* out, size_t& length) {
    length = 0;
    const char* p = kEnterpriseOid;
    while (*p) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p || length == MAX_OID_LEN) return false;
        out[length++] = static_cast<oid>(v);
        p = *end == '.' ? end + 1 : end;
    }
    return length > 0;
}

}  // namespace

uint16_t trapPort() {
    const char* value = std::getenv("ZOLT_TRAP_PORT");
    if (!value || !*value) return 162;
    char* end = nullptr;
    const long port = std::strtol(value, &end, 10);
    // The whole value must be a number within the port range: "1162" is used, while "1162x", "0"
    // and "70000" fall back to 162.
    if (*end != '\0' || port < 1 || port > 65535) return 162;
    return static_cast<uint16_t>(port);
}

namespace {

// The trap as a PDU, or null (with the reason) when it cannot be made.
netsnmp_pdu* buildPdu(const Trap& trap, std::string& error) {
    oid id[MAX_OID_LEN];
    size_t idLength = 0;
    if (!enterprise(id, idLength)) {
        error = "bad enterprise identifier";
        return nullptr;
    }
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (!pdu) {
        error = "out of memory";
        return nullptr;
    }
    // Allocated with malloc because the PDU owns this array and snmp_free_pdu releases it with
    // free.
    pdu->enterprise = static_cast<oid*>(std::malloc(idLength * sizeof(oid)));
    if (!pdu->enterprise) {
        snmp_free_pdu(pdu);
        error = "out of memory";
        return nullptr;
    }
    std::memcpy(pdu->enterprise, id, idLength * sizeof(oid));
    pdu->enterprise_length = idLength;
    // The four address bytes are copied as they lie in memory, without any byte-order conversion.
    std::memcpy(pdu->agent_addr, &trap.agentAddress, 4);
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = trap.specificType;
    pdu->time = trap.timeStamp;
    for (const std::string& binding : trap.bindings) {
        // Each binding is cut to the trap's maximum in bytes: with a limit of 5, "abcdefg" is sent
        // as "abcde". All bindings go out under the enterprise identifier as their name.
        const std::string value = binding.substr(0, trap.maxBindingLength);
        snmp_pdu_add_variable(pdu, id, idLength, ASN_OCTET_STR, value.data(), value.size());
    }
    return pdu;
}

SendResult sendPdu(const Destination& destination, netsnmp_pdu* pdu) {
    SendResult result;
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    // The settings hold plain pointers into these two local strings, so both must stay alive and
    // unchanged until the session is open.
    std::string peer = "udp:" + destination.host + ":" + std::to_string(trapPort());
    std::string communityText = destination.community;
    settings.peername = peer.data();
    settings.community = reinterpret_cast<u_char*>(communityText.data());
    settings.community_len = communityText.size();
    settings.retries = 2;
    settings.timeout = 12000;
    void* session = snmp_sess_open(&settings);
    if (!session) {
        int libError = 0, sysError = 0;
        char* text = nullptr;
        snmp_error(&settings, &libError, &sysError, &text);
        result.error = text ? text : "unknown error";
        // snmp_error allocates the text for its caller, so it is freed here once it has been
        // copied into the result.
        std::free(text);
        return result;
    }
    // A successful send hands the PDU over to the library, which frees it. Sending a clone keeps
    // the caller's PDU usable for the next destination.
    netsnmp_pdu* copy = snmp_clone_pdu(pdu);
    if (copy && snmp_sess_send(session, copy) != 0) {
        // Means that the library accepted the trap for sending. Version 1 traps are not
        // acknowledged, so it does not show that the trap arrived.
        result.sent = true;
    } else if (copy) {
        // After a failed send the clone still belongs to this function.
        snmp_free_pdu(copy);
    }
    snmp_sess_close(session);
    return result;
}

}  // namespace

SendResult sendTrap(const std::string& host, const std::string& community, const Trap& trap) {
    // front() is valid because the list version returns exactly one result for each destination,
    // also when the PDU cannot be built.
    return sendTrap(std::vector<Destination>{{host, community}}, trap).front();
}

std::vector<SendResult> sendTrap(const std::vector<Destination>& destinations, const Trap& trap) {
    setUpOnce();
    std::lock_guard<std::mutex> guard(sendLock());
    std::string error;
    netsnmp_pdu* pdu = buildPdu(trap, error);
    std::vector<SendResult> results;
    results.reserve(destinations.size());
    for (const Destination& d : destinations) {
        // Without a PDU nothing is sent, and each destination gets the same build error, so the
        // results still line up with the destinations.
        if (!pdu) {
            results.push_back({false, error});
            continue;
        }
        results.push_back(sendPdu(d, pdu));
    }
    if (pdu) snmp_free_pdu(pdu);
    return results;
}

}  // namespace kvz::snmp
