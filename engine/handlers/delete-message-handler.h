// DeleteMessage (109): queries the request's objects and deletes them. A delete run deletes every
// stub found, then every multiplexed data object; a backup run deletes the versions numbered from
// 1 up to the request's highest (the number behind a description's last blank), never one
// without a number. Only objects found on the request's server are deleted, and a failed query
// deletes nothing. Both lists are emptied; the reply is Delete_OK with index 0. Result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class DeleteMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};

namespace kvz::handlers {
// Whether a backup run's version delete takes the object of this description.
bool versionToDelete(std::u16string_view description, int32_t highest);
}  // namespace kvz::handlers
