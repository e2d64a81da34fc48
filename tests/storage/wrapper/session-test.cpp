// Sign-on, session information, return-code texts, trace output and activity-log
// events against the embedded server in a temporary store.
#include "storage/wrapper/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "framework/text/wide.h"
#include "storage/wrapper/api-version.h"
#include "storage/wrapper/vorn-log.h"
#include "tests/support/log-capture.h"
#include "tests/support/temp-store.h"

namespace {

using kvztest::LogCapture;
using kvztest::TempStore;

using OKR_Vorn::Exception;
using OKR_Vorn::Session;
using OKR_Vorn::String_NULL;

// Sessions are opened on a temporary store and checked through their getters, the captured log and
// the store's activity log. Where a message's wording is not the point, the expected text comes
// from this helper, which asks the same look-up with handle 0, so no session is needed. The number
// given to LogCapture is the highest level it collects, and it must exist before the calls it
// observes. Tests that inject faults run their calls in a child process and report back through
// its exit status, with details on stderr.
std::string text_of(int16_t rc) {
    return Session::MsgText(0, rc).get();
}

// The lambda takes unsigned char because std::toupper is undefined for the negative values a plain
// char can hold.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class SessionTest : public ::testing::Test {
  protected:
    TempStore store_;
};

// Nothing is called between the constructor and the getters, so the sign-on itself must have
// fetched the node data and the transaction limit. The file space is still empty, since only
// set_filespace gives it a name.
TEST_F(SessionTest, SignOnReadsTheSessionInformation) {
    Session s(store_.description());
    EXPECT_NE(s.handle(), 0u);
    EXPECT_EQ(s.server(), store_.server());
    EXPECT_EQ(s.filespace(), "");
    EXPECT_STREQ(s.node_id(), "NODE1");
    EXPECT_STREQ(s.node_type(), "KVZ ORQ WIN32");
    EXPECT_EQ(s.max_objects_per_txn(), TempStore::kMaxObjectsPerTxn);
    EXPECT_STRNE(s.default_mc_name(), "");
}

TEST_F(SessionTest, SevenTextConstructorSignsOnToo) {
    const auto sd = store_.description();
    // The order here is node, owner, password, while the store's description() takes node,
    // password, server, owner. Both are rows of texts, so a swap would compile and show up only as
    // a refused sign-on.
    Session s(sd.node(), sd.owner(), sd.password(), sd.app_type(), sd.config_file(), sd.options(),
              sd.server());
    EXPECT_NE(s.handle(), 0u);
    EXPECT_EQ(s.server(), sd.server());
}

TEST_F(SessionTest, PasswordIsMaskedInTheSignOnTrace) {
    LogCapture log(80);
    { Session s(store_.description()); }
    const std::string all = log.all();
    // This check gives the password check below its value: an empty log would not contain the
    // password either.
    EXPECT_NE(all.find("Values before vlqInit() call:"), std::string::npos) << all;
    EXPECT_NE(all.find("********"), std::string::npos);
    // The whole captured log is searched, not just the sign-on block, so a leak in any other
    // message up to level 80 fails too.
    EXPECT_EQ(all.find(TempStore::kPassword), std::string::npos) << all;
    EXPECT_EQ(log.count("*** Session successfully initialized ***"), 1);
}

TEST_F(SessionTest, NoSignOnTraceBelowItsLevel) {
    // At 59 not one line may appear, while the test above sees the trace at 80. The two tests
    // together place the threshold between these levels without fixing it exactly.
    LogCapture log(59);
    { Session s(store_.description()); }
    EXPECT_EQ(log.lines().size(), 0u) << log.all();
}

TEST_F(SessionTest, SignOnFailuresCarryTheCodeAndItsText) {
    // Codes other than 409 and 610 are tried four times; the text is the code's own.
    const struct {
        const char* name;
        std::u16string node, password;
        int16_t rc;
    } cases[] = {
        {"wrong password", u"NODE1", u"wrong", VLQ_RC_AUTH_FAILURE},
        {"unknown node", u"NOBODY", TempStore::kPassword16, VLQ_RC_UNKNOWN_NODE},
        {"expired password", u"OLDNODE", TempStore::kPassword16, VLQ_RC_PASSWORD_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Session s(store_.description(c.node, c.password));
            ADD_FAILURE() << "signed on";
        } catch (const Exception& e) {
            EXPECT_EQ(e.rc(), c.rc);
            // The text must be equal, not merely contained: a failed sign-on adds no " (rc=...)"
            // ending, unlike an exception built from a handle and a code.
            EXPECT_EQ(e.what(), text_of(c.rc));
            // Handle 0 stands for no session, as the constructor never completed.
            EXPECT_EQ(e.handle(), 0u);
        }
    }
}

