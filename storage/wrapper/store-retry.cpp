/*
 * Traces every refusal that retried catches, the final one too, so the try number can reach
 * kStoreTries.
 */
#include "storage/wrapper/store-retry.h"

#include "framework/log/function-trace.h"

namespace OKR_Vorn::detail {

void trace_retry(const char* unit, int attempt, const Exception& e) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, unit,
                   std::string("refused (try ") + std::to_string(attempt) + "): " + e.what());
}

}  // namespace OKR_Vorn::detail
