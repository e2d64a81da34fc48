#include "engine/control/request-handler-table.h"

namespace {

// The library's request handlers fill the create functions as they are built.
constexpr ZOLT_RequestHandlerRow kRows[] = {
    {109, "DeleteMessageHandler", nullptr},     {105, "RestoreMessageHandler", nullptr},
    {120, "RestoreEndMessageHandler", nullptr}, {111, "StopMessageHandler", nullptr},
    {101, "ConfigMessageHandler", nullptr},     {103, "BackupMessageHandler", nullptr},
    {107, "InquireMessageHandler", nullptr},    {113, "ErrorPMessageHandler", nullptr},
    {117, "LogMessageHandler", nullptr},        {119, "PasswordMessageHandler", nullptr},
};

}  // namespace

std::span<const ZOLT_RequestHandlerRow> zolt_requestHandlerTable() {
    return kRows;
}
