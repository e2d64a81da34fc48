// RestoreEndMessage (120): ends the session that waits idle, whatever the text. No reply; result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class RestoreEndMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
