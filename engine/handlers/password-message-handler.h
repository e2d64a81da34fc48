// PasswordMessage (119): asks the host for the node's password, proves it by signing on to the
// request's server and answers Password_OK (password, server) or Password_Err (the storage API's
// code in its second int, its text; error flag 2). Result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class PasswordMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
