/*
 * Passes a message from the service to the run's log context, or drops it when its number calls
 * for more verbosity than the run has.
 */
#include "engine/handlers/log-message-handler.h"

#include "framework/log/log-message.h"
#include "framework/log/message-table.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"

namespace {
const OKR_HandlerRegistrar<LogMessageHandler> registrar("LogMessageHandler");
}  // namespace

int32_t LogMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (!control()) return -1;
    LogMessage message;
    block.decodeMessage(message);
    const int32_t number = message.getMsgId();
    const int32_t verbosity = okr_msg_verbosity(number);
    OKR_Log_Context* context = LOG_context_;
    // A message of level 50 passes at verbosity 50 or 70 and is dropped at 30.
    if (verbosity <= context->verbosity())
        context->transport(std::make_unique<ZOLT_LOG_Message>(2, verbosity, number, 0, 0, message.getText()));
    return 0;
}
