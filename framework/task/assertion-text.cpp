/*
 * Logs the failed check before throwing its detail, so the entry is written before the stack
 * unwinds to a catcher.
 */
#include "framework/task/assertion-text.h"

#include "framework/log/message-format.h"

void okr_fail_check(OKR_Log_Context* context, int32_t originator, const char* file, int line,
                    std::string_view operation, std::string_view detail) {
    okr_log_internal_error(context, originator, file, line, operation, detail);
    throw OKR_AssertionText(std::string(detail));
}
