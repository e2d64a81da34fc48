// The library's ten request handlers as rows for the run controller.
#pragma once

#include <span>

#include "engine/control/request-handler-table.h"

namespace kvz::handlers {

// The rows in the controller's registration order, each making its handler for the controller.
std::span<const ZOLT_RequestHandlerRow> requestHandlerRows();

// Installs the rows as the controller's table (zolt_installRequestHandlers). The program or
// library top level calls it once, before it builds the first controller.
void installRequestHandlers();

}  // namespace kvz::handlers
