// The head of a restore pipeline: reads each object set's data object back.
//
// For each BEGIN_OPERATION (an ObjSetDescr) it puts downstream BEGIN_OPERATION with the
// set's first object, the stored records as DATA blocks of block size + header bytes
// each, a progress record every 0x280000 bytes and a final one, and END_OPERATION. The
// whole object is read on the stage's own thread before the next block is taken. Any
// failure (a storage error, a block that cannot be allocated, a stored block layout
// outside the bounds above, reported as ZUQ5002E with the reason) ends the thread with its message to the
// parent and no END_OPERATION, so an incomplete object never looks complete. A refused read is
// asked again on a new session once while none of its data went downstream; an object that is not
// there gives up every file of its set.
#pragma once

#include <memory>

#include "framework/task/ds64.h"
#include "storage/stages/vorn-task.h"
#include "storage/wrapper/get-data.h"

class VORN_Get_Task : public VORN_Task {
  public:
    static constexpr uint32_t kProgressBytes = 0x280000;
    // The stored layout a read accepts: the 20-byte block header of the current format and
    // blocks of at most 64 MiB (what a run is configured with stays far below).
    static constexpr int32_t kStoredHeaderLength = 20;
    static constexpr int32_t kMaxStoredBlockSize = 64 * 1024 * 1024;

    VORN_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id);
    VORN_Get_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id);
    ~VORN_Get_Task() override;

    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;
    void begin_session(OKR_MB_Handle mb) override;
    void end_session(OKR_MB_Handle mb) override;

    // Reads the object to its end: 0. `sent` is set once a data block went downstream; a refusal
    // throws OKR_Vorn::Exception.
    int receive_file(const dsStruct64_t& object_id, bool& sent);
    // Reports a failed read of the set's object as ZUQ5002E (throws).
    [[noreturn]] void read_failed(ObjSetDescr& set, OKR_Vorn::StoreAnswer fault, const std::string& text);

  private:
    std::unique_ptr<OKR_Vorn::GetData> restore_list_;
    std::unique_ptr<OKR_Vorn::Retrieve_Operation> get_operation_;
};
