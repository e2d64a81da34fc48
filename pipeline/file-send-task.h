// The backup reader of one stream: reads the file of each object into data blocks.
//
// For each BEGIN_OPERATION (an object description) it checks the file, records its status in the
// object info, passes the BEGIN_OPERATION on, sends the file in blocks of header + B bytes (the
// header zeroed but for its valid length, the payload past the valid bytes zeroed), a progress
// record every 10 MiB read and a final one, and ends with END_OPERATION. The whole file is read
// on the stage's thread before the next block is taken. A failure ends the thread with its user
// message to the parent and no END_OPERATION, so nothing of the object set is committed. An
// end_operation call (from any thread) stops the file being read at its next block; the file
// then still ends with END_OPERATION.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/log/user-messages.h"
#include "pipeline/file-task.h"
#include "pipeline/file.h"

class File_Send_Task : public File_Task {
  public:
    static constexpr uint32_t kProgressBytes = 10485760;
    static constexpr int32_t kAborted = -500;
    static constexpr int32_t kEndOfFile = -2;
    // The largest header + block the stage allocates.
    static constexpr int64_t kMaxRecord = 0x7fffffff;
    // Seconds from 1901-01-01 to 1970-01-01: progress times count from 1901.
    static constexpr uint32_t kEpoch1901 = 2177452800u;

    File_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity = 50, int32_t id = 0);
    File_Send_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id = 0);
    ~File_Send_Task() override;

    void begin_operation(OKR_MB_Handle mb) override;
    // Sets the abort flag and releases the block; nothing is sent.
    void end_operation(OKR_MB_Handle mb) override;

    // The read loop: kAborted when stopped by the abort flag, -1 when the start position is -1,
    // else the last read's result (kEndOfFile).
    int32_t send_file(const std::u16string& filename);
    // Reads up to size bytes into a new block and sends it: the count read, kEndOfFile at the end.
    int64_t read(File& file, uint32_t size);

    // Seconds since 1901 now.
    static uint32_t now1901();

  private:
    template <class... A>
    [[noreturn]] void fail(const UserMessage& m, const A&... args) const;
    // Internal error 301 as the stage's failure.
    [[noreturn]] void fail_internal(const char* file, int line, std::string_view op,
                                    std::string_view detail) const;
    void send_progress(uint64_t bytes, uint32_t start, uint32_t end);
};
