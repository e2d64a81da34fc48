// InquireMessage (107): queries the request's server for the stored versions of the request's
// files. An inquire run answers Inquire_OK and leaves the found stubs for the caller; a restore
// run reports every matching version of that server as one InquiredMessage, records the files
// without one as not found (once per file name and backup id or prefix) and closes with
// Inquire_OK, all under one hold of the send mutex. A failed query answers only the ErrorMessage
// "*** ERROR in queryVlq() ***" (error flag 2). Result 0.
#pragma once

#include "engine/handlers/request-handler.h"
#include "framework/msg/request-messages.h"

class InquireMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
    int32_t sendInquireForRestore(InquireMessage& message);
};
