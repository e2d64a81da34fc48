// The process-wide backup library object behind the okr exports.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "blapi/okr.h"
#include "engine/control/host-callback.h"
#include "framework/log/log-context.h"

class BLAPI_LogLocal_Cmd;
class OKR_Task;

class BLAPI {
  public:
    static BLAPI& instance();
    int init(Return* err, const OkrInitInput& in, OkrInitOutput* out);
    int open(Return* err, const char* name, int mode, int blockSize, bkObj* objs, const char* caller,
             const char* type, const char* request);
    int write(Return* err, int handle, const char* buffer, int bufsize);
    int read(Return* err, int handle, char* buffer, unsigned int size, int* got);
    int close(Return* err, int handle);
    int remove(Return* err, const char* name, bkObj* objs);
    char** info(Return* err, const char* name, bkObj* objs);

    void print(const std::u16string& text);
    int addCallback(int32_t type, void (*function)(const char*));
    const ZOLT_HostCallback* callbacks() const {
        std::lock_guard lock(callbackMutex_);
        return callbackTable_;
    }
    int callbackCount() const { return callbackCount_; }
    OKR_Log_Context* traceLog() const;
    BLAPI_LogLocal_Cmd* localLog() const { return localLog_; }
    const std::string& logPath() const { return logPath_; }

  private:
    BLAPI() = default;
    BLAPI_LogLocal_Cmd* localLog_ = nullptr;
    OKR_Log_Context* traceLog_ = nullptr;
    bool traceIsProcessLog_ = false;  // okrinit made traceLog_ the process-wide log context
    std::string logPath_;
    mutable std::mutex callbackMutex_;
    // Grown tables are never freed: every run keeps the pointer it was handed at its opening.
    ZOLT_HostCallback* callbackTable_ = nullptr;
    int callbackCount_ = 0;
    char serverText_[64] = {};
    char vendorText_[64] = {};
    char infoServerText_[64] = {};
    char infoProductText_[64] = {};
};

// Set by the vendor front ends' session starts: okrinfo then runs an inquire.
extern int vendorApiActive;
