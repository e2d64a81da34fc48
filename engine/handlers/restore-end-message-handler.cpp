/*
 * Decodes the service's end-of-restore request and hands its text to endIdleSession, which does
 * the work on the handler's controller; without a controller the request is refused with -1 before
 * it is decoded.
 */
#include "engine/handlers/restore-end-message-handler.h"

#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"

namespace {
const OKR_HandlerRegistrar<RestoreEndMessageHandler> registrar("RestoreEndMessageHandler");
}  // namespace

int32_t RestoreEndMessageHandler::handleMessage(OKR_MessageBlock& block) {
    OKR_FUNCTION_TRACE(LOG_context_, "RestoreEndMessageHandler::handleMessage");
    if (!control()) return -1;
    RestoreEndMessage message;
    block.decodeMessage(message);
    kvz::handlers::endIdleSession(*control(), message.getText());
    return 0;
}
