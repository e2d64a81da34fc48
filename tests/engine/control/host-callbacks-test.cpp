// The caller functions against recording host tables.
#include "engine/control/host-callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/msg/file-part.h"
#include "framework/task/object-description.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/engine/control/recording-host.h"

namespace ctrltest {
namespace {

using HostCallbacks = ControlTest;

// The run kind changes which table entries are reachable: in these tests the wide output entry 7
// and the entries 9 and 10 are called with kind 5, and passed over with kind 6.
constexpr int32_t kBackint = 5;
constexpr int32_t kLibrary = 6;

// One table layout with the calls expected from each of the two functions. Both are given the same
// text, so a difference between `output` and `list` comes from the choice of entry alone.
struct OutputCase {
    const char* name;
    std::vector<int32_t> types;  // the table's entries, in order
    int32_t kind;
    std::vector<HostCall> output;  // what callHostOutput(u"A\u0141") reaches
    std::vector<HostCall> list;    // what callHostListOutput(u"A\u0141") reaches
};

TEST_F(HostCallbacks, OutputAndListingFollowTheLookupRules) {
    const std::u16string text = u"A\u0141";
    // BACKINT output goes to entry 7 in wide form wherever it stands, and falls back to the first
    // entry in multibyte form: {3, 7} reaches 7, {3} reaches 3. Listings take the first entry even
    // when a 7 follows, so {3, 7} lists through 3. A second 7 adds no second call, and a library
    // run ignores 7 for both.
    const OutputCase cases[] = {
        {"{1, 7}", {1, 7}, kBackint, {{1, 7, "", text}}, {{0, 1, kvz::toMultibyte(text), u""}}},
        {"{3, 7}", {3, 7}, kBackint, {{1, 7, "", text}}, {{0, 3, kvz::toMultibyte(text), u""}}},
        {"{3}", {3}, kBackint, {{0, 3, kvz::toMultibyte(text), u""}}, {{0, 3, kvz::toMultibyte(text), u""}}},
        {"two 7s", {1, 7, 7}, kBackint, {{1, 7, "", text}}, {{0, 1, kvz::toMultibyte(text), u""}}},
        {"library {3}",
         {3},
         kLibrary,
         {{0, 3, kvz::toMultibyte(text), u""}},
         {{0, 3, kvz::toMultibyte(text), u""}}},
        {"library {1, 7}",
         {1, 7},
         kLibrary,
         {{0, 1, kvz::toMultibyte(text), u""}},
         {{0, 1, kvz::toMultibyte(text), u""}}},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host(c.types);
        callHostOutput(host.table(), c.kind, text);
        EXPECT_EQ(host.calls(), c.output);
        // The recorder accumulates calls, so it is emptied here to let the listing be compared on
        // its own.
        host.clear();
        callHostListOutput(host.table(), c.kind, text);
        EXPECT_EQ(host.calls(), c.list);
    }
}

TEST_F(HostCallbacks, OutputAndListingInTheMultibyteForm) {
    RecordingHost host({3});
    // U+00E9 is expected as the single byte E9, while U+0141 becomes the two bytes C5 81, so one
    // string covers both widths.
    callHostOutput(host.table(), kBackint, u"\u00e9\u0141");
    callHostListOutput(host.table(), kBackint, u"\u00e9\u0141");
    ASSERT_EQ(host.calls().size(), 2u);
    EXPECT_EQ(host.calls()[0].narrow, "\xE9\xC5\x81");  // the system's multibyte form
    EXPECT_EQ(host.calls()[1].narrow, "\xE9\xC5\x81");  // listing lines name files: the same form
}

TEST_F(HostCallbacks, EmptyAndMissingTablesReceiveNothing) {
    callHostOutput(nullptr, kBackint, u"x");
    callHostListOutput(nullptr, kLibrary, u"x");
    // A type of 0 ends a table, so this one is present but has no entry to find. The output
    // functions return nothing to check: coming back without a call through the null pointer is
    // the test. The two file functions must give 0.
    const ZOLT_HostCallback onlyEnd[] = {{0, nullptr}};
    callHostOutput(onlyEnd, kBackint, u"x");
    EXPECT_EQ(callHostFileDone(onlyEnd, kBackint, nullptr, 0), 0);
    EXPECT_EQ(callHostSetFileOnline(nullptr, kBackint, nullptr, 0), 0);
}

TEST_F(HostCallbacks, ReplyIsReturnedWhole) {
    // The reply entry comes second, so the lookup has to go past the 7 to reach it.
    RecordingHost host({7, 5});
    const std::string reply(200, 'r');
    host.setReply(reply);
    EXPECT_EQ(callHostGetReply(host.table()), reply);
    // The short reply follows the 200-character one on purpose: characters left over from the
    // first would show up behind "cont".
    host.setReply("cont");
    EXPECT_EQ(callHostGetReply(host.table()), "cont");
    EXPECT_EQ(host.calls().back().type, 5);
}

TEST_F(HostCallbacks, PasswordReachesTheCallerAsLowBytes) {
    RecordingHost host({6});
    // U+0141 is cut to its low byte 41, which is 'A', hence "pAss". This differs from the output
    // functions, which turn the same character into two bytes.
    host.setPassword(u"p\u0141ss");
    EXPECT_EQ(callHostGetPassword(host.table()), "pAss");
}

TEST_F(HostCallbacks, WithoutReplyOrPasswordEntryZUQ2002EAndNothing) {
    RecordingHost host({3});
    EXPECT_EQ(callHostGetReply(host.table()), std::nullopt);
    EXPECT_EQ(callHostGetPassword(host.table()), std::nullopt);
    EXPECT_TRUE(host.calls().empty());
    // Each of the two failed lookups logs one message. The assertion stops the test here if none
    // came, before the text is read.
    ASSERT_EQ(log_.count("ZUQ2002E"), 2u);
    EXPECT_EQ(log_.textOf("ZUQ2002E"),
              "ZUQ2002E: No valid callback function of type GET_C_MESSAGE supplied.\n");
    for (const LoggedLine& l : log_.lines())
        if (l.type == 2) {
            EXPECT_EQ(l.number, 173);
        }
}

TEST_F(HostCallbacks, OnlineAndDoneOnlyInABackintRun) {
    RecordingHost host({9, 10});
    // The two results differ, 4 and 7, so an answer taken from the wrong entry would be noticed.
    host.setResult(9, 4);
    host.setResult(10, 7);
    ZOLT_FilePart parts[2];
    EXPECT_EQ(callHostSetFileOnline(host.table(), kBackint, parts, 2), 4);
    EXPECT_EQ(callHostSetFileOnline(host.table(), kLibrary, parts, 2), 0);
    OKR_Object_Description od({0, 1}, u"MC", u"save", u"/f", u"d", {0, 0}, {});
    OKR_Object_Description* list[1] = {&od};
    EXPECT_EQ(callHostFileDone(host.table(), kBackint, list, 1), 7);
    EXPECT_EQ(callHostFileDone(host.table(), kLibrary, list, 1), 0);
    const std::vector<HostCall> calls = host.calls();
    // Four calls were made above but two arrived: the library ones returned 0 without reaching the
    // host.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].count, 2);
    EXPECT_EQ(calls[1].objects, std::vector<std::u16string>{u"/f|d"});

    // A table lacking 9 and 10 also gives 0, and the entry 3 it does have is not used as a
    // substitute.
    RecordingHost without({3});
    EXPECT_EQ(callHostSetFileOnline(without.table(), kBackint, parts, 2), 0);
    EXPECT_EQ(callHostFileDone(without.table(), kBackint, list, 1), 0);
    EXPECT_TRUE(without.calls().empty());
}

TEST_F(HostCallbacks, FileFailedHandsOverOneDescriptionWithOnlyTheName) {
    RecordingHost host({10});
    host.setResult(10, 3);
    // The host's own result, 3, comes back to the caller. The recorder writes an object as name,
    // bar, second part, so "/data/gone|" shows that the second part is empty.
    EXPECT_EQ(callHostFileFailed(host.table(), kBackint, u"/data/gone"), 3);
    const std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 1);
    EXPECT_EQ(calls[0].objects, std::vector<std::u16string>{u"/data/gone|"});
    EXPECT_EQ(calls[0].size, 0);
}

}  // namespace
}  // namespace ctrltest
