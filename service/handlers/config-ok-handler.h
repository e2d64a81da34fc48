// The handler of the library's Config_OK (type 203): starts the job's work by function and
// interface with its first requests on the job's connection, or ends the job when there is
// nothing to do, and aborts a job whose function or interface it does not know.
//
// Sends nothing once the job's StopMessage has gone out. Always returns 0 (a malformed message
// gives the dispatcher's own result; a failed send throws to the job loop). Runs on the job's
// thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class Config_OK_MessageHandler : public JobDialogueHandlerOf<Config_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 203;

    Config_OK_MessageHandler() = default;
    Config_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();

  private:
    void inquire(Para& job, OKR_Log_Context* log);
    void deleteObjects(Para& job, OKR_Log_Context* log);
    void password(Para& job, OKR_Log_Context* log);
};

}  // namespace kestel
