// The run controller's own pipeline stage: the supervisor of every stage of every session.
//
// Stages put their log, done and progress blocks into its queue; its one thread hands them on.
// Its own queue keeps fixed water marks, while the marks it gives to the stages built under it are
// the controller's configured ones. The controller owns it and stops it before it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/task/supervisor-task.h"

class ZOLT_Control;

class ZOLT_CTRL_Task : public OKR_Supervisor_Task {
  public:
    // The id that the control task and a session's own log messages carry.
    static constexpr int32_t kTaskId = 9;
    static constexpr size_t kOwnHighMark = 262144;
    static constexpr size_t kOwnLowMark = 131072;

    ZOLT_CTRL_Task(const std::string& name, OKR_Log_Context* log, ZOLT_Control* control);

    // The controller's queue marks (stat_info.queue_high_mark and queue_low_mark), for the stages.
    size_t high_water_mark() override;
    size_t low_water_mark() override;

    // Writes the message to the log context that was in force before the controller.
    bool handle_log(std::unique_ptr<LOG_Message> message) override;
    // A finished object does not end the control task's loop.
    bool handle_done(const OKR_DoneRecord& record) override;

    ZOLT_Control* control() const { return control_; }

  private:
    ZOLT_Control* control_;
};
