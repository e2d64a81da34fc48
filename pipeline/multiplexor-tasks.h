// The stages that put up to n streams into one stored data object.
//
// Each stream ends in a Multiplexor_Input_Task, which stamps every data block with
// the magic, its stream index and the stream's sequence number (0 from each BOF on)
// and checks that blocks travel at full size. All inputs feed one
// Multiplexor_Output_Task, which passes data blocks on in arrival order and makes the
// streams' BOF and EOF blocks into one of each: the first BOF passes, and the EOF
// that completes the object set's numObjects passes. Event-order errors and failed
// checks throw (checks report internal error 301 first), which ends the stage's
// thread. Handlers run on the stage's own thread; no lock is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/task/okr-task.h"
#include "pipeline/block-format.h"

// "st", "nd", "rd" for 1, 2, 3; "th" for every other number.
std::string ordinal_suffix(uint32_t n);

class Multiplexor_Base_Task : public OKR_Task {
  public:
    Multiplexor_Base_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t task_id);
    ~Multiplexor_Base_Task() override;

    bool in_operation() const { return in_operation_; }
    uint32_t magic() const { return magic_; }
    dsStruct64_t sequence_n() const { return sequence_n_; }

    // Header words 0 (magic) and 4 (stream index) at the block's base.
    static uint32_t h_magic(OKR_MB_Handle& mb) { return okr_h_magic(*mb); }
    static void set_h_magic(OKR_MB_Handle& mb, uint32_t value) { okr_set_h_magic(*mb, value); }
    static uint32_t h_index(OKR_MB_Handle& mb) { return okr_h_index(*mb); }
    static void set_h_index(OKR_MB_Handle& mb, uint32_t value) { okr_set_h_index(*mb, value); }

  protected:
    // Throws the event-order text when in_operation() is not `required`.
    void require(std::string_view operation, bool required) const {
        kvz::pipeline::require_operation(*this, operation, in_operation_, required);
    }
    // Internal error 301 for `operation`, then throws the detail.
    [[noreturn]] void fail(std::string_view operation, std::string_view detail,
                           const char* file = __builtin_FILE(), int line = __builtin_LINE());

    bool in_operation_ = false;
    const uint32_t magic_ = okr_block_header::kMagic;
    dsStruct64_t sequence_n_{0, 0};
};

class Multiplexor_Input_Task : public Multiplexor_Base_Task {
  public:
    Multiplexor_Input_Task(const std::string& name, OKR_Task* parent, uint32_t index, int32_t verbosity,
                           int32_t task_id);
    ~Multiplexor_Input_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

    uint32_t index() const { return index_; }

  private:
    const uint32_t index_;
    kvz::pipeline::BlockLayout layout_;
};

class Multiplexor_Output_Task : public Multiplexor_Base_Task {
  public:
    Multiplexor_Output_Task(const std::string& name, OKR_Task* parent, int32_t n_streams, int32_t verbosity,
                            int32_t task_id);
    ~Multiplexor_Output_Task() override;

    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

    int32_t n_streams() const { return n_streams_; }

  private:
    const int32_t n_streams_;
    uint32_t bofs_seen_ = 0;
    uint32_t eofs_seen_ = 0;
};
