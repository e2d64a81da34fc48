// The base of the library's request handlers and what they share.
//
// A handler serves one request type for one run controller; the controller makes its handlers
// when it is built (through the rows of install-handlers.h) and they live as long as it does. A
// default-constructed handler (type 0, no controller), as the class registry makes one, answers
// every request with -1. Handlers run on the thread that dispatches the service's requests.
#pragma once

#include <cstdint>
#include <string>

#include "engine/control/zolt-control.h"
#include "framework/msg/message-handler.h"
#include "framework/msg/message.h"
#include "storage/run/run-lists.h"
#include "storage/wrapper/session-description.h"

class ZOLT_RequestHandler : public OKR_MessageHandler {
  public:
    ZOLT_RequestHandler() = default;
    ZOLT_RequestHandler(int32_t type, ZOLT_Control* control) : OKR_MessageHandler(type), control_(control) {}

    ZOLT_Control* control() const { return control_; }

  private:
    ZOLT_Control* control_ = nullptr;
};

namespace kvz::handlers {

// What trace lines show in place of a password.
inline constexpr char16_t kPasswordMask[] = u"********";

// The two request trace lines at verbosity 50: "==============================<name> for PID : <pid>"
// and "Message block:" with the message's text. Pass a copy whose password fields are masked.
void requestTrace(const char* where, const char* messageName, OKR_Message& masked);

// Writes the reply on the controller's connection under the send mutex. A failed write throws the
// message-stream exception (the mutex released).
void sendDirect(ZOLT_Control& control, OKR_Message& message);

// The option file of a storage session for `server` (which must be valid): the directory of
// VLQI_CONFIG, "/", the server and ".opt"; empty after ZUQ0059E when VLQI_CONFIG is unset or empty.
std::u16string optionFile(const std::u16string& server);

// The run's lists and reactions as the storage-level operations take them.
RunContext runContext(ZOLT_Control& control);

// The current local date and time in the C library's default text form ("%x %X").
std::string localTimeText();

// ZUQ0027I for one object of a backup or restore.
void logObjectInProcess(const ZOLT_Control& control, const OKR_Object_Description& od, double size,
                        const std::u16string& server);

// The storage session of a backup or restore: the request's node and password, the option file
// of the server (which must be valid) and "-se=<server> -compressalways=yes".
OKR_Vorn::Session_Description transferSession(const std::u16string& node, const std::u16string& owner,
                                              const std::u16string& password, const std::u16string& server);

// The application type of the library's storage sessions.
inline constexpr char16_t kApplicationType[] = u"KVZ ORQ WIN32";

}  // namespace kvz::handlers
