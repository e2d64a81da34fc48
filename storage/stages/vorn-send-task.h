// The last stage of a backup pipeline: stores each object set it receives.
//
// Per operation (BEGIN_OPERATION .. END_OPERATION) it sends every data block, in
// arrival order and unchanged, into one data object in file space "kvzmux" inside its
// own transaction, then writes one empty stub object per file of the set, carrying the
// file's 112-byte object info, into "kvz" in a second transaction (committed and begun
// anew whenever the server's objects-per-transaction limit is reached), makes "kvzmux"
// current again and puts a DONE_MESSAGE to its parent. Progress blocks go to the parent.
// A failure ends the stage's thread with a ZUQ5xxx message to the parent and no done
// notice; a failed data send aborts the data object (a refusal with 157 ends it with a
// commit, whose answer carries the server's reason); a failure after the data commit first
// removes what the operation committed, known by the ids its own commits answered
// (stored-set-removal.h). Runs on its own thread only.
#pragma once

#include <memory>

#include "platform/vrqapi/vrqapi.h"
#include "storage/stages/stored-set-removal.h"
#include "storage/stages/vorn-task.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/transaction.h"

class VORN_Send_Task : public VORN_Task {
  public:
    VORN_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id);
    VORN_Send_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id);
    ~VORN_Send_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;
    void begin_session(OKR_MB_Handle mb) override;
    void end_session(OKR_MB_Handle mb) override;

    // The stubs of the object set of the description that `mb` wraps.
    void writeStubs(OKR_MB_Handle& mb);
    // The API's view of the block's readable bytes (no copy).
    static std::unique_ptr<vlqDataBlk> new_vlq_data_block(const OKR_MB_Handle& mb);

    // Sends that may return 0 without taking a byte before the send counts as failed.
    static constexpr int kMaxSendsWithoutProgress = 10;

  private:
    // The stub objects in a transaction of their own, restarted at the server's limit.
    void write_stub_objects(OKR_MB_Handle& mb);

    std::unique_ptr<OKR_Vorn::Transaction> transaction_;
    std::unique_ptr<OKR_Vorn::Archive_Operation> send_operation_;
    Stored_Set committed_;  // what the operation in hand has committed so far
};
