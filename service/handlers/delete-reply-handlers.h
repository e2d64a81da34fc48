// The handlers of the library's delete replies: Delete_OK (217) and Delete_Err (219) send
// the job's DeleteMessage to the next storage server in profile order (a delete job's backup
// ids, or after a backup the versions the profile no longer keeps) and stop the job when no
// server is left; Deleted (231) changes nothing.
//
// Delete_OK ends a version pass once the job's return code is 2; Delete_Err does not look at
// it. No request goes out once the job is stopped. Each returns 0 (a malformed message gives
// the dispatcher's own result). Run on the job's thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class Delete_OK_MessageHandler : public JobDialogueHandlerOf<Delete_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 217;

    Delete_OK_MessageHandler() = default;
    Delete_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Delete_Err_MessageHandler : public JobDialogueHandlerOf<Delete_Err_MessageHandler> {
  public:
    static constexpr int32_t kType = 219;

    Delete_Err_MessageHandler() = default;
    Delete_Err_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class DeletedMessageHandler : public JobDialogueHandlerOf<DeletedMessageHandler> {
  public:
    static constexpr int32_t kType = 231;

    DeletedMessageHandler() = default;
    DeletedMessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

}  // namespace kestel