TEST_F(SessionTest, ServerMissingFromTheOptionFileIs409) {
    try {
        // The third argument is the server name; node and password are valid, so only the missing
        // server can cause the failure.
        Session s(store_.description(u"NODE1", TempStore::kPassword16, u"ELSEWHERE"));
        ADD_FAILURE() << "signed on";
    } catch (const Exception& e) {
        EXPECT_EQ(e.rc(), VLQ_RC_SERVER_NOT_IN_OPTFILE);
        // For 409 the wrapper gives its own fixed explanation, so a literal is compared here and
        // not text_of.
        EXPECT_STREQ(e.what(), "Server not found in configuration file.");
    }
}

// An absent node (the placeholder) signs on as the host; an empty one is a name the
// server does not know.
TEST_F(SessionTest, AbsentNodeDiffersFromEmptyNode) {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the text if the
    // host name is cut off.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The host must be known as a node before the sign-on below, or the absent name would be
    // refused just like the empty one.
    store_.add_node(host, TempStore::kPassword);

    Session s(store_.description(String_NULL(), TempStore::kPassword16));
    // Both sides are put in capitals so that a difference in case between the host name and the
    // node name does not matter.
    EXPECT_EQ(upper(s.node_id()), upper(host));

    EXPECT_THROW(Session(store_.description(u"", TempStore::kPassword16)), Exception);
}

TEST_F(SessionTest, AbsentAndEmptyOwnerBothSignOn) {
    // The owner is the fourth argument. An absent one reads back as an empty text and not as a
    // null pointer, which EXPECT_STREQ would tell apart.
    Session absent(store_.description(u"NODE1", TempStore::kPassword16, store_.server(), String_NULL()));
    EXPECT_STREQ(absent.owner(), "");
    Session given(store_.description(u"NODE1", TempStore::kPassword16, store_.server(), u"dbadmin"));
    EXPECT_STREQ(given.owner(), "dbadmin");
}

TEST(MsgTextTest, TextsOfCodes) {
    const std::string ok = text_of(VLQ_RC_OK);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(ok.rfind("QPT", 0), 0u) << ok;
    // The third argument is a reason code. It replaces the main code's text only when the main
    // code is VLQ_RC_CHECK_REASON_CODE and the reason is not 0; with any other main code, as in
    // the last check, it is ignored.
    EXPECT_EQ(Session::MsgText(0, VLQ_RC_CHECK_REASON_CODE, 0).get(), text_of(VLQ_RC_CHECK_REASON_CODE));
    EXPECT_EQ(Session::MsgText(0, VLQ_RC_CHECK_REASON_CODE, VLQ_RC_SEND_REFUSED).get(),
              text_of(VLQ_RC_SEND_REFUSED));
    EXPECT_EQ(Session::MsgText(0, VLQ_RC_AUTH_FAILURE, VLQ_RC_SEND_REFUSED).get(),
              text_of(VLQ_RC_AUTH_FAILURE));
}

// A code without a text (a server's abort reason, say) is named by its number and is no internal
// error: the caller reports it as the storage failure it is.
TEST(MsgTextTest, UnknownCodeGivesItsNumberAndNoInternalError) {
    for (const int16_t code : {int16_t{11}, int16_t{12345}}) {
        LogCapture log(50);
        const std::string text = text_of(code);
        EXPECT_NE(text.find(std::to_string(code)), std::string::npos) << text;
        EXPECT_LE(text.size(), 1024u);
        EXPECT_EQ(log.count("9001E"), 0) << log.all();
        EXPECT_EQ(log.count("Internal error"), 0) << log.all();
    }
}

