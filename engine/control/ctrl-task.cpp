#include "engine/control/ctrl-task.h"

#include "engine/control/zolt-control.h"

ZOLT_CTRL_Task::ZOLT_CTRL_Task(const std::string& name, OKR_Log_Context* log, ZOLT_Control* control)
    : OKR_Supervisor_Task(name, log), control_(control) {
    msg_queue()->high_water_mark(kOwnHighMark);
    msg_queue()->low_water_mark(kOwnLowMark);
}

size_t ZOLT_CTRL_Task::high_water_mark() {
    return static_cast<size_t>(control_->stat_info.queue_high_mark);
}

size_t ZOLT_CTRL_Task::low_water_mark() {
    return static_cast<size_t>(control_->stat_info.queue_low_mark);
}

bool ZOLT_CTRL_Task::handle_log(std::unique_ptr<LOG_Message> message) {
    if (message) control_->original_LOG_context_->transport(std::move(message));
    return false;
}

bool ZOLT_CTRL_Task::handle_done(const OKR_DoneRecord&) {
    return false;
}
