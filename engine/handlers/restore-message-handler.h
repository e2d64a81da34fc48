// RestoreMessage (105): reports the files the inquiry did not find, matches every requested file
// with an inquired version of the request's server (the greatest one, or for a backup id with a
// copy number that very version), completes the object set that holds them and hands the set and
// the storage session to a session.
//
// A request that cannot be restored fails alone and the run goes on: a file without a matching
// version, or a set whose data object is not on the server (a stub left by an older run or
// written by another program), restores nothing; every file of the request gets one
// Restore_Err_Message (the service retries it and at last gives each file its "#ERROR" line),
// the error flag is 2 and nothing is handed on. A missing data object is told once per file
// (ZUQ5009E, with its name, backup and server). Result 0; -1 only for an internal error.
#pragma once

#include <set>
#include <string>

#include "engine/handlers/request-handler.h"

class RestoreMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;

  private:
    // The files whose missing data object has been told (file name and backup id).
    std::set<std::u16string> toldMissing_;
};
