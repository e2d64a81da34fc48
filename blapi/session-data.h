// One session's write side: the block being filled, the byte and block counts (64-bit) and the
// progress rule. Used only by the caller's thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "framework/log/log-context.h"
#include "framework/task/mb-handle.h"
#include "framework/task/okr-task.h"

class SessionData {
  public:
    static constexpr uint64_t kProgressStep = 0xA00000;  // 10 MiB between two progress messages
    static constexpr uint32_t kHeader = 20;

    enum class Put { Ok, NoMemory, Refused, RunFailed };

    // `runFailed` tells after each block whether the run's error flag is set; trace lines go to
    // `log` when one is given.
    SessionData(OKR_Task* head, uint32_t blockSize, std::u16string name, std::function<bool()> runFailed = {},
                OKR_Log_Context* log = nullptr);

    // Cuts the bytes into blocks of the block size and puts each full one into the head task; a
    // partly filled block stays for the next call.
    Put write(const char* buffer, uint64_t size);
    // The partly filled block, padded with zeros to its capacity; Ok when there is none.
    Put flush();
    // A progress message with the byte count so far, whatever the step.
    void sendLastProgress();

    uint64_t bytes() const { return bytes_; }
    uint64_t blocks() const { return blocks_; }
    uint32_t blockSize() const { return blockSize_; }
    bool holdsBlock() const { return current_.get() != nullptr; }

  private:
    Put send(uint32_t payload, bool full = true);
    void trace(const std::string& text) const;
    void countBlock(uint32_t payload);
    void sendProgress();

    OKR_Task* head_;
    uint32_t blockSize_;
    std::u16string name_;
    std::function<bool()> runFailed_;
    OKR_Log_Context* log_;
    std::time_t start_;
    uint64_t bytes_ = 0;
    uint64_t blocks_ = 0;
    uint64_t sinceProgress_ = 0;
    OKR_MB_Handle current_;
};
