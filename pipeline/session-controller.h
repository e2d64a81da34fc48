// What a session pipeline reads of the run controller that builds it.
//
// The run controller (engine layer) implements it; the session keeps a plain pointer to it and
// never owns it. Every call may come from the thread that builds, drives or destroys a session.
#pragma once

#include <cstdint>
#include <vector>

class OKR_Task;
class Service_Wait;

class Session_Controller {
  public:
    // The run's function: 1 backup, 2 restore; any other value builds no pipeline.
    virtual int32_t sessionFunction() const = 0;
    // The caller kind: 5 the backint caller, 6 the library caller.
    virtual int32_t sessionCallerKind() const = 0;
    virtual int32_t sessionBlockSize() const = 0;
    // Test switches: simulated file stages, simulated storage send stage.
    virtual bool sessionDiskTest() const = 0;
    virtual bool sessionStorageTest() const = 0;
    // The parent of every stage of every session.
    virtual OKR_Task* sessionControlTask() const = 0;
    // Records the run's error state (2: error).
    virtual void sessionError(int32_t flag) = 0;
    // The control task's table of live session serials.
    virtual void registerSessionSerial(uint16_t serial) = 0;
    virtual void releaseSessionSerial(uint16_t serial) = 0;
    // The caller's read stages of library restores, in list order.
    virtual std::vector<OKR_Task*> libraryReadStages() const = 0;
    // The run's wait on its service (service-wait.h): a busy session is work of the run, and the
    // close waits on it. None: the close waits without a limit.
    virtual Service_Wait* sessionServiceWait() { return nullptr; }

  protected:
    ~Session_Controller() = default;
};
