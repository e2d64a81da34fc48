// The message handlers of kvzpasswd's dialogue with the service: configuration, log and error
// texts, password requests and the stop. Each answers on the connection the dispatcher gives it;
// a non-zero answer ends the dialogue with exit code 2.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "framework/msg/message-dispatcher.h"
#include "tools/kvzpasswd/password-tool.h"
#include "tools/kvzpasswd/piped-passwords.h"

namespace kvzpasswd {

// The longest password the prompt takes; a longer one typed is refused, never cut.
constexpr size_t kPromptedPasswordLimit = 64;

// A verified password sent to the service whose hand-over the service has not yet confirmed by
// going on with the dialogue (any message but an error text): its node and server.
struct HandOver {
    std::string node, server;
    bool pending() const { return !server.empty(); }
};

// Registers the five handlers; the password handler gets its own copy of the dictionary. A server
// missing from it is looked up in `piped` (its lines read then), then prompted for at
// `prompt.terminal`. The handlers keep `handOver` up to date; it and `piped` must outlive the
// dispatcher.
void registerPasswordHandlers(OKR_MessageDispatcher& dispatcher, const PasswordDictionary& passwords,
                              HandOver& handOver, PipedPasswords& piped, const ToolInput& prompt);

}  // namespace kvzpasswd
