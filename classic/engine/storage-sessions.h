// The parent's storage sign-ons: every server of the run once (session information and
// management classes), the activity-log session of the run, and the return-code texts.
#pragma once

#include <cstdint>
#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

// Checks every server and opens the log session: 0, or 2 when VLQI_CONFIG or a server's option
// file is unusable (no server after the failing one is checked).
int openVornSession(RunState& rs);
// Closes the log session and, after a backup (API 3 or later), signs on to each server once more:
// 0, or 2 when one of these sign-ons failed.
int closeLogServer(RunState& rs);
int queryMgmtClasses(RunState& rs, uint32_t handle, ServConf& server);

// The option file of a server: the directory of VLQI_CONFIG and "<server>.opt".
std::string optionFileOf(const std::string& vlqiConfig, const std::string& server);
// The option string of vlqInit for a server.
std::string optionString(const RunState& rs, const std::string& server, bool withTrace);

// The text of a return code (vlqRCMsg), and the same printed with a line end on standard output.
std::string vornRcString(int16_t rc);
void vornRcText(int16_t rc);
// The file-space step before a session ends in backup runs: does nothing.
int updateFsHook(uint32_t handle, int mode);

}  // namespace kvz::classic
