// The controller's side of ZOLT_RunOps. Until the session pool and the trace channel are part of
// the controller, a run has no session the control task can reach, and trace texts stay local.
#include "engine/control/run-ops.h"

#include "engine/control/zolt-control.h"

int32_t ZOLT_ControlRunOps::sessionCount() {
    return control_->dyn_info.currSessions;
}

bool ZOLT_ControlRunOps::hasSession(int32_t) {
    return false;
}

int32_t ZOLT_ControlRunOps::state(int32_t) {
    return 0;
}

void ZOLT_ControlRunOps::setState(int32_t, int32_t) {}

int32_t ZOLT_ControlRunOps::operationIndex(int32_t) {
    return 0;
}

OKR_Object_Description* ZOLT_ControlRunOps::fileTaskDescription(int32_t) {
    return nullptr;
}

OKR_Object_Description* ZOLT_ControlRunOps::storageDescription(int32_t) {
    return nullptr;
}

void ZOLT_ControlRunOps::signalClose(int32_t) {}

void ZOLT_ControlRunOps::signalError(int32_t) {}

void ZOLT_ControlRunOps::reinitSession(int32_t) {}

void ZOLT_ControlRunOps::sendTrace(const std::u16string&) {}

void ZOLT_ControlRunOps::queueStatistics() {}
