// RestoreMessage (105): reports the files the inquiry did not find, matches every requested file
// with an inquired version of the request's server (the greatest one, or for a backup id with a
// copy number that very version), completes the object set that holds them and hands the set and
// the storage session to a session. A file without a matching version, or no set, fails the
// request: one Restore_Err_Message naming the file, error flag 2, result -1, nothing handed on.
// Otherwise 0.
#pragma once

#include "engine/handlers/request-handler.h"

class RestoreMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
