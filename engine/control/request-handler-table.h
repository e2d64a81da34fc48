// The library's request handlers as the run controller registers them: one row per request type,
// in registration order. A row without a create function has no handler yet and is skipped, so a
// request of its type is answered by the dispatcher's "no handler" result.
//
// The handlers live in a layer above the controller: the program or library top level installs
// their rows once, before the first controller is built (zolt_installRequestHandlers); until then
// the table holds the ten rows without create functions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "framework/msg/message-handler.h"

class ZOLT_Control;

struct ZOLT_RequestHandlerRow {
    int32_t type;           // request type number
    const char* className;  // for the registration trace line
    // Makes the handler for `type`; null while the class is not built.
    std::unique_ptr<OKR_MessageHandler> (*create)(int32_t type);
    // Makes the handler for `type` serving this controller; used before `create` when set.
    std::unique_ptr<OKR_MessageHandler> (*createFor)(int32_t type, ZOLT_Control& control) = nullptr;
};

// The ten rows: Delete 109, Restore 105, RestoreEnd 120, Stop 111, Config 101, Backup 103,
// Inquire 107, ErrorP 113, Log 117, Password 119.
std::span<const ZOLT_RequestHandlerRow> zolt_requestHandlerTable();

// Makes `rows` (which must outlive every controller) the table that controllers built from now on
// register. Not synchronised with running controllers: call it before the first one.
void zolt_installRequestHandlers(std::span<const ZOLT_RequestHandlerRow> rows);
