// BackupMessage (103): one object set to store. A backint run gets one object description per
// file of the request, each file in the run's file list, and the set and the storage session go
// to a free session; a library run gets a set with one slot per multiplexed stream (only the
// first, the entry's stream, counted) in bkp_list, and only the storage session goes out. The
// file-space update starts once per server and node of the run.
//
// Result: 0 in a backint run, the set's bkp_list position in a library run; -1 (after ZUQ9001E
// and an empty ErrorMessage) for a server name that cannot name an option file. A description
// shorter than 16 characters throws std::out_of_range before anything is made.
#pragma once

#include "engine/handlers/request-handler.h"
#include "framework/msg/request-messages.h"

namespace kvz::handlers {
// The object set of a backint request: one description per file part (object numbers from the
// controller's running number, which it advances), the sum of the sizes as its size.
ObjSetDescr* backintObjectSet(ZOLT_Control& control, const BackupMessage& message);
}  // namespace kvz::handlers

class BackupMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};
