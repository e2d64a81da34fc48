/*
 * Maps request type numbers to functions that build the matching handlers. The table is handed out
 * as a span or passed to zolt_installRequestHandlers, so that a controller can make its own set of
 * handlers from it.
 */
#include "engine/handlers/install-handlers.h"

#include "engine/handlers/backup-message-handler.h"
#include "engine/handlers/config-message-handler.h"
#include "engine/handlers/delete-message-handler.h"
#include "engine/handlers/errorp-message-handler.h"
#include "engine/handlers/inquire-message-handler.h"
#include "engine/handlers/log-message-handler.h"
#include "engine/handlers/password-message-handler.h"
#include "engine/handlers/restore-end-message-handler.h"
#include "engine/handlers/restore-message-handler.h"
#include "engine/handlers/stop-message-handler.h"

namespace {

// Each instantiation has the same signature, which lets handlers of different classes share one
// table column. The handler keeps the bare control pointer, so the controller must outlive it.
template <class H>
std::unique_ptr<OKR_MessageHandler> make(int32_t type, ZOLT_Control& control) {
    return std::make_unique<H>(type, &control);
}

// The number selects the handler, for example 109 for DeleteMessage.
const ZOLT_RequestHandlerRow kRows[] = {
    {109, "DeleteMessageHandler", nullptr, make<DeleteMessageHandler>},
    {105, "RestoreMessageHandler", nullptr, make<RestoreMessageHandler>},
    {120, "RestoreEndMessageHandler", nullptr, make<RestoreEndMessageHandler>},
    {111, "StopMessageHandler", nullptr, make<StopMessageHandler>},
    {101, "ConfigMessageHandler", nullptr, make<ConfigMessageHandler>},
    {103, "BackupMessageHandler", nullptr, make<BackupMessageHandler>},
    {107, "InquireMessageHandler", nullptr, make<InquireMessageHandler>},
    {113, "ErrorPMessageHandler", nullptr, make<ErrorPMessageHandler>},
    {117, "LogMessageHandler", nullptr, make<LogMessageHandler>},
    {119, "PasswordMessageHandler", nullptr, make<PasswordMessageHandler>},
};

}  // namespace

namespace kvz::handlers {

// The span points into the static table, so it stays valid after the call.
std::span<const ZOLT_RequestHandlerRow> requestHandlerRows() {
    return kRows;
}

void installRequestHandlers() {
    zolt_installRequestHandlers(kRows);
}

}  // namespace kvz::handlers
