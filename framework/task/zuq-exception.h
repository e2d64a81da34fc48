// The exception with which a pipeline stage ends its thread with a prepared
// message.
//
// It holds exactly one pointer to a ZOLT_LOG_Message; copying copies the pointer.
// The thread loop that catches it sends the message to the stage's parent, which
// then owns it. Whoever catches it elsewhere owns the message.
#pragma once

#include "framework/log/log-message.h"

class ZUQException {
  public:
    explicit ZUQException(ZOLT_LOG_Message* message) : message_(message) {}
    ZOLT_LOG_Message* message() const { return message_; }

  private:
    ZOLT_LOG_Message* message_;
};
