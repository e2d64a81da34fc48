// The run's servers and management classes: records made by the profile, the session check that
// spreads the sessions, the choice and release of a server and class per file, and the parameter
// report.
#pragma once

#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

inline constexpr int kBackupKind = 9, kArchiveKind = 10;

// Appends a server record of that name (64 characters) and returns it.
ServConf& newServConf(RunState& rs, const std::string& name);
// Appends a class to the current (last) server's list of the kind (lowest bit set: backup); none
// when the list holds the name already. Names over 30 characters: ZUQ6004E, exit code 2, cut.
MngmClass* newMngmClass(RunState& rs, const std::string& name, int kind);

int checkSessions(RunState& rs);

// The chosen server (a copy) and class for copy number `copy`: 0, or -1 when none is left.
int getVornMgmt(RunState& rs, ServConf& server, std::string& mgmt, int copy);
int relServer(RunState& rs, const std::string& server, const std::string& mgmt);
int relServerSession(RunState& rs, const std::string& server);
int getFirstServer(RunState& rs, std::string& name, std::string& password, std::string& node);
int getServerLogin(RunState& rs, const std::string& server, std::string* password, std::string* node);

// The community as the listings show it.
std::string maskedCommunity(const std::string& community);
void dumpSnmpConf(const RunState& rs);
void printParameters(RunState& rs);

}  // namespace kvz::classic
