// The parent's storage sign-ons: every server of the run once (session information and
// management classes), the activity-log session of the run, and the return-code texts.
#pragma once

#include <cstdint>
#include <string>

#include "classic/engine/run-state.h"

namespace kvz::classic {

// Checks every server and opens the log session: 0, or 2 when VLQI_CONFIG or a server's option
// file is unusable (no server after the failing one is checked). Each sign-on (vlqInit with
// vlqQuerySessInfo, RETRY + 1 tries) and each server's management-class queries go by the one rule
// of storage/wrapper/store-answer.h: a transient refusal of the queries is asked again once on a new
// session; one that stays, or a lasting one, leaves the server not available, with ZUQ0018E.
int openVornSession(RunState& rs);
// Closes the log session and, after a backup (API 3 or later), signs on to each server once more:
// 0, or 2 when one of these sign-ons failed.
int closeLogServer(RunState& rs);
// Ends the log session after a refused event and signs on to the log server once more (one try,
// no wait; a failure is traced only): whether the log session is open again. Without it, no more
// events are sent in this run.
bool reopenLogSession(RunState& rs);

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
