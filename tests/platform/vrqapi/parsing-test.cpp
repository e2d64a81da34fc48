// Name patterns, option strings, option files and fault rules.
#include <gtest/gtest.h>

#include "platform/vrqapi/fault-rules.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

// One row of the table below: whether patternMatch must accept the whole of text, not just a part
// of it, for pattern.
struct PatternCase {
    const char* pattern;
    const char* text;
    bool match;
};

// A star stands for any run of bytes, also an empty one, and a question mark for exactly one byte,
// so "a?c" takes "abc" but not "ac".
TEST(Pattern, MatchesStarAndQuestionMarkWithoutEscape) {
    // The two "*a*b*c" rows check that the pieces must come in order: "xxaxxbxxc" fits, while in
    // "xxaxxcxxb" no c follows the b.
    const PatternCase cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "x", false},
        {"SAP___2412*", "SAP___2412151030 #1.COPY 001", true},
        {"SAP___2412*", "SAP___2411151030", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"\\KEY_?", "\\KEY_3", true},  // backslash is an ordinary byte
        {"\\\\.\\*", "\\\\.\\pipe", true},
        {"\\*", "\\x", true},
        {"\\*", "*x", false},
        {"[ab]", "[ab]", true},  // no character classes
        {"[ab]", "a", false},
        {"*.dbf", "/oracle/sys.dbf", true},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        {"abc", "ABC", false},  // case counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(vrq::patternMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    // Backslash and underscore do not make a pattern a wildcard pattern, so a name holding them
    // still counts as literal.
    EXPECT_TRUE(vrq::patternIsLiteral("\\KEY_1"));
    EXPECT_FALSE(vrq::patternIsLiteral("a*"));
}

// The keyword's case does not matter and servername may be shortened, but not below "-se". Options
// that name no server leave the server empty, and a null string acts like an empty one.
TEST(Options, KnownOptionsAndServerPrefixes) {
    struct Case {
        const char* options;
        const char* server;
        int16_t rc;
    };
    const Case cases[] = {
        {nullptr, "", 0},
        {"", "", 0},
        {"-se=SRV1", "SRV1", 0},
        {"-servername=SRV2 -compressalways=yes", "SRV2", 0},
        {"-SERVERNAME=SRV3 -TRACEFILE=backint.vorn_trace", "SRV3", 0},
        {" -COMPRESSALWAYS=YES", "", 0},
        {"-s=SRV1", "", VLQ_RC_INVALID_OPTION},  // too short to name servername
        {"-nodename=X", "", VLQ_RC_INVALID_OPTION},
        {"-se", "", VLQ_RC_INVALID_OPTION},
        {"se=SRV", "", VLQ_RC_INVALID_OPTION},
    };
    // Each row checks both outcomes: a row with a code fails if parsing returns, since its rc is
    // not 0, and a row with rc 0 fails if parsing throws, unless the error itself carries 0.
    for (const auto& c : cases) {
        try {
            vrq::Options o = vrq::parseOptions(c.options);
            EXPECT_EQ(c.rc, 0) << (c.options ? c.options : "(null)");
            EXPECT_EQ(o.server, c.server);
        } catch (const vrq::Error& e) {
            EXPECT_EQ(e.rc, c.rc) << c.options;
        }
    }
}

