// The handlers of the inquire and restore phases: InquiredMessage (229) records one object
// a storage server reported, Inquire_OK (213) and Inquire_Err (215) send the inquiry to the
// next storage server or, when every server was asked, stop an inquire job or start the
// restore (the restore list, then one RestoreMessage per parallel session), and Restore_Err
// (211) schedules the objects of a failed restore request again under its index.
// Restore_OK (209) is in restore-ok-handler.h.
//
// A Restore_Err whose index no object in work carries changes nothing but a job-log line; nor
// do the further replies of one failure, one per object of the request (restore-failure-replies.h).
// Once the job is stopped no request goes out. Each returns 0 (a malformed message gives the
// dispatcher's own result). Run on the job's thread.
#pragma once

#include <string_view>

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class InquiredMessageHandler : public JobDialogueHandlerOf<InquiredMessageHandler> {
  public:
    static constexpr int32_t kType = 229;

    InquiredMessageHandler() = default;
    InquiredMessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Inquire_OK_MessageHandler : public JobDialogueHandlerOf<Inquire_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 213;

    Inquire_OK_MessageHandler() = default;
    Inquire_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Inquire_Err_MessageHandler : public JobDialogueHandlerOf<Inquire_Err_MessageHandler> {
  public:
    static constexpr int32_t kType = 215;

    Inquire_Err_MessageHandler() = default;
    Inquire_Err_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Restore_Err_MessageHandler : public JobDialogueHandlerOf<Restore_Err_MessageHandler> {
  public:
    static constexpr int32_t kType = 211;

    Restore_Err_MessageHandler() = default;
    Restore_Err_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

}  // namespace kestel
