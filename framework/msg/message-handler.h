// Base of every message handler: serves one message type number.
//
// The dispatcher stores the connection's socket in the handler before each call of handleMessage,
// on the dispatching thread. A subclass builds its concrete message, lets the received block decode
// into it (decodeMessage), acts, and returns its result, which the dispatcher returns unchanged.
#pragma once

#include <cstdint>

#include "framework/msg/message-block.h"

class OKR_MessageHandler {
  public:
    OKR_MessageHandler() = default;
    explicit OKR_MessageHandler(int32_t type) : type_(type) {}
    OKR_MessageHandler(const OKR_MessageHandler&) = default;
    OKR_MessageHandler& operator=(const OKR_MessageHandler&) = default;
    virtual ~OKR_MessageHandler() = default;

    int32_t getType() const { return type_; }
    void setSocket(int socket) { socket_ = socket; }
    int getSocket() const { return socket_; }

    // The block's cursor stands just behind the opening of its "message" block. The base does
    // nothing and returns 0.
    virtual int32_t handleMessage(OKR_MessageBlock& block);

  private:
    int32_t type_ = 0;
    int socket_ = -1;
};
