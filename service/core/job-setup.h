// What every job starts with: its parameter object and the handlers registered with
// its dispatcher.
//
// The program fills one JobSetup before the accept loop starts (handler factories in
// the order of registration, the parameter-object factory, the start steps); afterwards
// it is only read, by every job thread at once. The start steps run once, on the main
// thread, after the arguments are read and before any other thread starts: what must
// change the process (its environment) happens there. The stop steps run once, on the service
// thread, after the job threads were stopped or given up: what jobs given up would leave behind
// is ended there. A factory runs on the job's thread; a handler it
// returns belongs to the job's dispatcher, which frees it when the job ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/msg/message-dispatcher.h"
#include "framework/msg/message-handler.h"
#include "platform/os/socket.h"

namespace kestel {

class Para;

// One job as its handlers see it while they are being made.
struct JobContext {
    int32_t jobNumber;
    kvz::os::Socket& connection;        // the job's connection; the job closes it
    OKR_MessageDispatcher& dispatcher;  // the job's dispatcher (reply handlers join it later)
    Para* para;                         // the job's parameter object, or null without a factory
};

// Makes the job's parameter object; it is destroyed after the connection was closed
// and before the dispatcher.
using ParaFactory = std::function<std::shared_ptr<Para>(int32_t jobNumber, kvz::os::Socket& connection)>;
// Makes one handler for a new job; null registers nothing.
using HandlerFactory = std::function<std::unique_ptr<OKR_MessageHandler>(JobContext& job)>;

class JobSetup {
  public:
    void setParaFactory(ParaFactory factory) { paraFactory_ = std::move(factory); }
    void addHandler(HandlerFactory factory) { handlers_.push_back(std::move(factory)); }
    void addStartStep(std::function<void()> step) { startSteps_.push_back(std::move(step)); }
    void addStopStep(std::function<void()> step) { stopSteps_.push_back(std::move(step)); }

    // Runs the start (stop) steps in the order they were added.
    void runStartSteps() const;
    void runStopSteps() const;

    std::shared_ptr<Para> makePara(int32_t jobNumber, kvz::os::Socket& connection) const;
    // Registers every handler of the setup with the job's dispatcher, in order; a
    // handler whose type is served already is dropped.
    void registerHandlers(JobContext& job) const;

  private:
    ParaFactory paraFactory_;
    std::vector<HandlerFactory> handlers_;
    std::vector<std::function<void()>> startSteps_;
    std::vector<std::function<void()>> stopSteps_;
};

// The setup of this process's jobs.
JobSetup& jobSetup();

}  // namespace kestel
