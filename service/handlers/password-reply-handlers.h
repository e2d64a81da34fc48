// The handlers of the password dialogue: Password_OK (235) keeps the checked password for
// the server it names (exact name) and asks for the next server's password, or stops the job
// when none is left; Password_Err (237) stops the job at once. The passwords reach the
// configuration file only when the job ends (Stop_OK).
//
// A password is never written in clear: dumps and trace lines show it masked. No request goes
// out once the job is stopped. Each returns 0 (a malformed message gives the dispatcher's own
// result). Run on the job's thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class Password_OK_MessageHandler : public JobDialogueHandlerOf<Password_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 235;

    Password_OK_MessageHandler() = default;
    Password_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Password_Err_MessageHandler : public JobDialogueHandlerOf<Password_Err_MessageHandler> {
  public:
    static constexpr int32_t kType = 237;

    Password_Err_MessageHandler() = default;
    Password_Err_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

}  // namespace kestel
