// The controller operations the handlers call: the session pool and the job hand-over, the trace
// channel, the idle-session end, the trap list and the host callbacks, each forwarding to the
// controller's own operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/zolt-control.h"
#include "framework/msg/file-part.h"
#include "framework/msg/snmp-part.h"
#include "storage/wrapper/session-description.h"

namespace kvz::handlers {

// Appends one trap destination per SNMP part, in list order, to the controller's trap list.
void addTrapDestinations(ZOLT_Control& control, const std::vector<ZOLT_SNMPPart>& parts);
// Connects the trace channel when stat_info.traceflags is above 0.
void openTraceChannel(ZOLT_Control& control, int32_t port);
// Creates and starts the sessions of a backint backup: 0, or the failing result.
int kickOffAllThreads(ZOLT_Control& control);
// Takes or creates one session for a restore: 0, or the failing result.
int kickOffOneSession(ZOLT_Control& control);
// The session description (ENSURE_SESSION) and the set (BEGIN_OPERATION) to a free session: 0, or
// -1 when none took them.
int sendDescription(ZOLT_Control& control, ObjSetDescr* set, const OKR_Vorn::Session_Description& sd);
// The session description to the first free session's storage stage: 0, or -1.
int sendSessionDesc(ZOLT_Control& control, const OKR_Vorn::Session_Description& sd);
// Tells every session of the run that the stop has come.
void signalStopToSessions(ZOLT_Control& control);
// Ends the first idle session.
void endIdleSession(ZOLT_Control& control, std::u16string text);

// Host callbacks: a text for the caller's output; the password the host gives (none without a
// password callback); the set-file-online request (0 when done or without a callback).
void callHostOutput(ZOLT_Control& control, const std::u16string& text);
std::optional<std::u16string> callHostGetPassword(ZOLT_Control& control);
int callHostSetFileOnline(ZOLT_Control& control, const std::vector<ZOLT_FilePart>& parts);

}  // namespace kvz::handlers
