// ErrorPMessage (113): the service's error text goes to the caller's output and the run's error
// flag rises (code 1 to 1, every other code to 2). No reply; result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class ErrorPMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
