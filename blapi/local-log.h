// A log context that appends CR LF lines to a local file, opened only for each write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/log/log-context.h"

class BLAPI_LogLocal_Cmd : public OKR_Log_Context {
  public:
    BLAPI_LogLocal_Cmd(int32_t verbosity, const std::string& fileName, bool isLocalLog = false);
    void transport(std::unique_ptr<LOG_Message> message) override;
    const std::string& fileName() const { return fileName_; }
    bool fileOk() const { return fileOk_; }

  private:
    std::string fileName_;
    bool fileOk_ = false;
    bool isLocalLog_;
};
