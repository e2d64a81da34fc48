// The base of the per-file stages: the backup reader (File_Send_Task) and the restore writers
// (File_Get_Task, File_Fake_Get_Task).
//
// It adds to OKR_Task an abort flag, which end_operation sets (also when called directly from the
// fan-out stage's thread) and the reader checks after each block; the reader clears it when it
// begins a file. setFileAttrib gives a restored file the mode and times of the current
// description. mIsRawDevice is set by the reader for a file that is a block or character device,
// which it reads up to the device's size. Handlers run on the stage's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/task/okr-task.h"

class File_Task : public OKR_Task {
  public:
    File_Task(const std::string& name, OKR_Task* parent, int32_t verbosity = 50, int32_t id = 0);
    File_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id = 0);
    ~File_Task() override;

    // Sets the abort flag, then passes a block on unchanged; an empty handle sends nothing.
    void end_operation(OKR_MB_Handle mb) override;
    // Sends an EOS block downstream.
    virtual void end_session();

    // Where in the file the stage starts: always 0. A description recorded as a character or a
    // block device gives a trace line.
    int32_t setFilePosition(int handle, const std::u16string& file_name);
    // Applies the current description's mode (its permission bits only: owners are not restored,
    // so set-id and sticky bits are not) and then its access and modification times to the file
    // open on fd, so that they reach the file written whatever its name names by then; each
    // failure is warned about with ZUQ4000W naming `shown`. 0 when the times were set, else -1.
    int32_t setFileAttrib(int fd, const std::string& shown);

    bool aborted() const { return abort_.load(); }

  protected:
    void clear_abort() { abort_.store(false); }

    int32_t mIsRawDevice = 0;

  private:
    std::atomic<bool> abort_{false};
};
