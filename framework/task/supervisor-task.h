// The task that pipeline stages report to: it takes LOG_MESSAGE and DONE_MESSAGE
// blocks off the pipeline instead of passing them on.
//
// It has no parent and id 0. Subclasses (the run's control task) override what a
// log message and a done notice do; the base writes log messages to its own log
// context and ends its loop at the first done notice. Build it before the stages
// that name it as their parent: they take its water marks at construction.
#pragma once

#include <memory>
#include <string>

#include "framework/task/okr-task.h"

class OKR_Supervisor_Task : public OKR_Task {
  public:
    OKR_Supervisor_Task(const std::string& name, OKR_Log_Context* log_context);

    bool handle_user(OKR_MB_Handle mb) override;

    // Owns the message. The base hands it to its log context; returns false.
    virtual bool handle_log(std::unique_ptr<LOG_Message> message);
    // The base returns true, which ends the supervisor's loop.
    virtual bool handle_done(const OKR_DoneRecord& record);
};
