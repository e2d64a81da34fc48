/*
 * Brings an error that the service reports into the run: the text goes to the host's output first,
 * then the controller's error flag is raised, and the service gets nothing back.
 */
#include "engine/handlers/errorp-message-handler.h"

#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"

namespace {
const OKR_HandlerRegistrar<ErrorPMessageHandler> registrar("ErrorPMessageHandler");
}  // namespace

int32_t ErrorPMessageHandler::handleMessage(OKR_MessageBlock& block) {
    const char* where = "ErrorPMessageHandler::handleMessage()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    if (!control()) return -1;
    ErrorPMessage message;
    block.decodeMessage(message);
    kvz::handlers::requestTrace(where, "ErrorPMessage", message);
    kvz::handlers::callHostOutput(*control(), message.getText());
    // Only code 1 stays a warning; 0, 2 or a negative code gives 2.
    control()->setError(message.getCode() == 1 ? 1 : 2);
    return 0;
}
