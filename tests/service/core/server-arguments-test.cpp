/*
 * Checks how the words of the command line become the ports and tools host of a ServiceState, and
 * which exit code and texts they lead to. parse() hands the words to parseArguments(), catches
 * both output streams and turns a ServiceExit into a plain exit code, so a refused command line
 * does not end the test. The state is passed in by the caller, who can then also see what was set
 * before an exit.
 */
#include "service/core/server-arguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using kestel::ServiceExit;
using kestel::ServiceState;

namespace {

struct Outcome {
    int exitCode = 0;  // 0: returned normally
    std::string out, err;
};

// args is taken by value because argv needs writable characters that live through the call. The
// closing null pointer is not counted in the size, as with main().
Outcome parse(std::vector<std::string> args, ServiceState& state) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    Outcome o;
    try {
        kestel::parseArguments(static_cast<int>(args.size()), argv.data(), state, out, err);
    } catch (const ServiceExit& e) {
        o.exitCode = e.code();
    }
    o.out = out.str();
    o.err = err.str();
    return o;
}

}  // namespace

TEST(ServerArguments, PortsHostAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        uint16_t servicePort;
        std::string toolsHost;
        uint16_t toolsPort;
        bool toolsGiven;
        std::string errStart;
    };
    // Host and port come as a pair, and -p may stand between them. A port word may be a service
    // name, so ssh gives 22. "abc" after -p keeps the default port, but 70000 exits with 10.
    const std::vector<Case> cases = {
        {{"kestel"}, 0, kestel::kDefaultServicePort, "", 0, false, ""},
        {{"kestel", "-p", "4000"}, 0, 4000, "", 0, false, ""},
        {{"kestel", "-p", "abc"}, 0, kestel::kDefaultServicePort, "", 0, false, ""},
        {{"kestel", "-p", "4000", "tools.example", "5000"}, 0, 4000, "tools.example", 5000, true, ""},
        {{"kestel", "toolhost", "-p", "4001", "ssh"}, 0, 4001, "toolhost", 22, true, ""},
        {{"kestel", "one"}, 1, 0, "", 0, false, ""},
        {{"kestel", "a", "b", "c"}, 1, 0, "", 0, false, ""},
        {{"kestel", "-x"}, 1, 0, "", 0, false, ""},
        {{"kestel", "-h"}, 1, 0, "", 0, false, ""},
        {{"kestel", "-?"}, 1, 0, "", 0, false, ""},
        {{"kestel", "host", "no-such-tcp-service"}, 10, 0, "host", 0, true, "Problem: "},
        {{"kestel", "host", ""}, 10, 0, "host", 0, true, "Problem: error with socket (port=Tools_Port)"},
        {{"kestel", "host", "70000"}, 10, 0, "host", 0, true, "Problem: "},
        {{"kestel", "-p", "70000"}, 10, 0, "", 0, false, "Problem: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " (" + std::to_string(c.args.size()) + " words)"
                                       : "none");
        ServiceState state;
        Outcome o = parse(c.args, state);
        EXPECT_EQ(o.exitCode, c.exitCode);
        if (c.exitCode == 1) {
            EXPECT_EQ(o.out, "usage: kestel [-v] [-p port] [toolsservername] [toolsserverport]\n");
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(state.servicePort, c.servicePort);
        }
        EXPECT_EQ(state.toolsHost, c.toolsHost);
        EXPECT_EQ(state.toolsPort, c.toolsPort);
        EXPECT_EQ(state.toolsGiven, c.toolsGiven);
        EXPECT_EQ(o.err.substr(0, c.errStart.size()), c.errStart);
        if (!c.errStart.empty()) {
            EXPECT_EQ(o.err.back(), '\n');
        }
    }
}

TEST(ServerArguments, VersionBanner) {
    ServiceState state;
    Outcome o = parse({"kestel", "-v", "-p", "4000"}, state);
    EXPECT_EQ(o.exitCode, 0);
    const std::string start = "KesTEL 3.2.0.6 (Build build_0_151_G) compiled ";
    EXPECT_EQ(o.out.substr(0, start.size()), start);
    // Without three characters the subtraction below would wrap around and substr() would throw.
    // The port check after it shows that -v does not stop the parsing.
    ASSERT_GE(o.out.size(), 3u);
    EXPECT_EQ(o.out.substr(o.out.size() - 3), "\n\n\n");
    EXPECT_EQ(state.servicePort, 4000);
}