TEST(OptionFile, StanzasCommentsAndErrors) {
    vrqtest::TempDir tmp;
    std::string good = tmp.path() + "/good.opt";
    // The text mixes keyword case, a CRLF line end, indentation and a value with a space in it;
    // "/a/b c" must come back whole and without the carriage return.
    vrqtest::writeFile(good,
                       "* comment\n# another\n\nSERVERNAME  SRV1\r\n   STOREDIR /a/b c\nservername srv2\n"
                       "  storedir /x\n");
    auto st = vrq::readOptionFile(good);
    // This has to stop the test on a wrong count, because the elements are indexed next.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].server, "SRV1");
    EXPECT_EQ(st[0].storeDir, "/a/b c");
    // The lookup ignores case, so "Srv2" finds the stanza written as "srv2"; an empty name picks
    // the first stanza.
    EXPECT_EQ(vrq::pickStanza(st, "Srv2").storeDir, "/x");
    EXPECT_EQ(vrq::pickStanza(st, "").server, "SRV1");
    try {
        vrq::pickStanza(st, "SRV9");
        FAIL();
    } catch (const vrq::Error& e) {
        EXPECT_EQ(e.rc, VLQ_RC_SERVER_NOT_IN_OPTFILE);
    }

    struct Case {
        const char* text;
        int16_t rc;
    };
    // One mistake per text: a setting before any SERVERNAME, a keyword that is not known, and a
    // keyword without its value.
    const Case bad[] = {
        {"STOREDIR /x\n", VLQ_RC_INVALID_OPTION},  // outside a stanza
        {"SERVERNAME A\nNODENAME B\n", VLQ_RC_INVALID_OPTION},
        {"SERVERNAME\n", VLQ_RC_INVALID_OPTION},
    };
    for (const auto& c : bad) {
        std::string p = tmp.path() + "/bad.opt";
        vrqtest::writeFile(p, c.text);
        try {
            vrq::readOptionFile(p);
            FAIL() << c.text;
        } catch (const vrq::Error& e) {
            EXPECT_EQ(e.rc, c.rc) << c.text;
        }
    }
    // A file that does not exist has its own code, distinct from the one for bad contents.
    try {
        vrq::readOptionFile(tmp.path() + "/missing.opt");
        FAIL();
    } catch (const vrq::Error& e) {
        EXPECT_EQ(e.rc, VLQ_RC_OPTFILE_NOT_FOUND);
    }
}

// Names that differ only in case are the same server, so "srv1" collides with "SRV1" even though
// its folder differs.
TEST(OptionFile, AddStanzaRefusesADuplicateServer) {
    vrqtest::TempDir tmp;
    std::string p = tmp.path() + "/x.opt";
    vrq::addStanza(p, {"SRV1", "/s1"});
    vrq::addStanza(p, {"SRV2", "/s2"});
    EXPECT_THROW(vrq::addStanza(p, {"srv1", "/other"}), vrq::Error);
    // Reading the file again shows that the refused call added nothing and that stanzas keep the
    // order they were added in.
    auto st = vrq::readOptionFile(p);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1].storeDir, "/s2");
}

// A rule is call:occurrence:code with optional settings after it, and semicolons separate rules.
// An occurrence is one number, a range, a number with a plus for "from here on", or a star.
TEST(FaultRules, ParsesTheRuleSyntax) {
    auto rules = vrq::parseFaultRules(
        "vlqSendData:3:157;vlqSendData:1:0:accept=100;vlqInit:1-2:-50;"
        "vlqEndTxn:1:2302:reason=2901;vlqGetData:*:2900;vlqSendObj:2+:kill;"
        "vlqEndTxn:1:kill:at=files");
    ASSERT_EQ(rules.size(), 7u);
    // A single occurrence gives a range of one, so "3" becomes first 3 and last 3, while the star
    // of rule 4 leaves the end open at UINT64_MAX.
    EXPECT_EQ(rules[0].call, "vlqSendData");
    EXPECT_EQ(rules[0].first, 3u);
    EXPECT_EQ(rules[0].last, 3u);
    EXPECT_EQ(rules[0].code, 157);
    EXPECT_EQ(rules[1].accept.value(), 100u);
    EXPECT_EQ(rules[2].first, 1u);
    EXPECT_EQ(rules[2].last, 2u);
    EXPECT_EQ(rules[2].code, -50);
    EXPECT_EQ(rules[3].reason.value(), 2901);
    EXPECT_EQ(rules[4].last, UINT64_MAX);
    EXPECT_TRUE(rules[5].kill);
    EXPECT_EQ(rules[5].first, 2u);
    EXPECT_EQ(rules[6].at, "files");

    // Refused here are missing fields, occurrence 0 (counting starts at 1), a range running
    // backwards, text where a number belongs, an unknown setting, an empty call name and a
    // negative accept.
    for (const char* bad :
         {"vlqSendData", "vlqSendData:0:157", "vlqSendData:3-1:157", "vlqSendData:x:157", "vlqSendData:1:abc",
          "vlqSendData:1:0:size=3", ":1:0", "vlqSendData:1:0:accept=-1"})
        EXPECT_THROW(vrq::parseFaultRules(bad), std::invalid_argument) << bad;
}

}  // namespace
