// The restore tail task: restored blocks pass from the pipeline to the caller's thread here.
#pragma once

#include "framework/task/mb-handle.h"
#include "framework/task/okr-task.h"

class IO : public OKR_Task {
  public:
    IO(const char* name, OKR_Task* parent, int logPriority, int taskId, int blockSize);
};

class IO_get : public IO {
  public:
    using IO::IO;
    // Next data block (its valid length), a new block size, or -2 at the end of the stream.
    int handle(OKR_MB_Handle& mb);
    void finish(OKR_MB_Handle mb);  // sends the done message to the parent
    // Ends the stream from the caller's side of a failed run: every block queued or put from now
    // on is released, and a stage or the controller waiting for room in the queue goes on.
    void abandon();
    int put(ACE_Message_Block* mb, ACE_Time_Value* timeout = nullptr) override;
    using OKR_Task::put;
    int svc() override { return 0; }
    int stop() override;
    bool doneSent() const { return doneSent_; }

  private:
    bool doneSent_ = false;
    bool ended_ = false;
};
