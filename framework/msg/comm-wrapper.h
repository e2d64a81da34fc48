// The C interface of the message library, for code that holds only a socket descriptor, and the
// process-wide dispatcher it dispatches with.
//
// No exception leaves these functions: every path returns a result code and leaves its steps in the
// trace buffer (trace-buffer.h). Results: 0 (OKR_RC_OK), -10000 (socket or stream failure),
// -10002 (another exception), -10003 (a value of the wrong type), and from okr_dispatchMessage the
// dispatch results (-10001, or the handler's result). One thread per socket. The caller keeps the
// socket; nothing here closes it.
#pragma once

#include <cstdint>

#include "framework/msg/message-dispatcher.h"
#include "framework/msg/message.h"

#define OKR_RC_OK 0
#define OKR_EXPORT __attribute__((visibility("default")))

// Returns a new message (a concrete OKR_Message with its fields set) for the caller's data.
typedef OKR_Message* (*okr_MessageBuilder)(void* data);
// Copies what the caller needs out of a read message into target.
typedef void (*okr_MessageFiller)(OKR_Message* message, void* target);
// Returns the new target for a read message, given the previous one.
typedef void* (*okr_MessageMaker)(OKR_Message* message, void* previous);

extern "C" {

// Waits without time-out until the socket is readable and dispatches one message with the
// process-wide dispatcher.
OKR_EXPORT int32_t okr_dispatchMessage(int socket);
// Builds a message from data (a plain, empty message without data or builder), sets its type and
// subtype, sends it and destroys it. 0 or -10000.
OKR_EXPORT int32_t okr_sendMessage(int socket, void* data, int32_t type, int32_t subtype, int32_t unused,
                                   okr_MessageBuilder builder);
// Reads one message and hands it, its cursor behind the "message" opening, to filler with target.
// The message is destroyed on return. 0 or -10000.
OKR_EXPORT int32_t okr_readMessage(int socket, void* target, okr_MessageFiller filler);
// The same, storing what maker returns into *target.
OKR_EXPORT int32_t okr_readMessageP(int socket, void** target, okr_MessageMaker maker);
// Registers a handler with the process-wide dispatcher, which takes it over; a handler for a type
// already served is not taken and stays the caller's. Returns 0.
OKR_EXPORT int32_t okr_registerHandler(OKR_MessageHandler* handler);

}  // extern "C"

// The process-wide dispatcher: created on first use, destroyed when the program or library ends.
OKR_MessageDispatcher& okr_processDispatcher();
