// Messages of the activity-log class reach the storage server's log of the real embedded server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/engine/control/ctrl-task-fixture.h"
#include "tests/support/temp-store.h"

namespace ctrltest {
namespace {

// Restores an environment variable at the end of its scope.
class ScopedVariable {
  public:
    // Copies the old value before the variable changes, because a later setenv or unsetenv may
    // invalidate the pointer getenv returned. A null value removes the variable for the scope.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before is removed again rather than set to an empty string.
    // Nested guards unwind in reverse order, so an inner one gives back what the outer one had
    // set.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Held as a pointer, not a copy, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class ActivityLog : public CtrlTaskTest {
  protected:
    // Number 11 carries the activity-log bit and no session reaction.
    static constexpr int32_t kLogged = 11;

    // Returns the live run, so that a test can still change its log server settings between two
    // calls of handle.
    ZOLT_Control& run(const std::u16string& password = kvztest::TempStore::kPassword16) {
        ZOLT_Control& ctrl = start(5);
        ctrl.stat_info.logserver = store_.server();
        ctrl.stat_info.logservernode = u"NODE1";
        ctrl.stat_info.logserverpasswd = password;
        return ctrl;
    }
    // Counts the frames of type 239 the peer has received so far in this test.
    size_t infos() {
        size_t n = 0;
        for (const kvztest::PeerFrame& f : frames())
            if (f.type == 239) ++n;
        return n;
    }

    kvztest::TempStore store_;
    // Built from the store's folder, so it has to stay declared after store_: members are
    // initialized in the order of their declaration.
    const std::string config_ = store_.folder() + "/server.opt";
};

// The system id is looked up per event, not once per run: the first event finds ORACLE_SID unset
// and is logged with NULL, the second finds PRD inside the inner scope.
TEST_F(ActivityLog, TheEventCarriesTheSystemIdAndTheText) {
    ScopedVariable config("VLQI_CONFIG", config_.c_str());
    ScopedVariable sid("ORACLE_SID", nullptr);
    run();
    handle(kLogged, u"ZUQ0026I: first event");
    {
        ScopedVariable named("ORACLE_SID", "PRD");
        handle(kLogged, u"ZUQ0026I: second event");
    }
    const std::string activity = store_.activity_log();
    EXPECT_NE(activity.find("SID: NULL ZUQ0026I: first event"), std::string::npos) << activity;
    EXPECT_NE(activity.find("SID: PRD ZUQ0026I: second event"), std::string::npos) << activity;
    EXPECT_EQ(hostLines("ZUQ5004W"), 0u);
    EXPECT_EQ(infos(), 0u);
}

TEST_F(ActivityLog, WithoutTheOptionFileVariableTheSignOnIsStillTried) {
    ScopedVariable config("VLQI_CONFIG", nullptr);
    run();
    handle(kLogged, u"ZUQ0026I: no option file");
    const std::vector<std::string> lines = host_->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 10), "ZUQ0059E: ");
    // The attempt with an empty option-file name does not reach this store.
    EXPECT_EQ(store_.activity_log().find("no option file"), std::string::npos);
    EXPECT_EQ(hostLines("ZUQ5004W: Vorquay Error:\n"), 1u);
    EXPECT_EQ(infos(), 2u);
}

TEST_F(ActivityLog, ARefusedSignOnIsReportedAndTheFanOutGoesOn) {
    ScopedVariable config("VLQI_CONFIG", config_.c_str());
    run(u"wrong-password");
    handle(kLogged, u"ZUQ0026I: refused");
    EXPECT_EQ(hostLines("ZUQ5004W: Vorquay Error:\n"), 1u);
    EXPECT_EQ(sessions_.traces().at(0), u"ZUQ0026I: refused");  // the trace step still came
    EXPECT_EQ(store_.activity_log().find("refused"), std::string::npos);
    EXPECT_EQ(infos(), 1u);
}

// An empty server name skips the activity log silently, while a name with a path in it is reported
// to the host once and gives one info frame. Both events go through the same run, so the counts at
// the end cover the two together.
TEST_F(ActivityLog, NoLogServerNoSignOn) {
    ScopedVariable config("VLQI_CONFIG", config_.c_str());
    ZOLT_Control& ctrl = run();
    ctrl.stat_info.logserver.clear();
    handle(kLogged, u"ZUQ0026I: not logged");
    ctrl.stat_info.logserver = u"../SRV1";
    handle(kLogged, u"ZUQ0026I: bad server name");
    EXPECT_EQ(store_.activity_log().find("logged"), std::string::npos);
    EXPECT_EQ(hostLines("ZUQ5004W"), 1u);  // only the name that is not a server name
    EXPECT_EQ(infos(), 1u);
}

}  // namespace
}  // namespace ctrltest
