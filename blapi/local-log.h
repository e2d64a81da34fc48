// A log context that appends CR LF lines to a local file, opened only for each write.
//
// Deliveries from any thread are serialised per path (an in-process mutex plus flock against other
// processes), so one line never mixes with another. The file is opened without following a link
// and created 0600; a file of another user counts as a failed open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/log/log-context.h"

// The default local log under the home variable (ORACLE_HOME); empty without the variable.
std::string homeLocalLogPath();

class BLAPI_LogLocal_Cmd : public OKR_Log_Context {
  public:
    // `isLocalLog`: this is the library's own local log, which numbered messages need not be
    // copied to.
    BLAPI_LogLocal_Cmd(int32_t verbosity, const std::string& fileName, bool isLocalLog = false);
    void transport(std::unique_ptr<LOG_Message> message) override;
    // The path last tried at construction.
    const std::string& fileName() const { return fileName_; }
    bool fileOk() const { return fileOk_.load(); }

  private:
    std::string fileName_;
    std::atomic<bool> fileOk_{false};
    bool isLocalLog_;
};
