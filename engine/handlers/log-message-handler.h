// LogMessage (117): a user message of the service, fed into the run's logging like the library's
// own, when the verbosity admits its number. No reply; result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class LogMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
