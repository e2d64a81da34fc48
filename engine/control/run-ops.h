// What the control task asks of the run's sessions and of the controller's trace channel and
// queue statistics, by session index.
//
// ZOLT_ControlRunOps works on the controller itself; tests may put a scripted stand-in in its
// place (ZOLT_CTRL_Task::setRunOps). Every operation is called from the control task's thread.
#pragma once

#include <cstdint>
#include <string>

class OKR_Object_Description;
class ZOLT_Control;

class ZOLT_RunOps {
  public:
    virtual ~ZOLT_RunOps() = default;

    // The number of session slots handed out (dyn_info.currSessions).
    virtual int32_t sessionCount() = 0;
    // True when the index names an existing session.
    virtual bool hasSession(int32_t index) = 0;
    // 0 free, 1 busy, 2 idle; 0 for an index without session.
    virtual int32_t state(int32_t index) = 0;
    virtual void setState(int32_t index, int32_t state) = 0;
    // The index of the request whose job the session works on.
    virtual int32_t operationIndex(int32_t index) = 0;
    // The current object description of the session's per-file stage whose task id is
    // `originator` (the stage that sent the line being handled), or null: never another stream's.
    virtual OKR_Object_Description* fileTaskDescription(int32_t index, int32_t originator) = 0;
    // The task id of the session's per-file stage that object `od` goes to (the stage of its
    // stream, multifile::fileTaskIdOf), whether or not it has begun it; 0 when the session has no
    // such stage.
    virtual int32_t fileTaskOf(int32_t index, const OKR_Object_Description* od) = 0;
    // The current object description of the session's storage stage, or null.
    virtual OKR_Object_Description* storageDescription(int32_t index) = 0;
    virtual void signalClose(int32_t index) = 0;
    virtual void signalError(int32_t index) = 0;
    virtual void reinitSession(int32_t index) = 0;
    // The text to the trace channel.
    virtual void sendTrace(const std::u16string& text) = 0;
    // One sample of the session queues' fill.
    virtual void queueStatistics() = 0;
};

class ZOLT_ControlRunOps : public ZOLT_RunOps {
  public:
    explicit ZOLT_ControlRunOps(ZOLT_Control* control) : control_(control) {}

    int32_t sessionCount() override;
    bool hasSession(int32_t index) override;
    int32_t state(int32_t index) override;
    void setState(int32_t index, int32_t state) override;
    int32_t operationIndex(int32_t index) override;
    OKR_Object_Description* fileTaskDescription(int32_t index, int32_t originator) override;
    int32_t fileTaskOf(int32_t index, const OKR_Object_Description* od) override;
    OKR_Object_Description* storageDescription(int32_t index) override;
    void signalClose(int32_t index) override;
    void signalError(int32_t index) override;
    void reinitSession(int32_t index) override;
    void sendTrace(const std::u16string& text) override;
    void queueStatistics() override;

  private:
    ZOLT_Control* control_;
};
