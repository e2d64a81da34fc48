// The null-run coding stages of one stream: Compress_Zip_Task codes the data blocks
// of each object on the backup side, Compress_Unzip_Task rebuilds them on restore.
//
// Both take H and B from the description of each BEGIN_OPERATION block and check
// them before anything is passed on. The compressor stamps its algorithm into the
// description, treats each input block (header included) as part of one byte
// stream, and writes the code into zeroed output blocks of H + B bytes whose header
// carries only the valid length. Output blocks travel at full size. Every failure
// (bad layout or event order, an input block it cannot code, an allocation that
// fails) is reported as internal error 301 where it is a check, then thrown, so the
// stage's thread ends and no END_OPERATION follows. Handlers run on the stage's own
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/task/okr-task.h"
#include "pipeline/block-format.h"
#include "pipeline/null-run-codec.h"

class Compress_Task : public OKR_Task {
  public:
    Compress_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t task_id,
                  int32_t algorithm);
    Compress_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t task_id,
                  int32_t algorithm);
    ~Compress_Task() override;

    int32_t algorithm() const { return coder_.algorithm; }

    // A new data block of block size + H bytes (H of the current description) into
    // out_block, header zeroed, write position at H: 0. -1 with errno ENOMEM when no
    // block can be allocated.
    int new_output_block();

    double coded_bytes() const { return static_cast<double>(coder_.coded); }
    dsStruct64_t payload_bytes() const { return payload_bytes_; }

  protected:
    // Internal error 301 for `operation`, then throws the detail.
    [[noreturn]] void fail(std::string_view operation, std::string_view detail,
                           const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // The BEGIN_OPERATION part both stages share: checks, takes the description and
    // the layout, resets the coder for `algorithm`.
    OKR_Object_Description* begin_object(OKR_MB_Handle& mb, std::string_view operation);

    kvz::nullrun::State coder_;
    OKR_MB_Handle out_block_;
    dsStruct64_t payload_bytes_{0, 0};
    kvz::pipeline::BlockLayout layout_;
    bool in_operation_ = false;
};

class Compress_Zip_Task : public Compress_Task {
  public:
    Compress_Zip_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t task_id,
                      int32_t algorithm);
    Compress_Zip_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                      int32_t task_id, int32_t algorithm);
    ~Compress_Zip_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

  private:
    class Records : public kvz::nullrun::Output {
      public:
        explicit Records(Compress_Zip_Task& task) : task_(task) {}
        std::span<unsigned char> open() override;
        void ship(std::size_t used) override;

      private:
        Compress_Zip_Task& task_;
    };

    Records records_{*this};
    bool short_block_seen_ = false;  // only an object's last block may be short
};
