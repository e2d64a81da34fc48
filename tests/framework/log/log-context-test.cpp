/*
 * Exercises the default log context, the global context pointer, the two constructor forms of a
 * message and the owning C string. The console tests share a fixture because the echo flag comes
 * from the environment, which later tests in the process would otherwise inherit. LOG_context_ is
 * process-wide as well, so the test that exchanges it puts the default back before its local
 * context is destroyed.
 */
#include "framework/log/log-context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "framework/log/c-string-ptr.h"
#include "framework/log/log-message.h"
#include "tests/framework/log/recording-context.h"

namespace {

class ConsoleEnv : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("ZOLT_DEBUG_CONSOLE"); }
};

TEST_F(ConsoleEnv, EchoFollowsTheVariableWhateverItsValue) {
    unsetenv("ZOLT_DEBUG_CONSOLE");
    EXPECT_FALSE(OKR_Log_Context(50).console());
    // Presence alone decides: an empty value switches the echo on, and so does "0" below.
    setenv("ZOLT_DEBUG_CONSOLE", "", 1);
    EXPECT_TRUE(OKR_Log_Context(50).console());
    setenv("ZOLT_DEBUG_CONSOLE", "0", 1);
    EXPECT_TRUE(OKR_Log_Context(50).console());
}

// Counts its own destruction, to see that the transport disposes of what it is given.
struct CountedMessage : LOG_Message {
    // The counter belongs to the test and must outlive the message, because the destructor writes
    // through this pointer.
    explicit CountedMessage(int* deaths) : LOG_Message(1, 0, u"line \u20AC"), deaths_(deaths) {}
    ~CountedMessage() override { ++*deaths_; }
    int* deaths_;
};

TEST_F(ConsoleEnv, BaseTransportEchoesOnlyWhenAskedAndAlwaysDisposes) {
    unsetenv("ZOLT_DEBUG_CONSOLE");
    OKR_Log_Context context(50);
    int deaths = 0;
    testing::internal::CaptureStdout();
    context.transport(std::make_unique<CountedMessage>(&deaths));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(deaths, 1);

    context.consoleOn();
    testing::internal::CaptureStdout();
    context.transport(std::make_unique<CountedMessage>(&deaths));
    // U+20AC comes out as its three UTF-8 bytes, and the transport adds the newline that the
    // message text lacks.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line \xE2\x82\xAC\n");
    EXPECT_EQ(deaths, 2);
    context.consoleOff();
    EXPECT_FALSE(context.console());
}

TEST(LogContext, DefaultAndCurrentContext) {
    EXPECT_EQ(global_cerr_LOG_context_(), &OKR_Log_Context::instance());
    EXPECT_EQ(OKR_Log_Context::instance().verbosity(), 50);
    EXPECT_EQ(LOG_context_.get(), &OKR_Log_Context::instance());

    RecordingContext mine(70);
    OKR_Log_Context* previous = LOG_context_.exchange(&mine);
    EXPECT_EQ(previous, &OKR_Log_Context::instance());
    EXPECT_EQ(LOG_context_->verbosity(), 70);
    EXPECT_EQ(&okr_log_context, &LOG_context_);
    EXPECT_EQ(mine.setVerbosity(80), 80);
    EXPECT_EQ(LOG_context_->verbosity(), 80);
    // Assigning null selects the default instance, so get() does not yield null afterwards. It
    // also detaches `mine` before that object goes out of scope.
    LOG_context_ = nullptr;
    EXPECT_EQ(LOG_context_.get(), &OKR_Log_Context::instance());
    EXPECT_EQ(okr_log_origin(), 0);
}

TEST(LogMessage, FieldsOfTheTwoForms) {
    // The short form takes a priority and a text; the type becomes 1, and originator, number and
    // kind read -1.
    const ZOLT_LOG_Message trace(0, u"trace");
    EXPECT_EQ(trace.getType(), 1);
    EXPECT_EQ(trace.getPriority(), 0);
    EXPECT_EQ(trace.getOriginator(), -1);
    EXPECT_EQ(trace.getMessageNumber(), -1);
    EXPECT_EQ(trace.getKind(), -1);

    ZOLT_LOG_Message user(2, 50, 301, 0, 0x01020003, u"ZUQ9001E: x");
    EXPECT_EQ(user.getType(), 2);
    EXPECT_EQ(user.getPriority(), 50);
    EXPECT_EQ(user.getMessageNumber(), 301);
    EXPECT_EQ(user.getKind(), 0);
    EXPECT_EQ(user.getOriginator(), 0x01020003);
    EXPECT_EQ(user.getText(), u"ZUQ9001E: x");
    // Returns the type now in place, 0, and not the former 2.
    EXPECT_EQ(user.clearType(), 0);
    EXPECT_EQ(user.getType(), 0);

    const ZOLT_LOG_Message copy = user;
    EXPECT_EQ(copy.getMessageNumber(), 301);
    EXPECT_EQ(copy.getText(), user.getText());

    std::ostringstream printed;
    printed << LOG_Message(2, 25, u"caf\u00E9");
    // Here U+00E9 is written as the single byte E9, unlike the UTF-8 of the console echo.
    EXPECT_EQ(printed.str(), "Message[type=2, priority=25, text=\"caf\xE9\"]");
}

TEST(CStringPtr, OwnsOneCopy) {
    const char* source = "abc";
    OKR_CStringPtr a(source);
    ASSERT_NE(a.get(), nullptr);
    EXPECT_NE(a.get(), source);
    EXPECT_STREQ(a.get(), "abc");
    EXPECT_EQ(OKR_CStringPtr(static_cast<const char*>(nullptr)).get(), nullptr);
    EXPECT_STREQ(OKR_CStringPtr(std::string("xy")).get(), "xy");
    EXPECT_STREQ(OKR_CStringPtr(std::u16string(u"\u20AC")).get(), "\xE2\x82\xAC");

    OKR_CStringPtr b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_STREQ(b.get(), "abc");
    // After release() the caller owns the buffer and must free it with delete[], as the array form
    // was used to allocate it.
    char* raw = b.release();
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_STREQ(raw, "abc");
    delete[] raw;
    OKR_CStringPtr c("q");
    c.reset();
    EXPECT_EQ(c.get(), nullptr);
}

}  // namespace
