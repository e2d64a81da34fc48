// File-space registration and update against the embedded server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/wrapper/filespace.h"
#include "storage/wrapper/session.h"
#include "tests/support/log-capture.h"
#include "tests/support/temp-store.h"

namespace {

using kvztest::LogCapture;
using kvztest::TempStore;

using OKR_Vorn::Filespace;
using OKR_Vorn::Session;

// Sessions sign on to a temporary store created anew for each test, then register, select or
// update file spaces; the results are checked by return code, by the session's current name and by
// the store's own listing. An update through the Filespace hands back the refusal code, while the
// same update through the Session throws it. The last test plants a fault through the environment
// and runs its session in a child process.
class FilespaceServerTest : public ::testing::Test {
  protected:
    TempStore store_;
};

TEST_F(FilespaceServerTest, RegisteringTwiceIsSuccess) {
    Session s(store_.description());
    const Filespace fs("kvzmux", "ZOLTV3", "rr");
    EXPECT_EQ(fs.register_in(s), 0);
    // Capturing starts after the first registration, so the count covers the second call alone.
    LogCapture log(70);
    EXPECT_EQ(fs.register_in(s), 0);  // the server answers 2062
    EXPECT_EQ(log.count("Filespace kvzmux is already registered."), 1) << log.all();
    EXPECT_NE(store_.listing("list-filespaces").find("kvzmux\tZOLTV3"), std::string::npos);
}

TEST_F(FilespaceServerTest, SetFilespaceMakesCurrentAndRegisters) {
    Session s(store_.description());
    EXPECT_EQ(s.set_filespace("kvz", "ZOLTV3", "rr"), 0);
    EXPECT_EQ(s.filespace(), "kvz");
    EXPECT_EQ(s.set_filespace(Filespace("kvzmux", "ZOLTV3", "rr")), 0);
    EXPECT_EQ(s.filespace(), "kvzmux");
    // The name-only form registers nothing.
    EXPECT_EQ(s.set_filespace("never"), 0);
    EXPECT_EQ(s.filespace(), "never");
    const std::string listing = store_.listing("list-filespaces");
    // The tabs on both sides match a whole column; a bare "kvz" would also be found inside
    // "kvzmux".
    EXPECT_NE(listing.find("\tkvz\t"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("never"), std::string::npos) << listing;
}

TEST_F(FilespaceServerTest, UpdateOfARegisteredFilespace) {
    Session s(store_.description());
    const Filespace fs("kvz", "ZOLTV3", "rr");
    // The updates below need the registration, so a failure here ends the test.
    ASSERT_EQ(s.set_filespace(fs), 0);
    EXPECT_EQ(fs.update_in(s, VLQ_FSUPD_BACKSTARTDATE), 0);
    EXPECT_EQ(s.update_filespace(fs, VLQ_FSUPD_BACKCOMPLETEDATE), 0);
}

TEST_F(FilespaceServerTest, RefusedUpdateThrowsWithTheCode) {
    Session s(store_.description());
    const Filespace unknown("unregistered", "ZOLTV3", "rr");
    EXPECT_EQ(unknown.update_in(s, VLQ_FSUPD_BACKSTARTDATE), VLQ_RC_FS_NOT_REGISTERED);
    try {
        s.update_filespace(unknown, VLQ_FSUPD_BACKSTARTDATE);
        ADD_FAILURE() << "no exception";
    } catch (const OKR_Vorn::Exception& e) {
        EXPECT_EQ(e.rc(), VLQ_RC_FS_NOT_REGISTERED);
        EXPECT_EQ(e.handle(), s.handle());
        EXPECT_NE(std::string(e.what()).find(" (rc=124)."), std::string::npos) << e.what();
    }
}

// A failed registration is reported by its code; the name is current all the same.
TEST_F(FilespaceServerTest, FailedRegistrationKeepsTheNewName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto sd = store_.description();
    // The rule hits the second vlqRegisterFS call with 2900: "kvz" registers, "kvzmux" gets
    // VLQ_RC_STORE_ERROR.
    setenv("VRQ_FAULTS", "vlqRegisterFS:2:2900", 1);
    // Expectations failing in the child would not reach this process, so the checks are folded
    // into the exit status.
    EXPECT_EXIT(
        {
            Session s(sd);
            const bool first = s.set_filespace("kvz", "ZOLTV3", "rr") == 0;
            const bool second = s.set_filespace("kvzmux", "ZOLTV3", "rr") == VLQ_RC_STORE_ERROR;
            std::exit(first && second && s.filespace() == "kvzmux" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Later tests in this process must not inherit the fault.
    unsetenv("VRQ_FAULTS");
}

}  // namespace
