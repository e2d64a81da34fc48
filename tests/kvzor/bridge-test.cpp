// The database bridge's entry points over the simulated database's injected faults, and the
// service's binding of the bridge: loading failures and the instance search.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "service/handlers/appserver-bridge.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace {

namespace fs = std::filesystem;
using kestel::KVZOR_QX4Wrapper;

// The bridge libraries lie in a lib folder beside the one with the test programs, so the path goes
// up one level from binDir().
std::string libDir() {
    return kvztest::Store::binDir() + "/../lib";
}

// Calls the library's two entry points directly, without the service's wrapper, so each test
// passes the instance itself and reads the raw result record. The faults travel through the
// process environment, which is why TearDown clears them for the next test.
class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here with
        // a dlerror text instead of ending the process in the middle of a test.
        library_ = ::dlopen((libDir() + "/libkvzor.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        backup_ = reinterpret_cast<kvzor_qx4_backupdb_fn>(::dlsym(library_, "kvzor_qx4_backupdb"));
        restore_ = reinterpret_cast<kvzor_qx4_restoredb_fn>(::dlsym(library_, "kvzor_qx4_restoredb"));
        // A failed assertion here skips the test body but not TearDown, which therefore has to
        // cope with a null library_.
        ASSERT_TRUE(backup_ && restore_);
        ::setenv("QX4_HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QX4_FAULTS");
        if (library_) ::dlclose(library_);
    }
    // Sets the faults with a fresh call log.
    void faults(const std::string& rules) {
        // The tests search the log for substrings, so lines left from an earlier round could
        // satisfy a later check.
        std::filesystem::remove(log());
        // The counter at the end makes the text differ on every call, even when the same rules are
        // set twice. The first call with "sqlubkp=stamp" ends in ";sqlubkp=stamp;n=1", the next
        // one in ";n=2".
        const std::string text = "log=" + log() + ";" + rules + ";n=" + std::to_string(++round_);
        ::setenv("QX4_FAULTS", text.c_str(), 1);
    }
    std::string log() const { return dir_.file("calls.log"); }
    KVZOR_QX4Result backup(const char* alias = "SAMPLE", const char* instance = "inst1") {
        KVZOR_QX4Result r{};
        // The entry point returns 0 even when the database refuses the backup; the outcome is in
        // r.rc. That is why a test expecting -2062 passes this check too.
        EXPECT_EQ(backup_(alias, instance, "dbuser", "pw", &r), 0);
        return r;
    }
    // The same stamp serves as backup time and stop time, so a test can recognise it in the roll
    // forward's log line.
    KVZOR_QX4Result restore(int rollforward, const char* instance = "inst1") {
        KVZOR_QX4Result r{};
        EXPECT_EQ(
            restore_("SAMPLE", instance, "dbuser", "pw", "20020221134501", "20020221134501", rollforward, &r),
            0);
        return r;
    }

    kvztest::TempDir dir_;
    void* library_ = nullptr;
    kvzor_qx4_backupdb_fn backup_ = nullptr;
    kvzor_qx4_restoredb_fn restore_ = nullptr;
    int round_ = 0;
};

TEST_F(Bridge, BackupOutcomes) {
    // The listed outcomes are used up one per call: the first backup call gets -1035, the second
    // succeeds. The bridge has to repeat by itself, and the flag of 1 still shows that the first
    // call failed.
    faults("sqlubkp=-1035,stamp");
    KVZOR_QX4Result r = backup();
    EXPECT_EQ(r.rc, 0);
    EXPECT_STREQ(r.timestamp, "20020221134501");
    EXPECT_EQ(r.flag, 1);
    const std::string calls = kvztest::readFile(log());
    EXPECT_NE(calls.find("sqlubkp SAMPLE repeat=0 instance=inst1\nsqlubkp SAMPLE repeat=1"),
              std::string::npos)
        << calls;

    faults("sqlubkp=stamp");
    r = backup();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.flag, 0);

    // The database reports no error code here, yet a backup without a time stamp can't be named
    // for a restore, so the bridge must answer 1 and its own text.
    faults("sqlubkp=nostamp");
    r = backup();
    EXPECT_EQ(r.rc, 1);
    EXPECT_STREQ(r.text, "setup problem");

    faults("sqlubkp=-2062");
    r = backup();
    EXPECT_EQ(r.rc, -2062);
    EXPECT_EQ(r.flag, 1);
    // rfind with position 0 matches only at the start, so this is a test for a prefix.
    EXPECT_EQ(std::string(r.text).rfind("SQL2062N", 0), 0u) << r.text;
    EXPECT_NE(std::string(r.text).find("\nSQLSTATE 58004: "), std::string::npos) << r.text;

    // A long database message is cut to the record's 1024 characters.
    faults("sqlubkp=-980;sqlaintp_api=long");
    r = backup();
    EXPECT_EQ(std::strlen(r.text), 1024u);
}

