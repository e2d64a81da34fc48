/*
 * Answers questions about a session and passes on orders to it, by slot index. Work on a single
 * slot takes the pool lock, looks the slot up through one checked helper and turns an empty slot
 * into a neutral result or no action. Stage lookups go further, from the session to the first
 * module of a list and on to its task. Session rebuilds, trace text and queue samples go straight
 * to the controller.
 */
#include "engine/control/run-ops.h"

#include <algorithm>
#include <mutex>

#include "engine/control/zolt-control.h"
#include "framework/task/object-description.h"
#include "pipeline/control-session.h"
#include "pipeline/multifile-stages.h"

namespace {

// The session in the slot, or null; the caller holds the pool lock.
Control_Session* sessionAt(ZOLT_Control& c, int32_t index) {
    // The bound is the pool's size, not the count of slots handed out, so a slot past that count
    // is still looked up.
    if (!c.sessions || index < 0 || index >= c.pool_slots) return nullptr;
    return c.sessions[index];
}

OKR_Task* firstTask(const Control_Module_List& modules) {
    if (modules.empty() || !modules[0]) return nullptr;
    return modules[0]->getTask();
}

}  // namespace

int32_t ZOLT_ControlRunOps::sessionCount() {
    std::lock_guard lock(control_->pool_mutex);
    // The smaller value wins: 5 sessions counted over 4 slots gives 4, so a loop up to this count
    // stays inside the pool.
    return control_->sessions ? std::min(control_->dyn_info.currSessions, control_->pool_slots) : 0;
}

bool ZOLT_ControlRunOps::hasSession(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    return sessionAt(*control_, index) != nullptr;
}

int32_t ZOLT_ControlRunOps::state(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    Control_Session* s = sessionAt(*control_, index);
    return s ? s->getState() : 0;
}

void ZOLT_ControlRunOps::setState(int32_t index, int32_t state) {
    std::lock_guard lock(control_->pool_mutex);
    if (Control_Session* s = sessionAt(*control_, index)) s->setState(state);
}

int32_t ZOLT_ControlRunOps::operationIndex(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    Control_Session* s = sessionAt(*control_, index);
    return s ? s->getIndex() : 0;
}

OKR_Object_Description* ZOLT_ControlRunOps::fileTaskDescription(int32_t index, int32_t originator) {
    std::lock_guard lock(control_->pool_mutex);
    Control_Session* s = sessionAt(*control_, index);
    if (!s) return nullptr;
    // The cast gives null both for an empty list and for a first task that is not a multifile, so
    // either case ends as a null description.
    auto* files = dynamic_cast<multifile*>(firstTask(s->io_mod_));
    OKR_Task* stage = files ? files->fileTask(static_cast<uint32_t>(originator)) : nullptr;
    return stage ? stage->current_description() : nullptr;
}

int32_t ZOLT_ControlRunOps::fileTaskOf(int32_t index, const OKR_Object_Description* od) {
    if (!od) return 0;
    std::lock_guard lock(control_->pool_mutex);
    Control_Session* s = sessionAt(*control_, index);
    if (!s) return 0;
    auto* files = dynamic_cast<multifile*>(firstTask(s->io_mod_));
    // Here the object picks the stage, while fileTaskDescription starts from a known task id.
    return files ? files->fileTaskIdOf(*od) : 0;
}

OKR_Object_Description* ZOLT_ControlRunOps::storageDescription(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    Control_Session* s = sessionAt(*control_, index);
    if (!s) return nullptr;
    OKR_Task* storage = firstTask(s->vorn_mod_);
    return storage ? storage->current_description() : nullptr;
}

void ZOLT_ControlRunOps::signalClose(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    if (Control_Session* s = sessionAt(*control_, index)) s->signalClose();
}

void ZOLT_ControlRunOps::signalError(int32_t index) {
    std::lock_guard lock(control_->pool_mutex);
    if (Control_Session* s = sessionAt(*control_, index)) s->signalError();
}

void ZOLT_ControlRunOps::reinitSession(int32_t index) {
    control_->reinitSession(index);
}

void ZOLT_ControlRunOps::sendTrace(const std::u16string& text) {
    TraceMessage message;
    message.setText(text);
    control_->sendTraceMessage(message);
}

void ZOLT_ControlRunOps::queueStatistics() {
    // The controller takes the pool lock itself, so none is taken here.
    control_->queueStatistics();
}
