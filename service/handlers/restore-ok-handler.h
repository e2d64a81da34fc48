// The handler of the library's Restore_OK (type 209): marks the objects of the finished
// restore request restored, gives the same session its next objects and, when nothing is
// left and no request is outstanding, ends the job.
//
// A reply whose index no entry in work carries changes nothing but a job-log line. The
// count of active sessions never falls below 0. Always returns 0 (a malformed message
// gives the dispatcher's own result). Runs on the job's thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class Restore_OK_MessageHandler : public JobDialogueHandlerOf<Restore_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 209;

    Restore_OK_MessageHandler() = default;
    Restore_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

}  // namespace kestel