TEST_F(Bridge, RestoreOutcomes) {
    // Both codes are positive and lead to a second restore call, which gets the 0. With
    // rollforward 0 the log must show no roll forward, even after success.
    for (const char* first : {"2539", "2523"}) {
        faults(std::string("sqlurestore=") + first + ",0");
        const KVZOR_QX4Result r = restore(0);
        EXPECT_EQ(r.rc, 0) << first;
        const std::string calls = kvztest::readFile(log());
        EXPECT_NE(calls.find("repeat=0"), std::string::npos) << calls;
        EXPECT_NE(calls.find("repeat=1"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("sqluroll_api"), std::string::npos) << calls;
    }

    // 2540 is a success: the roll forward runs to the formatted stop time.
    faults("sqlurestore=2540;sqluroll_api=0");
    KVZOR_QX4Result r = restore(1);
    EXPECT_EQ(r.rc, 0);
    // The 14 digits given by restore() come out split into their parts: 20020221134501 becomes
    // 2002-02-21-13.45.01.
    EXPECT_NE(kvztest::readFile(log()).find("sqluroll_api SAMPLE stop=2002-02-21-13.45.01"),
              std::string::npos)
        << kvztest::readFile(log());

    // A roll forward is requested, but the negative restore code must end the job before it.
    faults("sqlurestore=-2036");
    r = restore(1);
    EXPECT_EQ(r.rc, -2036);
    EXPECT_EQ(kvztest::readFile(log()).find("sqluroll_api"), std::string::npos);

    // Without an instance the user names it, with one line on standard output.
    faults("sqlurestore=0");
    // The capture has to start before the call, and it also catches what the separately loaded
    // library prints.
    testing::internal::CaptureStdout();
    r = restore(0, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "LIB: set instance to dbuser\n");
    EXPECT_NE(kvztest::readFile(log()).find("instance=dbuser"), std::string::npos)
        << kvztest::readFile(log());
}

// Each call's instance reaches the database for its own thread; the process environment, which
// other threads read meanwhile, is left as it was.
TEST_F(Bridge, TwoThreadsEachSeeTheirOwnInstance) {
    const char* before = std::getenv("QX4INSTANCE");
    // Copied into a string because the pointer from getenv may not outlive a change to the
    // environment; nullopt keeps an unset variable apart from an empty one.
    const std::optional<std::string> environmentBefore =
        before ? std::optional<std::string>(before) : std::nullopt;
    // One outcome for each of the eight calls, two threads with four each. The variable is set
    // before the threads start, since setenv must not run while others read the environment.
    faults("sqlubkp=stamp,stamp,stamp,stamp,stamp,stamp,stamp,stamp");
    std::thread a([&] {
        for (int i = 0; i < 4; ++i) backup("ALIASA", "insta");
    });
    std::thread b([&] {
        for (int i = 0; i < 4; ++i) backup("ALIASB", "instb");
    });
    a.join();
    b.join();
    std::istringstream calls(kvztest::readFile(log()));
    int lines = 0;
    for (std::string line; std::getline(calls, line); ++lines) {
        // The threads' lines may interleave in any order, so each line is judged by its own alias:
        // ALIASA with instance=instb would mean that one thread saw the other's instance.
        const bool first = line.find("ALIASA") != std::string::npos;
        EXPECT_NE(line.find(first ? "instance=insta" : "instance=instb"), std::string::npos) << line;
    }
    // Without the count an empty log would pass the loop above.
    EXPECT_EQ(lines, 8);
    const char* after = std::getenv("QX4INSTANCE");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, environmentBefore);
}

