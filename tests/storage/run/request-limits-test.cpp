// What an entry of a request can carry into a query: the stub's name at the storage API's limit,
// for a BACKINT caller (the device prefix in front) and a library caller.
#include "storage/run/request-limits.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/msg/file-part.h"
#include "framework/text/wide.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

ZOLT_FilePart part(size_t length) {
    ZOLT_FilePart p;
    p.setFilename(kvz::widen("/" + std::string(length - 1, 'n')));
    p.setDescription(u"BID0000000000001");
    return p;
}

TEST(RequestLimits, AStubNameBeyondTheStorageApisLowLevelNameIsRefused) {
    struct Case {
        size_t length;
        bool backint;
        bool refused;
    };
    const size_t prefix = 4;  // the device prefix of a BACKINT stub
    const Case cases[] = {
        {VLQ_MAX_LL_LENGTH - prefix, true, false},
        {VLQ_MAX_LL_LENGTH - prefix + 1, true, true},
        {333, true, true},
        {VLQ_MAX_LL_LENGTH, false, false},
        {VLQ_MAX_LL_LENGTH + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.backint ? " backint" : " library"));
        const auto refusal = queryRefusal(part(c.length), c.backint);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->find(std::to_string(c.length) + " characters"), std::string::npos) << *refusal;
        }
    }
    ZOLT_FilePart all;  // no name: every stub of the id
    EXPECT_FALSE(queryRefusal(all, true));
}

// The refused entry: its own "#ERROR" line and the run failed; an inquiry keeps its error flag
// for the listing of its other entries.
TEST(RequestLimits, ARefusedEntryGetsItsErrorLineAndFailsTheRun) {
    for (int32_t function : {kFunctionRestore, kFunctionInquire, kFunctionDelete}) {
        SCOPED_TRACE(function);
        std::u16string out;
        bool failed = false, exitFailed = false;
        RunContext run;
        run.function = function;
        run.host_output = [&](const std::u16string& line) { out += line; };
        run.fail_run = [&] { failed = true; };
        run.fail_exit = [&] { exitFailed = true; };
        const ZOLT_FilePart p = part(300);
        entryRefused(p, "why", run);
        EXPECT_EQ(out, u"#ERROR " + p.getFilename() + u"\n");
        EXPECT_EQ(failed, function != kFunctionInquire);
        EXPECT_EQ(exitFailed, function == kFunctionInquire);
    }
}

}  // namespace
