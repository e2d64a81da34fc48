/*
 * Turns the names of a request's entries into stored names, measures them in bytes of the stored
 * form and reports an entry that cannot go on. Both the check and the stub's name go through
 * stubName, so what is measured is what gets stored. The refusal functions only return a reason or
 * none; entryRefused and entryLost act on the run, writing the host's line first and marking the
 * failure last.
 */
#include "storage/run/request-limits.h"

#include "framework/log/message-format.h"
#include "framework/text/list-names.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/run/archive-queries.h"

namespace {

std::u16string_view stubPrefix(StubCaller caller) {
    return caller == StubCaller::Backint ? kDevicePrefix : u"\\";
}

// A stored name of `stored` bytes, `prefix` of them in front of the name.
std::optional<std::string> lengthRefusal(size_t stored, size_t prefix) {
    // The prefix counts towards the limit but not in the text: with the one-byte prefix of a
    // library caller, a name of exactly VLQ_MAX_LL_LENGTH bytes is stored one byte longer and
    // refused, and the text names the limit less 1.
    if (stored > VLQ_MAX_LL_LENGTH)
        return "its name is " + std::to_string(stored - prefix) + " bytes long, beyond the " +
               std::to_string(VLQ_MAX_LL_LENGTH - prefix) + " a stored name of the storage API carries.";
    return std::nullopt;
}

}  // namespace

std::u16string stubName(std::u16string_view name, StubCaller caller) {
    std::u16string stored(stubPrefix(caller));
    stored += name;
    return stored;
}

std::optional<std::string> storedNameRefusal(const std::u16string& name, StubCaller caller) {
    return lengthRefusal(kvz::toMultibyte(stubName(name, caller)).size(),
                         kvz::toMultibyte(stubPrefix(caller)).size());
}

std::optional<std::string> savedNameRefusal(const std::u16string& name, StubCaller caller) {
    // The list rule is asked first, so a name that breaks both rules gets its reason.
    if (std::optional<std::string> refusal = kvz::listNameRefusal(kvz::toMultibyte(name))) return refusal;
    return storedNameRefusal(name, caller);
}

std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint) {
    const std::u16string& name = part.getFilename();
    if (name.empty()) return std::nullopt;  // every stub of the id
    // A library run's name already has its prefix; adding it again here would refuse names that
    // fit.
    return backint ? storedNameRefusal(name, StubCaller::Backint)
                   : lengthRefusal(kvz::toMultibyte(name).size(), 0);
}

namespace {

void failRunOf(const RunContext& run) {
    const bool inquiry = run.function == kFunctionInquire || run.function == kFunctionInquireDetail;
    // An inquiry without a fail_exit callback falls back to failRun, so the failure is still
    // recorded.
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
