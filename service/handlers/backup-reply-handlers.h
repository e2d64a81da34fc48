// The handlers of the library's backup replies: Backup_OK (205) marks the objects of the
// answered request saved, Backup_Err (207) puts them back for another attempt or gives them
// up. Both give back the request's session and management class and hand the same library
// session its next BackupMessage; when nothing is left the session ends, and the last
// session's end deletes old backup versions or stops the job.
//
// A reply whose index no object in work carries changes nothing but a job-log line. Once the
// job is stopped no request goes out; the bookkeeping goes on. Objects taken for a request
// that finds no server and class wait again. Each returns 0 (a malformed message gives the
// dispatcher's own result). Run on the job's thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class Backup_OK_MessageHandler : public JobDialogueHandlerOf<Backup_OK_MessageHandler> {
  public:
    static constexpr int32_t kType = 205;

    Backup_OK_MessageHandler() = default;
    Backup_OK_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

class Backup_Err_MessageHandler : public JobDialogueHandlerOf<Backup_Err_MessageHandler> {
  public:
    static constexpr int32_t kType = 207;

    Backup_Err_MessageHandler() = default;
    Backup_Err_MessageHandler(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();
};

}  // namespace kestel
