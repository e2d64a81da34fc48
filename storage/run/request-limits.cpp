#include "storage/run/request-limits.h"

#include "framework/log/message-format.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/run/archive-queries.h"

std::optional<std::string> storedNameRefusal(const std::u16string& name, bool backint) {
    const size_t prefix = backint && !name.empty() ? kvz::toMultibyte(kDevicePrefix).size() : 0;
    const size_t length = kvz::toMultibyte(name).size();
    if (prefix + length > VLQ_MAX_LL_LENGTH)
        return "its name is " + std::to_string(length) + " bytes long, beyond the " +
               std::to_string(VLQ_MAX_LL_LENGTH - prefix) + " a stored name of the storage API carries.";
    return std::nullopt;
}

std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint) {
    return storedNameRefusal(part.getFilename(), backint);
}

namespace {

void failRunOf(const RunContext& run) {
    const bool inquiry = run.function == kFunctionInquire || run.function == kFunctionInquireDetail;
    if (inquiry && run.fail_exit)
        run.fail_exit();
    else
        run.failRun();
}

}  // namespace

void entryRefused(const ZOLT_FilePart& part, const std::string& reason, const RunContext& run) {
    if (run.host_output) run.host_output(u"#ERROR " + part.getFilename() + u"\n");
    okr_log_msgid(zuq::ZUQ5010E, nullptr, 0, kvz::toMultibyte(part.getFilename()), reason);
    failRunOf(run);
}

void entryLost(const ZOLT_FilePart& part, const RunContext& run) {
    if (run.host_output) run.host_output(u"#ERROR " + part.getFilename() + u"\n");
    failRunOf(run);
}
