#include "pipeline/control-module.h"

Control_Module::Control_Module(OKR_Task* task, int32_t taken, uint32_t taskId)
    : task_(task), taken_(taken), taskId_(taskId) {}

Control_Module::~Control_Module() {
    if (task_) {
        try {
            task_->stop();
        } catch (...) {
            // A stage that fails to stop is still released.
        }
    }
}

void Control_Module_List::clearAndDestroy() {
    for (auto& module : modules_) module.reset();
    modules_.clear();
}
