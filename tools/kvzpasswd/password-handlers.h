// The message handlers of kvzpasswd's dialogue with the service: configuration, log and error
// texts, password requests and the stop. Each answers on the connection the dispatcher gives it;
// a non-zero answer ends the dialogue with exit code 2.
#pragma once

#include <memory>

#include "framework/msg/message-dispatcher.h"
#include "tools/kvzpasswd/password-tool.h"

namespace kvzpasswd {

// Where the password prompt reads from (the controlling terminal by default).
struct PromptSource {
    std::string terminal = "/dev/tty";
};

// Registers the five handlers; the password handler gets its own copy of the dictionary.
void registerPasswordHandlers(OKR_MessageDispatcher& dispatcher, const PasswordDictionary& passwords,
                              const PromptSource& prompt = {});

}  // namespace kvzpasswd
