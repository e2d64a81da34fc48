// The stages that split a stored data object of several streams again.
//
// The Demultiplexor_Input_Task follows the storage get stage. It checks the object
// set of each BOF whole (no more objects than streams, each object's iFileNum a
// distinct stream with an entry in the table, a usable block layout) before any BOF
// goes out, then gives every stream a BOF, EOF and progress record of its own
// object. It routes each data block by the stream index in its header after
// checking the block's size and magic. Each stream's Demultiplexor_Output_Task
// checks that its blocks arrive in sequence. A failed check is reported as internal
// error 301 and thrown: the stage's thread ends and the streams it would have served
// get no END_OPERATION, so no damaged file completes. Data at an output outside an
// operation is dropped without a report. Handlers run on the stage's own thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/multiplexor-tasks.h"

class Demultiplexor_Input_Task : public Multiplexor_Base_Task {
  public:
    Demultiplexor_Input_Task(const std::string& name, OKR_Task* parent, int32_t n_streams, int32_t verbosity,
                             int32_t task_id);
    ~Demultiplexor_Input_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

    int32_t n_streams() const { return n_streams_; }
    // Copies n_streams() entries (entry i: the stage of stream i; not owned): 0.
    // Wire before the thread starts.
    int set_streams(OKR_Task* const* streams);
    std::span<OKR_Task* const> streams() const { return streams_; }

    // Puts the block into the task's queue; on success the task owns it. On failure
    // reports internal error 301 to the process's log context and returns -1; the
    // block (and what it carries) stays with the handle.
    static int send_to(OKR_Task* task, OKR_MB_Handle& mb);

  private:
    // The set of od, checked whole; throws on the first failed condition.
    const ObjSetDescr& checked_set(std::string_view operation, const OKR_Object_Description* od);
    // send_to, and a failure thrown: a lost block must fail its object.
    void route(std::string_view operation, OKR_Task* task, OKR_MB_Handle mb);

    const int32_t n_streams_;
    std::vector<OKR_Task*> streams_;
    kvz::pipeline::BlockLayout layout_;
};

class Demultiplexor_Output_Task : public Multiplexor_Base_Task {
  public:
    Demultiplexor_Output_Task(const std::string& name, OKR_Task* parent, uint32_t index, int32_t verbosity,
                              int32_t task_id);
    ~Demultiplexor_Output_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

    uint32_t index() const { return index_; }

  private:
    const uint32_t index_;
};
