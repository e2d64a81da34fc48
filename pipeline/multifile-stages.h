// The per-file fan-out stages at the file end of a session pipeline.
//
// multifile_backup heads a backup session: object j of each object set goes to its reader j
// (File_Send_Task), whose blocks enter stream j. multifile_restore ends a restore session with one
// writer per stream (File_Get_Task), which the session links behind its streams through
// fileTasks(); multifile_restore_fake does the same with File_Fake_Get_Task.
//
// A fan-out stage creates its mux (1 to 8) per-file stages, named "<class>(<i>)", with its own
// parent as their parent, the caller's verbosity and task id fileTaskId(i), and starts their threads;
// it holds one counted reference to each. Its own successor is its parent. Blocks of kinds it does
// not handle go to the parent unchanged. stop() and the destructor stop and join every per-file
// stage, whether or not the fan-out's own thread is still alive, so no per-file stage is deleted
// while its thread runs. The fan-out moves no data and keeps no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/task/counted-ptr.h"
#include "framework/task/okr-task.h"

class OKR_Object_Description;

class multifile : public OKR_Task {
  public:
    static constexpr int32_t kMaxMux = 8;

    // Throws OKR_AssertionText (after internal error 301) for mux outside 1 to 8.
    multifile(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id, int32_t mux, OKR_Task** succ);
    ~multifile() override;

    bool handle_user(OKR_MB_Handle mb) override;
    // Fans object j of the set out to per-file stage j; more objects than stages is refused
    // (internal error 301, nothing sent).
    void begin_operation(OKR_MB_Handle mb) override;
    // Stops this stage's thread, then every per-file stage; safe in any state, returns 0.
    int stop() override;

    // Entry i is per-file stage i (0 to mux - 1).
    OKR_Task** fileTasks() { return mFileTasks.data(); }
    // The task id of per-file stage i: the fan-out's own with its creation number (bits 16 to 23)
    // raised by i, so that what a per-file stage reports names its stream; the session index (top
    // byte) and the serial (low 16 bits) stay. The session builder leaves these numbers to it.
    int32_t fileTaskId(int32_t i) const;
    // The per-file stage whose task id is `id`; null when none is.
    OKR_Task* fileTask(uint32_t id) const;
    // The task id of the per-file stage that object `od` reaches, whether or not it has begun it:
    // for an object of a set, the stage of its stream (the object info's iFileNum: a backup gives
    // object j of a set stream j, a restore's set lists its objects in the request's order and
    // the demultiplexor routes each by the stream it was stored from); stage 0 for an object of
    // no set. 0 when the fan-out has no stage of that number.
    int32_t fileTaskIdOf(const OKR_Object_Description& od) const;
    int32_t mux() const { return mMux; }

  protected:
    // Creates the per-file stages through make(i, fileTaskId(i)), links per-file stage i to succ[i] when
    // given, and starts them.
    template <class Make>
    void createFileTasks(Make make, bool linkSuccessors);
    // Stops and joins per-file stages 0 to mux - 1, in index order.
    void stopFileTasks();

    int32_t mMux;
    OKR_Task** mSuccessors;
    std::array<OKR_Task*, kMaxMux> mFileTasks{};
    std::array<OKR_CountedPtr<OKR_Task>, kMaxMux> mFileTaskRefs;
};

class multifile_backup : public multifile {
  public:
    multifile_backup(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id, int32_t mux,
                     OKR_Task** succ);
    ~multifile_backup() override;

    // EOS into its own queue behind everything pending, then the per-file stages; returns 0.
    int stop() override;
    // Each per-file stage: a direct end_operation (it stops the file being read), then an
    // END_OPERATION block into its queue.
    void end_operation(OKR_MB_Handle mb) override;
};

class multifile_restore : public multifile {
  public:
    multifile_restore(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id, int32_t mux,
                      OKR_Task** succ);
    ~multifile_restore() override;

    void handle_progress(OKR_MB_Handle mb) override;
    // Consumed: the per-file stages get each object's end through their streams.
    void end_operation(OKR_MB_Handle mb) override;
};

class multifile_restore_fake : public multifile {
  public:
    multifile_restore_fake(const std::string& n, OKR_Task* parent, int32_t verb, int32_t id, int32_t mux,
                           OKR_Task** succ);
    ~multifile_restore_fake() override;

    void end_operation(OKR_MB_Handle mb) override;
};
