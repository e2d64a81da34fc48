// The engine's SNMP traps: the destination check at the start of a run and the trap of a message.
#pragma once

#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

// Addresses of the destinations, unreachable ones and duplicates taken out: 0 when one is left.
int checkSnmpHosts(RunState& rs);
// The trap of a message (number, level 1 information, 2 warning, 3 error, text "ZUQnnnnX: ...").
void sendMessageTrap(RunState& rs, int number, int level, const std::string& text);

// The first 8 characters (the message id).
std::string msgIdOf(const std::string& text);
// The position of the first "QPT" that starts a storage-client message id, or npos.
size_t findClientMsgid(const std::string& text);

}  // namespace kvz::classic
