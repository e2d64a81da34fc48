// The restore writers of one stream: File_Get_Task writes each object back into its file,
// File_Fake_Get_Task (the disk test mode) goes through the same events and touches no file.
//
// File_Get_Task, per object: at BEGIN_OPERATION (an object description) it opens the file named
// by `savename` (the stored name, device prefix dropped, for a restore without a target folder;
// the name in the target folder otherwise) and writes it in place: an existing file, a symbolic
// link followed, is emptied and written (its inode, owner, group and links stay), a device is
// written as it is and refused (ZUQ4001E, "No space left on device") when smaller than the
// recorded size, and a file is created only where none exists. A target that is a file another
// target of the run reached first (another name of it) is refused with ZUQ4001E, errno(17) and
// the reason "the same file as an earlier target of this run"; the first keeps the file (see File).
//
// A target that cannot be written costs its own object alone: the rule, for every program that
// writes restored files, is stated in platform/os/restore-target.h. In the datamover it is carried
// out along this road, in every layout (sessions, MULTIPLEXING, streams, runs at once):
// - A target that the walk refuses, and a target that cannot be created or written for any
//   cause but a transient one (framework/msg/file-outcome.h: transientTargetError; a folder or
//   FIFO at the name, a running program, a device too small ...), gets ZUQ4001E or ZUQ4002E and
//   its description is marked targetRefused: it is given up.
// - The control task answers the failure with the set of the stage that sent it (its task id, see
//   multifile::fileTaskId), each object marked by the rule of framework/msg/file-outcome.h:
//   finished, given up, at fault, the others (log-fanout.cpp).
// - The service gives a marked object up at once, with its one "#ERROR", and tries the set's
//   other objects again as after a transient fault; the request counts once against EXITONERROR
//   (Para::countLostRestoreRequest).
// A transient failure (a full disk, an I/O error) fails the set for a retry of its unfinished files.
//
// Each data block of header + B bytes adds its valid bytes; at END_OPERATION the stage gives the
// open file the recorded mode and times (a device's node is left alone), flushes and closes it,
// passes END_OPERATION on (when it has a successor) and puts DONE_MESSAGE to its parent last. A
// failure (ZUQ4001E, ZUQ4002E, a block of another layout) ends the stage's thread with its message
// and no DONE_MESSAGE; an existing file keeps what was written, a file the stage made is removed.
// Progress records go to the parent, named after the object. Handlers run on the stage's thread;
// the file is touched by it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/log/user-messages.h"
#include "pipeline/file-task.h"
#include "pipeline/file.h"

class File_Get_Task : public File_Task {
  public:
    File_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity = 50, int32_t id = 0);
    File_Get_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id = 0);
    // Closes an open file: one it made is removed, an existing one keeps what was written.
    ~File_Get_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

    // The file of the object in progress, or null.
    const File* file() const { return file_.get(); }

  private:
    template <class... A>
    [[noreturn]] void fail(const UserMessage& m, const A&... args);
    // ZUQ4002E; the object is given up unless the error is a transient one.
    // inPlace: the file was written in place and is left incomplete.
    [[noreturn]] void failWrite(OKR_Object_Description& od, int code, bool inPlace);
    // Whether the open device takes the recorded size (a device that tells none does).
    bool deviceHolds(const OKR_Object_Description& od);

    std::unique_ptr<File> file_;
};

class File_Fake_Get_Task : public File_Task {
  public:
    File_Fake_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity = 50, int32_t id = 0);
    File_Fake_Get_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id = 0);
    ~File_Fake_Get_Task() override;

    bool handle_data(OKR_MB_Handle mb) override;
    void handle_progress(OKR_MB_Handle mb) override;
    void begin_operation(OKR_MB_Handle mb) override;
    void end_operation(OKR_MB_Handle mb) override;

  private:
    std::unique_ptr<File> file_;  // stays empty
};
