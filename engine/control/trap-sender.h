// SNMP trap destinations of a run and the sender of log messages as SNMPv1 traps.
//
// The configuration request makes one ZOLT_TrapDestination per SNMP part and appends it to the
// controller's trap_list, which owns it; the control task reads host and community. The sender
// builds one trap per log message and sends a copy to every destination (one session each).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "framework/log/snmp-trap-sender.h"

class ZOLT_TrapDestination {
  public:
    // index, host, community, level in the order of the SNMP part; the address is computed.
    ZOLT_TrapDestination(int32_t index, std::u16string host, std::u16string community, int32_t level);

    int32_t index() const { return index_; }
    std::u16string host() const { return host_; }
    std::u16string community() const { return community_; }
    int32_t level() const { return level_; }  // 1 DETAIL, 2 WARNING, 3 ERROR
    // The host as a dotted IPv4 address (network order); all bits set when it is not one.
    uint32_t address() const { return address_; }

  private:
    int32_t index_;
    std::u16string host_;
    std::u16string community_;
    int32_t level_;
    uint32_t address_;
};

namespace zolt_trap {

// Specific trap type of a log message's priority: 3 for 25, 2 for 35, 1 for any other value.
int32_t specificType(int32_t priority);
// The position of the first "QPT" in the text; 0 when none (a match at position 0 also gives 0).
size_t findMsgid(const std::string& text);
// The four binding values for a log text (ASCII form) and the system id (ORACLE_SID, or none).
std::vector<std::string> bindings(const std::string& text, const char* sid);
// The local host's IPv4 address (network order) from a lookup of `hostName`; 0 when it is empty
// or the lookup finds none.
uint32_t localAddress(const std::string& hostName);
// The trap of a log message, without sending it. The time stamp is kvz::clock()'s wall time in
// whole seconds since 1970.
kvz::snmp::Trap buildTrap(int32_t priority, const std::string& text);

}  // namespace zolt_trap

// Sends the log message (priority, ASCII text) as one trap to every destination in list order.
// Unreachable destinations are skipped silently.
void snmp_send_log_trap(const std::list<ZOLT_TrapDestination*>& destinations, int32_t priority,
                        const std::string& text);
// The local host's IPv4 address (network order), or 0.
uint32_t snmp_local_ipaddr();