// A text look-up that fails (the message texts unusable, the handle or the code refused, anything
// else) is the store's condition: the code's number stands for the text, and no internal error is
// logged. Each case in a fresh process: the fault rules count that process's calls.
TEST(MsgTextTest, AFailingLookUpGivesTheNumberAndNoInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* faults : {"vlqRCMsg:1:610", "vlqRCMsg:1:2014", "vlqRCMsg:1:2021", "vlqRCMsg:1:-50"}) {
        SCOPED_TRACE(faults);
        setenv("VRQ_FAULTS", faults, 1);
        // The rule names call 1, so the look-up in the child must be its first. An earlier MsgText
        // call there would use up the fault, and the test would then see an ordinary text.
        EXPECT_EXIT(
            {
                LogCapture log(50);
                const std::string text = text_of(VLQ_RC_STORE_ERROR);
                const bool ok = text.find("2900") != std::string::npos && log.count_number(301) == 0 &&
                                log.count("Internal error") == 0;
                if (!ok) fprintf(stderr, "text=[%s]\n%s", text.c_str(), log.all().c_str());
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

TEST(ExceptionTest, FromHandleAndCode) {
    // No session has handle 7 here; the exception just keeps the number. This constructor looks up
    // the text itself and appends the code, giving the " (rc=2062)." ending.
    const Exception e(7, VLQ_RC_FS_ALREADY_REGED);
    EXPECT_EQ(e.what(), text_of(VLQ_RC_FS_ALREADY_REGED) + " (rc=2062).");
    EXPECT_EQ(e.rc(), VLQ_RC_FS_ALREADY_REGED);
    EXPECT_EQ(e.handle(), 7u);
}

TEST_F(SessionTest, ApiOutTracesOnlyFrom70) {
    // The session opens before any capture, so its sign-on trace cannot disturb the line counts
    // below.
    Session s(store_.description());
    {
        // The block ends this capture before the next begins, so the same call is measured once at
        // 69 and once at 70.
        LogCapture log(69);
        s.ApiOut(VLQ_RC_FS_ALREADY_REGED);
        EXPECT_EQ(log.lines().size(), 0u);
    }
    LogCapture log(70);
    s.ApiOut(VLQ_RC_FS_ALREADY_REGED);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string expected = "Session[handle=" + std::to_string(s.handle()) + "]::MsgText(2062): \"" +
                                 text_of(VLQ_RC_FS_ALREADY_REGED) + "\".";
    EXPECT_NE(log.all().find(expected), std::string::npos) << log.all();
}

TEST_F(SessionTest, ActivityLogEvents) {
    Session s(store_.description());
    EXPECT_EQ(s.logEvent(OKR_CStringPtr("plain event"), VLQ_LOG_SERVER), 0);
    // In the longer form the fourth argument is the message level, which decides the recorded
    // severity, and the fifth is the message ID.
    EXPECT_EQ(s.logEvent("ZUQ2000I: extended event", VLQ_LOG_SERVER, 50, 20, "ZUQ"), 0);
    // "ZUQ1234" has seven characters, the longest ID accepted; the eight of "ZUQ12345" below break
    // the rule that the length stays under 8.
    EXPECT_EQ(s.logEvent("seven", VLQ_LOG_SERVER, 50, 50, "ZUQ1234"), 0);
    const std::string activity = store_.activity_log();
    EXPECT_NE(activity.find("plain event"), std::string::npos) << activity;
    EXPECT_NE(activity.find("ZUQ2000I: extended event"), std::string::npos) << activity;

    LogCapture log(50);
    try {
        s.logEvent("eight", VLQ_LOG_SERVER, 50, 50, "ZUQ12345");
        ADD_FAILURE() << "accepted";
    } catch (const OKR_AssertionText& e) {
        EXPECT_STREQ(e.c_str(), "(appMsgID.length() < 8) not satisfied.");
    }
    // The cast gives the null a character-pointer type for OKR_CStringPtr. A null text is refused
    // by an assertion, just like the long ID.
    EXPECT_THROW(s.logEvent(OKR_CStringPtr(static_cast<const char*>(nullptr)), VLQ_LOG_SERVER),
                 OKR_AssertionText);
    // Capturing began after the accepted events, so the two are one message 301 for each refused
    // call.
    EXPECT_EQ(log.count_number(301), 2);
}

// The framework level of a message decides the severity the activity log records.
TEST_F(SessionTest, ActivityLogSeverityOfLevel) {
    // The levels sit on both sides of each border: 20 gives S, 21 to 25 E, 26 to 35 W, and 36
    // onwards I. Moving a border by one level fails a row.
    const struct {
        int32_t level;
        const char* severity;
    } cases[] = {{20, "S"}, {21, "E"}, {25, "E"}, {26, "W"}, {35, "W"}, {36, "I"}, {50, "I"}};
    Session s(store_.description());
    for (const auto& c : cases)
        ASSERT_EQ(s.logEvent("level " + std::to_string(c.level), VLQ_LOG_SERVER, 50, c.level, "ZUQ"), 0);
    const std::string activity = store_.activity_log();
    for (const auto& c : cases) {
        // The leading tab and closing newline tie severity, ID and text to neighbouring columns of
        // one row, so a severity from another event cannot satisfy the check.
        const std::string row =
            std::string("\t") + c.severity + "\tZUQ\tlevel " + std::to_string(c.level) + "\n";
        EXPECT_NE(activity.find(row), std::string::npos) << c.level << "\n" << activity;
    }
}

TEST(ApiVersionTest, BothForms) {
    // Both records must report 4.2.1, so a change of API version has to update both sets of
    // numbers.
    const vlqApiVersion* v = OKR_Vorn::api_version();
    EXPECT_EQ(v->version, 4);
    EXPECT_EQ(v->release, 2);
    EXPECT_EQ(v->level, 1);
    const vlqApiVersionEx* x = OKR_Vorn::api_version_ex();
    EXPECT_EQ(x->version, 4);
    EXPECT_EQ(x->release, 2);
    EXPECT_EQ(x->level, 1);
    EXPECT_EQ(OKR_Vorn::api_version(), v);  // one process-wide record
}

// Injected sign-on answers: each case runs in a fresh process whose fault rules count
// that process's calls only.
class SignOnFaultTest : public SessionTest {};

TEST_F(SignOnFaultTest, TriesAndSpecialCodes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        // A rule gives the call's name, which calls it hits (one number or a range) and the code
        // they answer; a semicolon joins rules. In "both share the tries", sign-ons 1 and 2 fail,
        // the third succeeds but its session query gets 2900, and the fourth try passes both
        // steps. One more fault would exhaust the four tries, as "the last of four refusals tells"
        // shows.
        const char* faults;
        std::u16string password;
        std::u16string server;
        // The code tells how many tries were made: with a wrong password, a fault on call 4
        // replaces the refusal, while one on call 5 is never reached and the refusal stands.
        int16_t rc;        // 0: the session opens
        const char* what;  // expected explanation, nullptr: the code's text
    } cases[] = {
        {"three failures, then success", "vlqInit:1-3:-50", TempStore::kPassword16, u"SRV1", 0, nullptr},
        {"fourth code's text", "vlqInit:4:-50", u"wrong", u"SRV1", VLQ_RC_TCPIP_FAILURE, nullptr},
        {"no fifth try", "vlqInit:5:-50", u"wrong", u"SRV1", VLQ_RC_AUTH_FAILURE, nullptr},
        {"409 is not retried", "vlqInit:2:-50", TempStore::kPassword16, u"ELSEWHERE",
         VLQ_RC_SERVER_NOT_IN_OPTFILE, "Server not found in configuration file."},
        {"610 hint, not retried", "vlqInit:1:610", TempStore::kPassword16, u"SRV1", VLQ_RC_NLS_CANT_OPEN_TXT,
         " Cannot open VORN API message text file. \n  Maybe VLQI_DIR is not set correctly? \n"
         "  Current value of VLQI_DIR is: /opt/vrq/msgs"},
        // The session query is part of the sign-on's step: a refusal of it costs one of the four tries.
        {"session query refused once", "vlqQuerySessInfo:1:-50", TempStore::kPassword16, u"SRV1", 0, nullptr},
        {"both share the tries", "vlqInit:1-2:-50;vlqQuerySessInfo:1:2900", TempStore::kPassword16, u"SRV1",
         0, nullptr},
        {"four refused session queries", "vlqQuerySessInfo:1-4:2900", TempStore::kPassword16, u"SRV1",
         VLQ_RC_STORE_ERROR, "vlqQuerySessInfo failed."},
        {"the last of four refusals tells", "vlqInit:1-2:-50;vlqQuerySessInfo:1-2:2900",
         TempStore::kPassword16, u"SRV1", VLQ_RC_STORE_ERROR, "vlqQuerySessInfo failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sd = store_.description(u"NODE1", c.password, c.server);
        setenv("VRQ_FAULTS", c.faults, 1);
        // The 610 explanation quotes this variable, so it needs a known value; it is set for every
        // case, though only that one reads it back.
        setenv("VLQI_DIR", "/opt/vrq/msgs", 1);
        EXPECT_EXIT(
            {
                LogCapture log(50);
                int16_t rc = 0;
                std::string what;
                try {
                    Session s(sd);
                } catch (const Exception& e) {
                    // If the session opens, rc stays 0 and the text empty, which is what the
                    // success cases compare with.
                    rc = e.rc();
                    what = e.what();
                }
                const std::string expected = c.what ? c.what : (rc ? text_of(rc) : "");
                bool ok = rc == c.rc && what == expected;
                // Only the 610 hint is logged as an internal error.
                ok = ok && log.count_number(301) == (c.rc == VLQ_RC_NLS_CANT_OPEN_TXT ? 1 : 0);
                if (!ok) fprintf(stderr, "rc=%d what=[%s]\nlog:\n%s", rc, what.c_str(), log.all().c_str());
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        // Both variables are removed after each case, so neither reaches the next case or a later
        // test.
        unsetenv("VRQ_FAULTS");
        unsetenv("VLQI_DIR");
    }
}

}  // namespace
