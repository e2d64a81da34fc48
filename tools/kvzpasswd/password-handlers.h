// The message handlers of kvzpasswd's dialogue with the service: configuration, log and error
// texts, password requests and the stop. Each answers on the connection the dispatcher gives it;
// a non-zero answer ends the dialogue with exit code 2.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "framework/msg/message-dispatcher.h"
#include "tools/kvzpasswd/password-tool.h"

namespace kvzpasswd {

// Where the password prompt reads from (the controlling terminal by default).
struct PromptSource {
    std::string terminal = "/dev/tty";
};

// The longest password the prompt takes; a longer one typed is refused, never cut.
constexpr size_t kPromptedPasswordLimit = 64;

// A verified password sent to the service whose hand-over the service has not yet confirmed by
// going on with the dialogue (any message but an error text): its node and server.
struct HandOver {
    std::string node, server;
    bool pending() const { return !server.empty(); }
};

// Registers the five handlers; the password handler gets its own copy of the dictionary. The
// handlers keep `handOver` (which must outlive the dispatcher) up to date.
void registerPasswordHandlers(OKR_MessageDispatcher& dispatcher, const PasswordDictionary& passwords,
                              HandOver& handOver, const PromptSource& prompt = {});

}  // namespace kvzpasswd
