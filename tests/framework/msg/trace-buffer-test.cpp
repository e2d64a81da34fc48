/*
 * Checks the text that trace calls gather in one buffer: the bracket form of a reset, an error and
 * a plain step, and the size limit.
 */
#include "framework/msg/trace-buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceBuffer, WritesTheThreeLineForms) {
    okr_resetTrace("start %d", 1);
    okr_errorTrace("bad %s", std::string("thing"));
    okr_trace("step %d of %d", 2, 3);
    EXPECT_EQ(okr_getTraceBuffer(), "\n\t[[start 1]]\n\t<bad thing>\n\t[step 2 of 3]");
}

// The reset takes 7 characters and a chunk 104, so 19 chunks reach 1983 and the 20th is cut at
// 2048.
TEST(TraceBuffer, StopsAt2048CharactersUntilTheNextReset) {
    okr_resetTrace("r");
    std::string chunk(100, 'x');
    for (int i = 0; i < 40; ++i) okr_trace("%s", chunk);
    std::string full = okr_getTraceBuffer();
    EXPECT_EQ(full.size(), 2048u);
    EXPECT_EQ(full.substr(0, 8), "\n\t[[r]]\n");
    okr_errorTrace("dropped");
    EXPECT_EQ(okr_getTraceBuffer(), full);
    okr_resetTrace("%s", std::string(3000, 'y'));
    EXPECT_EQ(okr_getTraceBuffer().size(), 2048u);
    okr_resetTrace("again");
    EXPECT_EQ(okr_getTraceBuffer(), "\n\t[[again]]");
}

}  // namespace
