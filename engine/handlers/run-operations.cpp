#include "engine/handlers/run-operations.h"

#include <mutex>

#include "engine/control/host-callbacks.h"
#include "engine/control/trap-sender.h"
#include "framework/log/function-trace.h"
#include "pipeline/control-session.h"

namespace kvz::handlers {

void addTrapDestinations(ZOLT_Control& control, const std::vector<ZOLT_SNMPPart>& parts) {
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
    return control.kickOffOneSession() ? 0 : -1;
}

void sendDescription(ZOLT_Control&, ObjSetDescr*, const OKR_Vorn::Session_Description&) {}

void sendSessionDesc(ZOLT_Control&, const OKR_Vorn::Session_Description&) {}

void signalStopToSessions(ZOLT_Control& control) {
    std::lock_guard lock(control.pool_mutex);
    for (int32_t i = 0; control.sessions && i < control.pool_slots; ++i) {
        if (!control.sessions[i]) continue;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "StopMessageHandler::handleMessage()",
                       "Signaling got stop message to session : " + std::to_string(i));
        control.sessions[i]->gotStopMessage();
    }
}

// ZOLT_Control::endIdleSession is not built yet.
void endIdleSession(ZOLT_Control&, std::u16string) {}

void callHostOutput(ZOLT_Control& control, const std::u16string& text) {
    ::callHostOutput(control, text);
}

std::optional<std::u16string> callHostGetPassword(ZOLT_Control& control) {
    const std::optional<std::string> password = ::callHostGetPassword(control);
    if (!password) return std::nullopt;
    return std::u16string(password->begin(), password->end());
}

int callHostSetFileOnline(ZOLT_Control& control, const std::vector<ZOLT_FilePart>& parts) {
    return ::callHostSetFileOnline(control, parts.data(), static_cast<int>(parts.size()));
}

}  // namespace kvz::handlers
