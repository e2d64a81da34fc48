/*
 * Checks which number, kind and text each OKR_Exception constructor leaves behind, that a thrown
 * one is caught as a ZOLT_LOG_Message, and that copies of a ZUQException refer to one message.
 */
#include "framework/task/okr-exception.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/task/zuq-exception.h"

namespace {

TEST(OkrException, Constructors) {
    struct Case {
        const char* name;
        OKR_Exception e;
        int32_t number;
        int32_t kind;
        std::u16string text;
    };
    // Text without a number gives -1 for number and kind, while no arguments at all give 0. The
    // narrow byte E9 is widened to U+00E9.
    const Case cases[] = {
        {"code and narrow text", OKR_Exception(17, "disk \xE9 full"), 17, 0, u"disk \u00E9 full"},
        {"code and wide text", OKR_Exception(4, u"wide \u20AC"), 4, 0, u"wide \u20AC"},
        {"two codes", OKR_Exception(5, 9, u"both"), 5, 9, u"both"},
        {"nothing", OKR_Exception(), 0, 0, u""},
        {"text only", OKR_Exception(u"just text"), -1, -1, u"just text"},
        {"originator", OKR_Exception(u"failed", u"VORN_Send_Task"), -1, -1,
         u"failed (originated by VORN_Send_Task)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.e.getMessageNumber(), c.number);
        EXPECT_EQ(c.e.getKind(), c.kind);
        EXPECT_EQ(c.e.getText(), c.text);
        EXPECT_EQ(c.e.getType(), 0);
        EXPECT_EQ(c.e.getPriority(), 0);
        // A named originator goes into the text; this numeric field stays 0.
        EXPECT_EQ(c.e.getOriginator(), 0);
    }
}

TEST(OkrException, CaughtAsALogMessage) {
    try {
        throw OKR_Exception(2001, u"no session");
    } catch (const ZOLT_LOG_Message& m) {
        EXPECT_EQ(m.getMessageNumber(), 2001);
        EXPECT_EQ(m.getText(), u"no session");
    }
}

TEST(ZuqException, CopiesCarryTheSameMessage) {
    ZOLT_LOG_Message message(2, 50, 208, 0, 3, u"ZUQ5000E: failed");
    ZUQException a(&message);
    ZUQException b = a;
    // Addresses are compared: the copy points to the same message object, which is a local
    // declared before both exceptions and so outlives them.
    EXPECT_EQ(b.message(), &message);
}

}  // namespace
