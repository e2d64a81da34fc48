/*
 * Keeps one current table of handler rows, a span that starts on the built-in rows and is replaced
 * whole by an install. Readers get a copy of the span, so a later install does not change what
 * they hold.
 */
#include "engine/control/request-handler-table.h"

namespace {

constexpr ZOLT_RequestHandlerRow kRows[] = {
    {109, "DeleteMessageHandler", nullptr},     {105, "RestoreMessageHandler", nullptr},
    {120, "RestoreEndMessageHandler", nullptr}, {111, "StopMessageHandler", nullptr},
    {101, "ConfigMessageHandler", nullptr},     {103, "BackupMessageHandler", nullptr},
    {107, "InquireMessageHandler", nullptr},    {113, "ErrorPMessageHandler", nullptr},
    {117, "LogMessageHandler", nullptr},        {119, "PasswordMessageHandler", nullptr},
};

std::span<const ZOLT_RequestHandlerRow>& installedRows() {
    // Set up on the first call, so another file's static initialiser can already use it.
    static std::span<const ZOLT_RequestHandlerRow> rows{kRows};
    return rows;
}

}  // namespace

std::span<const ZOLT_RequestHandlerRow> zolt_requestHandlerTable() {
    return installedRows();
}

void zolt_installRequestHandlers(std::span<const ZOLT_RequestHandlerRow> rows) {
    installedRows() = rows;
}
