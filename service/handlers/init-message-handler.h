// The handler of the library's InitMessage (type 201), the first message of every job: checks
// the protocol version, ties the connection to its run, registers the reply handlers, takes the
// caller's parameters into the job, reads the profile, the configuration file and the input
// list, checks the storage servers, prints the parameters and answers with the ConfigMessage
// (type 101); then connects the job to the performance receiver. A further InitMessage on a
// connection whose profile has been read opens the next job with the parameters already read.
//
// The job loop makes one per connection with type 201, the job and the connection's
// dispatcher (neither owned). Failures end the job through the job's own messages (ErrorPMessage,
// StopMessage); the handler always returns 0, and nothing follows once the StopMessage has gone
// out. Runs on the job's thread.
#pragma once

#include "framework/msg/message-dispatcher.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

class InitMessageHandler : public JobDialogueHandlerOf<InitMessageHandler> {
  public:
    static constexpr int32_t kType = 201;
    // The protocol version this service speaks.
    static const std::u16string& serviceVersion();
    // The first request index of a library job: 10000 times its number. Job numbers only grow, so
    // past 214746 they count again from 0, which keeps the index and the requests counted on from
    // it inside 32 bits.
    static int32_t firstRequestIndex(int32_t jobNumber);

    InitMessageHandler() = default;
    InitMessageHandler(int32_t type, Para& para, OKR_MessageDispatcher& dispatcher)
        : JobDialogueHandlerOf(type, para), dispatcher_(&dispatcher) {}

    int32_t handleMessage(OKR_MessageBlock& block) override;
    static uint16_t staticClassId();

  private:
    void repeatOpening(Para& job, const InitMessage& init, const std::u16string& initText);
    void firstOpening(Para& job, const InitMessage& init, const std::u16string& initText);
    // Fills the ConfigMessage from the job; `repeat` for the repeat path's redolog rule.
    void fillConfig(Para& job, ConfigMessage& config, bool repeat) const;
    void sendConfig(ConfigMessage& config);

    OKR_MessageDispatcher* dispatcher_ = nullptr;
    OKR_Log_Context* log_ = nullptr;
};

}  // namespace kestel
