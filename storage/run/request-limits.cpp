#include "storage/run/request-limits.h"

#include "framework/log/message-format.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/run/archive-queries.h"

std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint) {
    const std::u16string& name = part.getFilename();
    const std::string stub =
        kvz::narrow(backint && !name.empty() ? std::u16string(kDevicePrefix) + name : name);
    if (stub.size() > VLQ_MAX_LL_LENGTH)
        return "its stored name is " + std::to_string(stub.size()) + " characters long, beyond the " +
               std::to_string(VLQ_MAX_LL_LENGTH) + " a name of the storage API carries.";
    return std::nullopt;
}

void entryRefused(const ZOLT_FilePart& part, const std::string& reason, const RunContext& run) {
    const std::string name = kvz::narrow(part.getFilename());
    if (run.host_output) run.host_output(kvz::widen("#ERROR " + name + "\n"));
    okr_log_msgid(zuq::ZUQ5010E, nullptr, 0, name, reason);
    if (run.fail_run)
        run.fail_run();
    else if (run.set_error)
        run.set_error(2);
}
