// The counted set-up and clean-up of the storage API for the process.
#include "storage/run/api-setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "framework/log/log-message.h"
#include "framework/text/wide.h"
#include "storage/wrapper/session.h"
#include "tests/support/log-capture.h"
#include "tests/support/temp-store.h"

namespace {

using kvztest::LogCapture;
using kvztest::TempStore;

// Sets or clears the three variables for one scope.
class ScopedEnv {
  public:
    // A null pointer clears its variable, so a case that wants it unset does not pick up a value
    // from the environment the tests run in.
    ScopedEnv(const char* dir, const char* config, const char* log) {
        set("VLQI_DIR", dir);
        set("VLQI_CONFIG", config);
        set("VLQI_LOG", log);
    }
    // Clears the variables and does not put earlier values back.
    ~ScopedEnv() {
        unsetenv("VLQI_DIR");
        unsetenv("VLQI_CONFIG");
        unsetenv("VLQI_LOG");
    }

  private:
    static void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// Each row sets the environment, runs one set-up and reads the record it filled. Kinds 2 and 6
// drop the argument vector, kind 1 passes it on.
TEST(ApiSetupTest, RecordFromTheEnvironmentAndTheCallerKind) {
    char arg0[] = "backint";
    char arg1[] = "-f";
    char* args[] = {arg0, arg1, nullptr};
    // Longer than the 1279 characters the directory field keeps.
    const std::string long_value(1300, 'x');
    const struct {
        const char* name;
        const char *dir, *config, *log;
        int32_t caller_kind;
        char** passed;
        char** expected;
    } cases[] = {
        {"nothing set, library caller", nullptr, nullptr, nullptr, 2, nullptr, nullptr},
        {"library caller's vector never reaches the API", "/opt/vrq", "/etc/vrq/kvz.opt", "/var/log/vrq", 2,
         args, nullptr},
        {"second library kind", "/opt/vrq", nullptr, nullptr, 6, args, nullptr},
        {"command-line caller's vector unchanged", "/opt/vrq", "/etc/vrq/kvz.opt", "/var/log/vrq", 1, args,
         args},
        {"over-long value cut to its field", long_value.c_str(), nullptr, nullptr, 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to stand before the set-up, which reads the variables when it is called.
        ScopedEnv env(c.dir, c.config, c.log);
        LogCapture log(50);
        setUpvlq(c.passed, c.caller_kind);
        const vlqEnvSetUp& r = setUpvlq_record();
        EXPECT_EQ(r.stVersion, 3);
        // Of the 1300 characters the first 1279 stay, followed by the terminating null. An unset
        // variable gives an empty field.
        EXPECT_EQ(std::string(r.dir), c.dir ? std::string(c.dir).substr(0, 1279) : "");
        EXPECT_STREQ(r.configFile, c.config ? c.config : "");
        EXPECT_STREQ(r.errorLog, c.log ? c.log : "");
        // Compares pointers: the record must hold the caller's own vector, not a copy of it.
        EXPECT_EQ(r.argv, c.expected);
        // A set-up that succeeds writes no message, only trace lines.
        EXPECT_EQ(log.lines().size(), 0u) << log.all();
        // Balances the row's set-up, so the next row starts without a user.
        EXPECT_EQ(unSetupvlq(), 0);
    }
}

// A run that ends does not clean the API up under another user; the last one does.
// What the set-up keeps is visible as the default option file of a sign-on that names
// none.
TEST(ApiSetupTest, CountedUsers) {
    TempStore store;
    const auto named = store.description();
    // The store's description with the option file left empty. Such a sign-on works only with the
    // default file that the set-up keeps.
    const OKR_Vorn::Session_Description unnamed(named.node(), named.owner(), named.password(),
                                                named.app_type(), u"", named.options(), named.server());
    // The constructor signs on and throws if it cannot; the session ends again on return.
    auto signs_on = [&] {
        try {
            OKR_Vorn::Session s(unnamed);
            return true;
        } catch (const OKR_Vorn::Exception&) {
            return false;
        }
    };
    LogCapture log(100);
    {
        // The variables are gone before the first sign-on, so the option file can come only from
        // what the set-up kept. The two calls count as two users.
        ScopedEnv env(nullptr, store.option_file().c_str(), nullptr);
        setUpvlq(nullptr, 2);
        setUpvlq(nullptr, 2);
    }
    EXPECT_TRUE(signs_on());
    EXPECT_EQ(unSetupvlq(), 0);
    EXPECT_TRUE(signs_on());     // still set up for the other user
    EXPECT_EQ(unSetupvlq(), 0);  // the clean-up itself
    EXPECT_FALSE(signs_on());    // the set-up values are gone
    EXPECT_EQ(unSetupvlq(), 0);  // no user left: nothing to do
    // Three calls of unSetupvlq, one real clean-up: the first leaves a user and the third finds
    // none.
    EXPECT_EQ(log.count("vlqCleanUp(VLQ_MULTITHREAD): { BEGIN"), 1) << log.all();
    // 301 is the message a failed set-up writes, as the next test shows.
    EXPECT_EQ(log.count_number(301), 0);

    // A later run sets the API up anew.
    {
        // The count is back at zero, so this set-up has to fill in the option file again.
        ScopedEnv env(nullptr, store.option_file().c_str(), nullptr);
        setUpvlq(nullptr, 2);
    }
    EXPECT_TRUE(signs_on());
    EXPECT_EQ(unSetupvlq(), 0);
}

TEST(ApiSetupTest, RefusedSetUp) {
    // In this style the child process runs the test binary afresh up to the death statement, so
    // the set-up is tried in a process that has not used the API before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("VRQ_FAULTS", "vlqSetUp:1:610", 1);
    setenv("VLQI_DIR", "/opt/vrq/msgs", 1);
    // Runs in the child, where a failed expectation would not reach the parent. The outcome is
    // gathered in `ok` and handed over as the exit code.
    auto missing_texts = [] {
        LogCapture log(50);
        bool thrown = false;
        try {
            setUpvlq(nullptr, 2);
        } catch (...) {
            thrown = true;
        }
        const auto lines = log.lines();
        const std::string hint =
            " Cannot open VORN API message text file. \n  Maybe VLQI_DIR is not set correctly? \n"
            "  Current value of VLQI_DIR is: /opt/vrq/msgs";
        // The hint must end the message except for one last character. The size check comes first
        // because the subtraction would wrap around on a shorter text. With this error the set-up
        // does not throw, and its clean-up still returns 0.
        const bool ok =
            !thrown && lines.size() == 1 && lines[0].number == 301 && lines[0].text.size() > hint.size() &&
            lines[0].text.compare(lines[0].text.size() - hint.size() - 1, hint.size(), hint) == 0 &&
            unSetupvlq() == 0;
        if (!ok) fprintf(stderr, "thrown=%d\n%s", thrown, log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(missing_texts(), ::testing::ExitedWithCode(0), "");
    unsetenv("VLQI_DIR");

    // A different error of the same call: this one is thrown to the caller as a log message.
    setenv("VRQ_FAULTS", "vlqSetUp:1:2900", 1);
    auto refused = [] {
        LogCapture log(50);
        // Asked from the API itself, before any set-up, so the checks follow its wording.
        const std::string text = OKR_Vorn::Session::MsgText(0, VLQ_RC_STORE_ERROR).get();
        bool ok = false;
        try {
            setUpvlq(nullptr, 2);
        } catch (const ZOLT_LOG_Message& m) {
            ok = m.getType() == 5 && m.getPriority() == 20 && m.getMessageNumber() == VLQ_RC_STORE_ERROR &&
                 m.getKind() == 0 && m.getOriginator() == 0 && kvz::toMultibyte(m.getText()) == text;
        }
        const auto lines = log.lines();
        // The refusal is logged twice, first as 301 with the API's text somewhere in it, then as
        // 211 with exactly the text below.
        ok = ok && lines.size() == 2 && lines[0].number == 301 &&
             lines[0].text.find(text) != std::string::npos && lines[1].number == 211 &&
             lines[1].text == "ZUQ5003E: Vorquay Error:\n" + text + "\n";
        if (!ok) fprintf(stderr, "%s", log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(refused(), ::testing::ExitedWithCode(0), "");
    // Removed so that later tests of this process can set the API up.
    unsetenv("VRQ_FAULTS");
}

}  // namespace
