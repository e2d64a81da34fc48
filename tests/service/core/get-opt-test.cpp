/*
 * Runs a getopt-style scanner over small argument vectors and checks the options it reports, the
 * operands left over and the order in which it leaves the words. scan() resets the shared
 * getOptState, calls GetOpt until it returns -1 and reads getOptState after each call, turning
 * each step into one string. The tests then compare those strings with expected rows.
 */
#include "service/core/get-opt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using kestel::GetOpt;
using kestel::getOptState;

namespace {

struct Scan {
    std::vector<std::string> results;  // "p=4000", "v", "?:-x", "1=word"
    std::vector<std::string> positional;
    std::vector<std::string> words;  // the vector after the scan
};

// args comes by value so that argv can point at writable buffers that live until the return; the
// closing nullptr is kept out of argc.
Scan scan(std::vector<std::string> args, const char* optstring) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    kestel::resetGetOpt();
    Scan s;
    const int argc = static_cast<int>(args.size());
    // The bound keeps a scanner that never returns -1 from looping for ever.
    for (int i = 0; i < 50; ++i) {
        int c = GetOpt(argc, argv.data(), optstring);
        if (c == -1) break;
        std::string r;
        if (c == '?') {
            r = "?:" + getOptState.offending;
        } else if (c == 1) {
            r = std::string("1=") + getOptState.arg;
        } else {
            r = std::string(1, static_cast<char>(c));
            // arg is null for an option without an argument, so -v gives "v" and -p 4000 gives
            // "p=4000".
            if (getOptState.arg) r += std::string("=") + getOptState.arg;
        }
        s.results.push_back(r);
    }
    for (int i = getOptState.index; i < argc; ++i) s.positional.push_back(argv[i]);
    for (int i = 0; i < argc; ++i) s.words.push_back(argv[i]);
    return s;
}

using V = std::vector<std::string>;

}  // namespace

TEST(GetOpt, PermutingScan) {
    struct Case {
        V args;
        const char* optstring;
        V results;
        V positional;
    };
    const std::vector<Case> cases = {
        {{"k", "-p", "4000", "-v", "host", "port"}, "p:vh?", {"p=4000", "v"}, {"host", "port"}},
        {{"k", "-p4000"}, "p:vh?", {"p=4000"}, {}},
        {{"k", "host", "-v", "port", "-p", "1"}, "p:vh?", {"v", "p=1"}, {"host", "port"}},
        {{"k", "-vh"}, "p:vh?", {"v", "h"}, {}},
        {{"k", "-x", "a"}, "p:vh?", {"?:-x"}, {"a"}},
        {{"k", "-:"}, "p:vh?", {"?:-:"}, {}},
        {{"k", "-\x01"}, "p:vh?", {"?:01"}, {}},
        {{"k", "-p"}, "p:vh?", {"?:-p"}, {}},
        {{"k", "a", "--", "-v"}, "p:vh?", {}, {"a", "-v"}},
        {{"k", "-v", "--", "-p", "x"}, "p:vh?", {"v"}, {"-p", "x"}},
        {{"k", "-", "-v"}, "p:vh?", {"v"}, {"-"}},
        {{"k", "-ofile", "-o", "x"}, "o::", {"o=file", "o"}, {"x"}},
        {{"k"}, "p:vh?", {}, {}},
    };
    // With this variable set the scan would stop at the first operand, and a row such as host -v
    // port would report nothing.
    ASSERT_EQ(std::getenv("_POSIX_OPTION_ORDER"), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
        Scan s = scan(c.args, c.optstring);
        EXPECT_EQ(s.results, c.results);
        EXPECT_EQ(s.positional, c.positional);
    }
}

TEST(GetOpt, PermutationKeepsOptionArgumentsWithTheirOptions) {
    Scan s = scan({"k", "a", "-p", "1", "b", "-v", "c"}, "p:v");
    EXPECT_EQ(s.words, (V{"k", "-p", "1", "-v", "a", "b", "c"}));
    EXPECT_EQ(s.positional, (V{"a", "b", "c"}));
}

TEST(GetOpt, OtherOrders) {
    // A leading '-' in optstring keeps the words in place and hands each operand out as code 1.
    Scan inOrder = scan({"k", "a", "-v", "b"}, "-v");
    EXPECT_EQ(inOrder.results, (V{"1=a", "v", "1=b"}));

    ::setenv("_POSIX_OPTION_ORDER", "1", 1);
    Scan required = scan({"k", "-v", "a", "-p", "1"}, "p:v");
    ::unsetenv("_POSIX_OPTION_ORDER");
    EXPECT_EQ(required.results, (V{"v"}));
    EXPECT_EQ(required.positional, (V{"a", "-p", "1"}));
}
