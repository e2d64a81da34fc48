/*
 * Adapts the controller's operations to what the handlers pass and expect: some calls go straight
 * through, others build message blocks or convert results and text types. The trap list is changed
 * under run_list_mutex and the session array is read under pool_mutex, so the callers need not
 * take these locks themselves.
 */
#include "engine/handlers/run-operations.h"

#include <mutex>

#include "engine/control/host-callbacks.h"
#include "engine/control/trap-sender.h"
#include "framework/log/function-trace.h"
#include "framework/task/block-kinds.h"
#include "pipeline/control-session.h"
#include "storage/stages/vorn-task.h"

namespace kvz::handlers {

void addTrapDestinations(ZOLT_Control& control, const std::vector<ZOLT_SNMPPart>& parts) {
    // Held across the whole loop, so the destinations of one call stay together among callers that
    // take the same lock.
    std::lock_guard lock(control.run_list_mutex);
    for (const ZOLT_SNMPPart& part : parts)
        control.trap_list->push_back(
            new ZOLT_TrapDestination(part.getIndex(), part.getHost(), part.getCommunity(), part.getLevel()));
}

void openTraceChannel(ZOLT_Control& control, int32_t port) {
    control.openTraceChannel(port);
}

int kickOffAllThreads(ZOLT_Control& control) {
    return control.kickOffAllThreads();
}

int kickOffOneSession(ZOLT_Control& control) {
    // The controller answers with a bool: true becomes 0, false becomes -1.
    return control.kickOffOneSession() ? 0 : -1;
}

int sendDescription(ZOLT_Control& control, ObjSetDescr* set, const OKR_Vorn::Session_Description& sd) {
    OKR_MB_Handle operation = okr_make_message(BEGIN_OPERATION, set);
    OKR_MB_Handle session = VORN_Task::new_session_description_block(ENSURE_SESSION, &sd);
    // Both blocks go in one call, so they are handed over as a pair and not as two separate jobs.
    return control.sendJobToNextFreeSessionHead(operation, session);
}

int sendSessionDesc(ZOLT_Control& control, const OKR_Vorn::Session_Description& sd) {
    return control.sendJobToNextFreeVorn(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd));
}

void signalStopToSessions(ZOLT_Control& control) {
    std::lock_guard lock(control.pool_mutex);
    // The array may be null and single slots may be empty, so both are tested before a session is
    // told.
    for (int32_t i = 0; control.sessions && i < control.pool_slots; ++i) {
        if (!control.sessions[i]) continue;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "StopMessageHandler::handleMessage()",
                       "Signaling got stop message to session : " + std::to_string(i));
        control.sessions[i]->gotStopMessage();
    }
}

void endIdleSession(ZOLT_Control& control, std::u16string text) {
    control.endIdleSession(std::move(text));
}

// The leading :: picks the global function; without it the name would find this function and call
// itself without end.
void callHostOutput(ZOLT_Control& control, const std::u16string& text) {
    ::callHostOutput(control, text);
}

std::optional<std::u16string> callHostGetPassword(ZOLT_Control& control) {
    const std::optional<std::string> password = ::callHostGetPassword(control);
    // No password stays distinct from an empty one, which is passed on as an empty text.
    if (!password) return std::nullopt;
    return std::u16string(password->begin(), password->end());
}

int callHostSetFileOnline(ZOLT_Control& control, const std::vector<ZOLT_FilePart>& parts) {
    return ::callHostSetFileOnline(control, parts.data(), static_cast<int>(parts.size()));
}

}  // namespace kvz::handlers
