// The search pattern: what the tool's patterns match, which patterns are refused before they
// are compiled, and names whose matching would take too long.
#include "service/handlers/config-tool-pattern.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace {

using kestel::SearchPatternError;
using kestel::ToolPattern;

std::string repeated(const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

TEST(ToolPattern, TheRegularSyntaxKeepsWorking) {
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {R"(.*\.sap$)", "init.sap", true},
        {R"(.*\.sap$)", "init.SAP", false},
        {"a*", "bab", false},  // the leftmost match is empty
        {"a*", "abc", true},
        {"a*?", "aaa", false},
        {"(ab|cd)+x", "zcdabx", true},
        {"[(]x", "(x", true},
        {"[^.]+\\.opt", ".opt", false},
        {"(a)\\1", "aa", true},  // back references
        {"(?=i)init", "init.utl", true},
        {"x{3}$", "axxx", true},
        {"\\d{2,}", "a1b", false},
        {"(?:(?:a?){20}){20}", "aa", true},  // repetitions within the bound
        {repeated("(", 32) + "a" + repeated(")", 32), "a", true},
        {"^" + std::string(ToolPattern::kMaxLength - 1, 'a'), std::string(255, 'a'), false},
        {"\\u0041\\x42", "AB", true},  // ECMAScript's escapes
        {"(a)?\\1b", "b", true},       // a group that took no part matches empty
        {"a$", "a\n", false},          // "$" is the end of the name only
        {"a.b", "a\rb", false},
        {"[^x]", "\n", true},
    };
    for (const Case& c : cases) {
        const ToolPattern pattern(c.pattern);
        EXPECT_EQ(pattern.matches(c.name), c.matches) << c.pattern.substr(0, 40) << " on " << c.name;
    }
}

TEST(ToolPattern, PatternsPastABoundAreRefusedBeforeCompiling) {
    const std::vector<std::string> refused = {
        "",
        "*x",
        "+x",
        "?x",
        "(",
        std::string(ToolPattern::kMaxLength + 1, 'a'),
        repeated("(", 33) + "a" + repeated(")", 33),
        repeated("(", 100000) + "a" + repeated(")", 100000),  // would overflow the compiler's stack
        repeated("(?:", 100000) + "a" + repeated(")", 100000),
        "(?:(?:(?:(?:){30}){30}){30})",  // tens of thousands of copies
        "a{99999}",
        "(?:a{45}){45}",
        "x[" + repeated("(", 100) + "]" + repeated("(", 40),  // a class ends at its first ']'
    };
    for (const std::string& text : refused)
        EXPECT_THROW(ToolPattern{text}, SearchPatternError) << text.substr(0, 40);
}

TEST(ToolPattern, MatchingThatTakesTooLongRefusesThePattern) {
    struct Case {
        std::string pattern;
        std::string name;
    };
    // The name holds the "b", so the matcher cannot tell at once that it will not match.
    const std::string name = std::string(60, 'a') + "cb";
    for (const Case& c : {Case{"^(a|aa)*b", name}, Case{"(a*)*b", name}, Case{"(?:a|a){0,255}b", name}}) {
        const ToolPattern pattern(c.pattern);
        EXPECT_THROW(pattern.matches(c.name), SearchPatternError) << c.pattern;
        // A short name stays within the steps.
        EXPECT_FALSE(pattern.matches("aaaa")) << c.pattern;
    }
}

// Names whose matching the earlier matcher did by recursing once per character and state, so a
// long name overflowed the thread's stack: each is now matched or refused, on a small stack too.
TEST(ToolPattern, LongNamesAreMatchedOrRefusedWithoutDeepRecursion) {
    struct Case {
        std::string pattern;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"(" + repeated("(x?)", 250) + "a)*", std::string(64, 'a')},
        {repeated("(x?)", 150), std::string(100, 'a')},
        {"(" + repeated("(a?)", 60) + ")*b", std::string(255, 'a')},
        {"(?:a|b)*c", std::string(255, 'a') + "c"},
        {"(a|b)*$", std::string(255, 'b')},
    };
    for (const Case& c : cases) {
        int outcome = -1;  // 0 no match, 1 match, 2 refused
        // 256 KiB: far less than a job thread's stack.
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
        struct Run {
            const Case* c;
            int* outcome;
        } run{&c, &outcome};
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attr,
                      [](void* arg) -> void* {
                          auto* r = static_cast<Run*>(arg);
                          try {
                              const ToolPattern pattern(r->c->pattern);
                              *r->outcome = pattern.matches(r->c->name) ? 1 : 0;
                          } catch (const SearchPatternError&) {
                              *r->outcome = 2;
                          }
                          return nullptr;
                      },
                      &run),
                  0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_NE(outcome, -1) << c.pattern.substr(0, 40);
    }
    EXPECT_TRUE(ToolPattern("(?:a|b)*c").matches(std::string(255, 'a') + "c"));
}

}  // namespace
