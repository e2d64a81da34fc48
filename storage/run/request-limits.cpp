#include "storage/run/request-limits.h"

#include "framework/log/message-format.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/run/archive-queries.h"

std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint) {
    const std::u16string& name = part.getFilename();
    const size_t prefix = backint && !name.empty() ? std::char_traits<char16_t>::length(kDevicePrefix) : 0;
    const size_t length = kvz::narrow(name).size();
    if (prefix + length > VLQ_MAX_LL_LENGTH)
        return "its name is " + std::to_string(length) + " characters long, beyond the " +
               std::to_string(VLQ_MAX_LL_LENGTH - prefix) + " a stored name of the storage API carries.";
    return std::nullopt;
}

void entryRefused(const ZOLT_FilePart& part, const std::string& reason, const RunContext& run) {
    const std::string name = kvz::narrow(part.getFilename());
    if (run.host_output) run.host_output(kvz::widen("#ERROR " + name + "\n"));
    okr_log_msgid(zuq::ZUQ5010E, nullptr, 0, name, reason);
    const bool inquiry = run.function == kFunctionInquire || run.function == kFunctionInquireDetail;
    if (inquiry && run.fail_exit)
        run.fail_exit();
    else
        run.failRun();
}
