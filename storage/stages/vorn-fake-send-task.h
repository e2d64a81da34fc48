// The stand-in for the send stage in test runs: it keeps the whole dialogue (session,
// both file spaces, transactions, progress and done notices to the parent) but stores
// nothing: data blocks are dropped on arrival, no object is opened, and the stub
// transaction is aborted. Runs on its own thread only.
#pragma once

#include <memory>

#include "storage/stages/vorn-task.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/transaction.h"

class VORN_Fake_Send_Task : public VORN_Task {
  public:
    VORN_Fake_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id);
    ~VORN_Fake_Send_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;
    void begin_session(OKR_MB_Handle mb) override;
    void end_session(OKR_MB_Handle mb) override;

    void writeStubs();

  private:
    std::unique_ptr<OKR_Vorn::Transaction> transaction_;
    std::unique_ptr<OKR_Vorn::Archive_Operation> send_operation_;  // never set
};
