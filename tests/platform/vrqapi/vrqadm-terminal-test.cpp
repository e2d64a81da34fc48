// vrqadm asking for a node's password on a terminal of its own: the password is taken without
// echo, and a signal at the prompt leaves the terminal's mode as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>

#include "tests/support/store.h"
#include "tests/support/terminal-child.h"

namespace {

using kvztest::TerminalChild;

TEST(VrqadmTerminal, PromptTakesThePasswordAndASignalRestoresTheMode) {
    kvztest::Store store;
    const std::vector<std::string> addNode = {kvztest::Store::vrqadm(), "add-node", "--store",
                                              store.storeDir(), "--node"};
    {
        std::vector<std::string> argv = addNode;
        argv.push_back("TYPED");
        TerminalChild tool(argv, {}, TerminalChild::Mode::Terminal);
        ASSERT_TRUE(tool.waitFor("Password: ")) << tool.output();
        ASSERT_TRUE(tool.waitForNoEcho());
        tool.type("Se-cret1\r");
        ASSERT_TRUE(tool.waitFor("Password again: ")) << tool.output();
        ASSERT_TRUE(tool.waitForNoEcho());
        tool.type("Se-cret1\r");
        EXPECT_EQ(tool.wait(), 0) << tool.output();
        EXPECT_EQ(tool.output().find("Se-cret1"), std::string::npos) << tool.output();
    }
    for (const auto& [key, signal] : {std::pair{"\x03", SIGINT}, {"\x1c", SIGQUIT}}) {
        SCOPED_TRACE(signal);
        std::vector<std::string> argv = addNode;
        argv.push_back("NODE" + std::to_string(signal));
        TerminalChild tool(argv, {}, TerminalChild::Mode::Terminal);
        const tcflag_t before = tool.initialModes();  // read before the tool started
        ASSERT_TRUE(tool.waitFor("Password: ")) << tool.output();
        ASSERT_TRUE(tool.waitForNoEcho());
        tool.type("Se-c");
        ASSERT_TRUE(tool.waitFor("****")) << tool.output();
        tool.type(key);
        EXPECT_EQ(tool.wait(), 128 + signal) << tool.output();
        EXPECT_EQ(tool.localModes(), before);
    }
}

}  // namespace