TEST(BridgeBinding, LoadingFailuresFailEveryCall) {
    struct Case {
        std::string library;
        uint32_t code;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/libkvzor.so", KVZOR_QX4Wrapper::kLibraryMissing, "while loading library: "},
        {libDir() + "/libkvzor_backup_only.so", KVZOR_QX4Wrapper::kEntryPointMissing,
         "while loading func pointer: "},
    };
    for (const auto& c : cases) {
        KVZOR_QX4Wrapper bridge(c.library);
        EXPECT_FALSE(bridge.loaded());
        KVZOR_QX4Result r{};
        // The second library does have the backup function, but one missing entry point makes the
        // whole binding unusable, so the backup fails with the same code as the restore.
        EXPECT_EQ(bridge.backupdb(u"SAMPLE", u"u", u"p", r), 1);
        EXPECT_EQ(r.rc, static_cast<int32_t>(c.code));
        const std::string text = r.text;
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(r.instance[0], '\0');
        KVZOR_QX4Result rr{};
        EXPECT_EQ(bridge.restoredb(u"SAMPLE", u"i", u"u", u"p", u"t", u"s", 0, rr), 1);
        EXPECT_EQ(rr.rc, static_cast<int32_t>(c.code));
    }
}

TEST(BridgeBinding, TheInstanceSearchTakesTheInstanceThatHoldsTheDatabase) {
    // An instance set in the environment would be used instead of a search, and the test would
    // prove nothing.
    if (KVZOR_QX4Wrapper::startInstance()) GTEST_SKIP() << "QX4INSTANCE is set for this test program";
    kvztest::TempDir dir;
    // Two instances; the database is in the second.
    for (const auto& [instance, alias] : {std::pair{"inst1", "OTHER"}, std::pair{"inst2", "SAMPLE"}}) {
        fs::create_directories(dir.file(instance));
        std::ofstream(dir.file(std::string(instance) + "/databases"))
            << alias << " " << alias << " 0 /tmp/x\n";
    }
    fs::create_directories(dir.file("qx4/bin"));
    fs::copy_file(kvztest::Store::binDir() + "/qx4ilist", dir.file("qx4/bin/qx4ilist"));
    std::ofstream(dir.file("registry.reg")) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarnell\\QX4]\n"
                                            << "\"QX4 Path Name\"=\"" << dir.file("qx4") << "\"\n";
    ::setenv("KVZ_REGISTRY", dir.file("registry.reg").c_str(), 1);
    ::setenv("QX4_HOME", dir.path().c_str(), 1);
    const std::string path = kvztest::Store::binDir() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("QX4_FAULTS", ("log=" + dir.file("calls.log") + ";sqlubkp=stamp").c_str(), 1);

    std::u16string found;
    KVZOR_QX4Wrapper bridge(libDir() + "/libkvzor.so");
    // The lower-case alias must match SAMPLE in the catalog file. inst1 holds only OTHER, so a
    // search that stopped at the first instance would fail here.
    bridge.checkdb(found, u"sample");
    EXPECT_EQ(found, u"inst2");
    ASSERT_TRUE(bridge.loaded()) << kvz::toMultibyte(bridge.errorText());
    KVZOR_QX4Result r{};
    EXPECT_EQ(bridge.backupdb(u"SAMPLE", u"u", u"p", r), 0);
    // The caller gave no instance to backupdb, so the name in the record comes from the wrapper's
    // own search; the log then shows that the database received it too.
    EXPECT_STREQ(r.instance, "inst2");
    EXPECT_NE(kvztest::readFile(dir.file("calls.log")).find("instance=inst2"), std::string::npos);

    std::u16string none;
    // A database that no instance holds is reported by an empty name.
    bridge.checkdb(none, u"MISSING");
    EXPECT_TRUE(none.empty());
    ::unsetenv("QX4_FAULTS");
    ::unsetenv("KVZ_REGISTRY");
}

}  // namespace
