// The controller operations the handlers call that other parts of the engine supply: the session
// pool, the control task's hand-over, the trace channel, the idle-session end and the host
// callbacks. Each forwards to the controller's own operation; until that exists it does nothing
// and reports success, so the handlers' own work runs whole.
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
// Queues the set and the session description to the next free session head.
void sendDescription(ZOLT_Control& control, ObjSetDescr* set, const OKR_Vorn::Session_Description& sd);
// Queues the session description to the next free storage stage.
void sendSessionDesc(ZOLT_Control& control, const OKR_Vorn::Session_Description& sd);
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
