/*
 * Checks the text and the level rules of the function trace lines, the trace and warning macros,
 * and the timestamp that leads each line. The trace tests write to a RecordingContext, whose
 * verbosity decides what is recorded, and collect the result with take(), which also empties it. A
 * trace object writes one line when it is made and one when its scope ends, so scopes and
 * verbosity changes are placed with care. The timestamp test runs on a replaced clock.
 */
#include "framework/log/function-trace.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "framework/log/timestamp.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "tests/framework/log/recording-context.h"
#include "tests/support/fast-clock.h"

namespace {

using namespace std::chrono_literals;

// "HH:MM:SS.mmm"
bool isTimestamp(std::string_view t) {
    // The length comes first, so the loop stays inside the text and covers all of it. In want, '0'
    // stands for any digit; only the form is checked, not the range of hours or minutes.
    if (t.size() != 12) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char want = i == 2 || i == 5 ? ':' : i == 8 ? '.' : '0';
        if (want == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
    }
    return true;
}

// Returning ends the scope of the trace, so one call can give both the BEGIN and the END line.
void traced(OKR_Log_Context* context) {
    OKR_FUNCTION_TRACE(context, "traced(int)");
}

TEST(FunctionTrace, BeginAndEndLinesFromLevel80) {
    struct Case {
        int verbosity;
        std::size_t lines;
    } const cases[] = {{79, 0}, {80, 2}, {100, 2}};
    for (const auto& c : cases) {
        RecordingContext context(c.verbosity);
        traced(&context);
        const auto lines = context.take();
        ASSERT_EQ(lines.size(), c.lines) << c.verbosity;
        if (c.lines == 0) continue;
        // What follows the 12 characters of the timestamp: for thread id 42 it is " (42): ".
        const std::string head = " (" + std::to_string(okr_thread_id()) + "): ";
        const std::string begin = kvz::narrow(lines[0]->getText());
        const std::string end = kvz::narrow(lines[1]->getText());
        for (const std::string& text : {begin, end}) {
            EXPECT_TRUE(isTimestamp(text.substr(0, 12))) << text;
            EXPECT_EQ(text.substr(12, head.size()), head) << text;
            EXPECT_NE(text.find("function-trace-test.cpp:"), std::string::npos) << text;
        }
        EXPECT_TRUE(begin.ends_with(": traced(int): { BEGIN ...")) << begin;
        EXPECT_TRUE(end.ends_with(": traced(int):   END; }")) << end;
        for (const auto& line : lines) {
            EXPECT_EQ(line->getType(), 1);
            EXPECT_EQ(line->getPriority(), 0);
        }
    }
}

// Each line is decided by the verbosity at the moment it is due, not by the one at the start of
// the scope.
TEST(FunctionTrace, BeginAndEndAreDecidedSeparately) {
    RecordingContext context(80);
    {
        OKR_FUNCTION_TRACE(&context, "f()");
        context.setVerbosity(79);
    }
    auto lines = context.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0]->getText().find(u"{ BEGIN ..."), std::u16string::npos);

    context.setVerbosity(80);
    {
        OKR_FunctionTrace trace(__FILE__, __LINE__, &context, "g()");
        context.setVerbosity(79);
        // Drops the BEGIN line, so that just the END line is left to count once the verbosity is
        // back at 80.
        context.take();
        context.setVerbosity(80);
    }
    lines = context.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0]->getText().find(u"g():   END; }"), std::u16string::npos);

    // The macro at a higher level makes nothing below it.
    context.setVerbosity(99);
    { OKR_FUNCTION_TRACE_AT(100, &context, "h()"); }
    EXPECT_TRUE(context.take().empty());
}

// At LOG__DEBUG the debug, verbose and warning lines are recorded and the LOG__TRACE line is not,
// which leaves three. The text may be narrow or UTF-16.
TEST(FunctionTrace, TraceAndWarningLines) {
    RecordingContext context(LOG__DEBUG);
    OKR_TRACE_LINE(LOG__DEBUG, &context, "f()", "value 7");
    OKR_TRACE_LINE(LOG__VERBOSE, &context, "f()", u"wide \u20AC");
    OKR_TRACE_LINE(LOG__TRACE, &context, "f()", "not made");
    OKR_TRACE_WARNING(&context, "f()", "careful");
    auto lines = context.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0]->getText().ends_with(u": f(): value 7"));
    EXPECT_TRUE(lines[1]->getText().ends_with(u": f(): wide \u20AC"));
    EXPECT_TRUE(lines[2]->getText().ends_with(u": f(): \t *** Warning ***: careful"));

    context.setVerbosity(34);
    OKR_TRACE_WARNING(&context, "f()", "quiet");
    EXPECT_TRUE(context.take().empty());
}

TEST(FunctionTrace, ThreadsAreToldApart) {
    RecordingContext context(LOG__TRACE);
    std::thread other([&] { traced(&context); });
    other.join();
    traced(&context);
    const auto lines = context.take();
    ASSERT_EQ(lines.size(), 4u);
    // The id starts at 14, after 12 timestamp characters, a space and the opening bracket, and
    // runs up to the closing bracket.
    const auto idOf = [](const std::u16string& t) { return t.substr(14, t.find(u')') - 14); };
    EXPECT_EQ(idOf(lines[0]->getText()), idOf(lines[1]->getText()));
    EXPECT_NE(idOf(lines[0]->getText()), idOf(lines[2]->getText()));
    EXPECT_EQ(kvz::narrow(idOf(lines[2]->getText())), std::to_string(okr_thread_id()));
}

TEST(Timestamp, LocalTimeAndMillisecondCounter) {
    kvz::FastClock fast;
    kvz::ScopedClock scope(fast);
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 1;
    local.tm_hour = 10;
    local.tm_min = 5;
    local.tm_sec = 7;
    // Lets mktime work out whether daylight saving time applies, so the local hour stays 10 in any
    // time zone.
    local.tm_isdst = -1;
    fast.setWall(std::chrono::system_clock::from_time_t(std::mktime(&local)));

    const std::string first = okr_timestamp().get();
    ASSERT_TRUE(isTimestamp(first)) << first;
    ASSERT_EQ(first.substr(0, 9), "10:05:07.");
    fast.advance(250ms);
    // Puts the wall clock back to the same second, so that only the monotonic counter differs
    // between the two stamps.
    fast.setWall(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    const std::string second = okr_timestamp().get();
    // The fraction follows the monotonic counter, not the wall-clock second.
    EXPECT_EQ(second.substr(0, 9), "10:05:07.");
    // The fraction wraps within a second: a first value of 900 must be followed by 150, with the
    // seconds unchanged.
    EXPECT_EQ(std::stoi(second.substr(9)), (std::stoi(first.substr(9)) + 250) % 1000);
}

}  // namespace
