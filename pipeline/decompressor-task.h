// The restore side of the null-run coding: rebuilds the blocks of each object from
// its stored records (see compressor-task.h).
//
// The algorithm comes from each object's description: 0 passes the records on
// unchanged, 1 and 4 decode them, any other number fails the object at its
// BEGIN_OPERATION. Stored records are untrusted: a record that is not H + B bytes,
// a valid length above B, or code that does not decode inside its blocks is
// reported as internal error 301 and thrown, so no END_OPERATION follows.
#pragma once

#include "pipeline/compressor-task.h"

class Compress_Unzip_Task : public Compress_Task {
  public:
    Compress_Unzip_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t task_id,
                        int32_t algorithm);
    Compress_Unzip_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                        int32_t task_id, int32_t algorithm);
    ~Compress_Unzip_Task() override;

    void set_algorithm(int32_t algorithm) { coder_.algorithm = algorithm; }

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

  private:
    class Blocks : public kvz::nullrun::Output {
      public:
        explicit Blocks(Compress_Unzip_Task& task) : task_(task) {}
        std::span<unsigned char> open() override;
        void ship(std::size_t used) override;

      private:
        Compress_Unzip_Task& task_;
    };

    Blocks blocks_{*this};
};
