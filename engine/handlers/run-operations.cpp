#include "engine/handlers/run-operations.h"

namespace kvz::handlers {

void openTraceChannel(ZOLT_Control&, int32_t) {}

int kickOffAllThreads(ZOLT_Control&) {
    return 0;
}

int kickOffOneSession(ZOLT_Control&) {
    return 0;
}

void sendDescription(ZOLT_Control&, ObjSetDescr*, const OKR_Vorn::Session_Description&) {}

void sendSessionDesc(ZOLT_Control&, const OKR_Vorn::Session_Description&) {}

void signalStopToSessions(ZOLT_Control&) {}

void endIdleSession(ZOLT_Control&, std::u16string) {}

void callHostOutput(ZOLT_Control&, const std::u16string&) {}

std::optional<std::u16string> callHostGetPassword(ZOLT_Control&) {
    return std::nullopt;
}

int callHostSetFileOnline(ZOLT_Control&, const std::vector<ZOLT_FilePart>&) {
    return 0;
}

}  // namespace kvz::handlers
