// StopMessage (111): keeps the job's exit code, reports a restore's not-found files when its
// inquiry found nothing, ends the file-space update of a backup, prints the queue statistics
// (report level above 10, no error, at least one sample) and tells every session that the stop has
// come. No reply; result 0.
#pragma once

#include "engine/handlers/request-handler.h"

class StopMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};

namespace kvz::handlers {
// Message 196: a file name the caller gets as a not-found result line; logged without a verbosity
// test.
void reportNotFound(const std::u16string& filename);
}  // namespace kvz::handlers
