// The library object's start (okrinit) in this process: where its logs go, what its trace file
// receives and whether it becomes the current log context, and how its callback table grows.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "blapi/blapi.h"
#include "blapi/local-log.h"
#include "engine/control/host-callback.h"
#include "framework/log/log-context.h"
#include "tests/support/okr-host.h"

namespace {

// Each case starts from no ORACLE_HOME and no ZOLT_DEBUG, TMP in its own folder, and puts the
// current log context back afterwards.
class LibraryInit : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("blapi-init-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        env_.unset("ORACLE_HOME");
        env_.unset("ZOLT_DEBUG");
        env_.set("TMP", dir_.string());
        env_.set("TMPDIR", dir_.string());
        previous_ = LOG_context_.get();
    }
    void TearDown() override {
        LOG_context_ = previous_;
        std::filesystem::remove_all(dir_);
    }

    int init(const char* traceFile, int useExistingTrace = 0) {
        OkrInitInput in{};
        in.trace_file = const_cast<char*>(traceFile);
        in.useExistingTrace = useExistingTrace;
        Return err{};
        err.rc = 77;
        OkrInitOutput out{};
        const int result = BLAPI::instance().init(&err, in, &out);
        EXPECT_EQ(err.rc, 0);
        EXPECT_STREQ(err.desc, "processed ok");
        EXPECT_EQ(err.reserve, nullptr);
        EXPECT_STREQ(out.vendor_id, "SELVANE");
        EXPECT_STREQ(out.server_id, "VRQ");
        EXPECT_EQ(out.release, 2);
        EXPECT_EQ(out.level, 6);
        return result;
    }

    std::filesystem::path dir_;
    kvztest::ScopedEnv env_;
    OKR_Log_Context* previous_ = nullptr;
};

TEST_F(LibraryInit, TheLogPathComesFromTheHomeVariableOrTheTraceFileCutTo255) {
    const std::string home = (dir_ / "home").string();
    std::filesystem::create_directories(home + "/database");
    env_.set("ORACLE_HOME", home);
    ASSERT_EQ(init(nullptr), 0);
    const std::string fromHome = home + "/database/kvz4sap.log";
    EXPECT_EQ(BLAPI::instance().logPath(), fromHome);
    EXPECT_TRUE(std::filesystem::exists(fromHome));
    EXPECT_TRUE(std::filesystem::exists(fromHome + ".blapi"));

    // A trace file wins over the home variable; 300 characters keep their first 255.
    std::string longName = (dir_ / "").string();
    longName += std::string(300 - longName.size(), 'a');
    ASSERT_EQ(init(longName.c_str()), 0);
    const std::string cut = longName.substr(0, 255);
    EXPECT_EQ(BLAPI::instance().logPath(), cut);
    EXPECT_TRUE(std::filesystem::exists(cut));

    // A home path that would pass 255 characters: the default name in the temporary folder.
    env_.set("ORACLE_HOME", (dir_ / std::string(250, 'h')).string());
    ASSERT_EQ(init(nullptr), 0);
    EXPECT_EQ(BLAPI::instance().logPath(), (dir_ / "kvz4sap.log").string());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "kvz4sap.log"));
}

TEST_F(LibraryInit, TheDebugVariableSetsTheTraceLevelAndOnlyAPositiveOneTakesOverTheLogContext) {
    struct Row {
        const char* debug;  // null: unset
        int verbosity;
    };
    const Row rows[] = {{nullptr, 0}, {"-5", 0}, {"abc", 0}, {"80", 80}, {"1000", 1000}, {"100000", 100000}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const std::string label = row.debug ? row.debug : "(unset)";
        if (row.debug) {
            env_.set("ZOLT_DEBUG", row.debug);
        } else {
            env_.unset("ZOLT_DEBUG");
        }
        LOG_context_ = previous_;
        const std::string log = (dir_ / ("debug" + std::to_string(i) + ".log")).string();
        ASSERT_EQ(init(log.c_str()), 0) << label;
        OKR_Log_Context* trace = BLAPI::instance().traceLog();
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace->verbosity(), row.verbosity) << label;
        const std::string traced = kvztest::readFile(log + ".blapi");
        EXPECT_EQ(traced.rfind("Timestamp: ", 0), 0u) << label;  // made whatever the level
        if (row.verbosity == 0) {
            EXPECT_EQ(LOG_context_.get(), previous_) << label;
            EXPECT_EQ(traced.find("\r\n"), std::string::npos) << label << ": " << traced;
        } else {
            EXPECT_EQ(LOG_context_.get(), trace) << label;
            EXPECT_NE(traced.find("BLAPI::init(): { BEGIN ..."), std::string::npos) << traced;
            EXPECT_NE(traced.find("Version:    3.2.6\r\n"), std::string::npos) << traced;
            EXPECT_NE(traced.find("BUILD DATE: "), std::string::npos) << traced;
            EXPECT_NE(traced.find("BUILD:      "), std::string::npos) << traced;
        }
    }
}

TEST_F(LibraryInit, UseExistingTraceTracesIntoTheCurrentContextAndMakesNoTraceFile) {
    env_.set("ZOLT_DEBUG", "80");
    OKR_Log_Context current(60);
    LOG_context_ = &current;
    const std::string log = (dir_ / "existing.log").string();
    ASSERT_EQ(init(log.c_str(), 1), 0);
    EXPECT_EQ(BLAPI::instance().traceLog(), &current);
    EXPECT_EQ(LOG_context_.get(), &current);
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_FALSE(std::filesystem::exists(log + ".blapi"));
    LOG_context_ = previous_;
}

TEST_F(LibraryInit, EachInitAddsOneLogCallbackAndTheTableGrowsByTenAfterEveryTenth) {
    BLAPI& b = BLAPI::instance();
    const std::string log = (dir_ / "cb.log").string();
    const int before = b.callbackCount();
    ASSERT_EQ(init(log.c_str()), 0);
    ASSERT_EQ(init(log.c_str()), 0);
    ASSERT_EQ(b.callbackCount(), before + 2);
    for (int i = before; i < before + 2; ++i) {
        EXPECT_EQ(b.callbacks()[i].type, 3) << i;
        EXPECT_NE(b.callbacks()[i].function, nullptr) << i;
    }

    // Up to a count that is a multiple of ten: the table still has room for one entry and its end.
    auto noop = +[](const char*) {};
    while (b.callbackCount() % 10 != 0) b.addCallback(4, noop);
    const int full = b.callbackCount();
    const size_t entry = sizeof(ZOLT_HostCallback);
    EXPECT_LT(malloc_usable_size(const_cast<ZOLT_HostCallback*>(b.callbacks())), (full + 11) * entry);
    EXPECT_EQ(b.addCallback(5, noop), full + 1);  // the eleventh of its ten: ten more slots
    EXPECT_GE(malloc_usable_size(const_cast<ZOLT_HostCallback*>(b.callbacks())), (full + 11) * entry);
    for (int i = before; i < before + 2; ++i) EXPECT_EQ(b.callbacks()[i].type, 3) << i;  // copied over
    EXPECT_EQ(b.callbacks()[full].type, 5);
    EXPECT_EQ(b.callbacks()[full + 1].type, 0);  // the end follows the last entry
    EXPECT_EQ(b.callbacks()[full + 1].function, nullptr);
    for (int i = full + 1; i < full + 10; ++i) {
        b.addCallback(6, noop);
        EXPECT_EQ(b.callbacks()[i].type, 6);
        EXPECT_EQ(b.callbacks()[i + 1].type, 0);
    }
}

}  // namespace
