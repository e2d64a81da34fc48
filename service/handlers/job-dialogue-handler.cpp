/*
 * Falls back to the handler's LOG_context_ while there is no Para or its log is unset.
 */
#include "service/handlers/job-dialogue-handler.h"

#include "service/core/para.h"

namespace kestel {

OKR_Log_Context* JobDialogueHandler::jobLog() const {
    if (para_ != nullptr && para_->log) return para_->log.get();
    return LOG_context_;
}

}  // namespace kestel
