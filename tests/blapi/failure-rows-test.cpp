// Failing library runs through the loaded library: a service that is not there, and a store that
// fails in the middle of a backup. Each failure reports its number and leaves no run thread and no
// connection behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/okr-host.h"

namespace {

using kvztest::OkrExports;

std::string selfPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

constexpr const char* kStopOk = "==============================Stop_OK_Message";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FailureRows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        dir_ = std::filesystem::temp_directory_path() / ("blapi-fail-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        log_ = (dir_ / "okr.log").string();
        ASSERT_EQ(x_.initOn(log_), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    int open(Return& err, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, "obj", mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }

    const OkrExports& x_ = OkrExports::get();
    std::filesystem::path dir_;
    std::string log_;
    char sid_[4] = "QX4";
};

TEST_F(FailureRows, WithNoServiceListeningBothModesFailWith7009AndLeaveNothing) {
    const std::string profile = (dir_ / "init.utl").string();
    std::ofstream(profile) << "MAX_SESSIONS 1\n";
    kvztest::ScopedEnv env;
    env.set("ZOLT_PROFILE", profile);
    env.set("KESTEL_PORT", std::to_string(kvztest::KestelProcess::freePort()));
    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    for (int mode : {2, 1}) {
        Return err{};
        EXPECT_EQ(open(err, mode), -1) << mode;
        EXPECT_EQ(err.rc, 7009) << mode << " " << err.desc;
        EXPECT_EQ(std::string(err.desc).rfind("BLAPI-000", 0), 0u) << err.desc;
        EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
            << mode << ": threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
            << kvztest::socketCount() << " (were " << sockets << ")";
    }
}

// Runs in a child process of its own (the store reads its fault rules once per process), as
// KVZ_STORE_FAULT_CHILD says: "send", the store refuses a block in the middle of the backup, so a
// write fails; "commit", the store refuses the object's end, so only the close fails.
TEST_F(FailureRows, StoreFaultChild) {
    const char* row = std::getenv("KVZ_STORE_FAULT_CHILD");
    if (!row) GTEST_SKIP() << "runs as the child of StoreFaultsFailTheSessionAndTheServiceGetsStopOk";
    const bool writeFails = std::string(row) == "send";
    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    Return err{};
    const int h = open(err, 2);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc;
    std::vector<char> block(65536, 'x');
    int result = 0;
    const int writes = writeFails ? 4000 : 3;  // a refused block stops the stream long before 4000
    for (int i = 0; i < writes && result == 0; ++i) result = x_.write(&err, h, block.data(), 65536);
    if (writeFails) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err.rc, 7043) << err.desc;
        EXPECT_EQ(std::string(err.desc).rfind("BLAPI-002", 0), 0u) << err.desc;
    } else {
        EXPECT_EQ(result, 0) << err.rc << " " << err.desc;
    }
    Return closeErr{};
    EXPECT_EQ(x_.close(&closeErr, h), -1);
    EXPECT_EQ(closeErr.rc, 7023) << closeErr.desc;
    EXPECT_EQ(std::string(closeErr.desc).rfind("BLAPI-004", 0), 0u) << closeErr.desc;
    Return again{};
    EXPECT_EQ(x_.close(&again, h), -1);  // the failed close removed the session
    EXPECT_NE(std::string(again.desc).find("ZUQ7020E"), std::string::npos) << again.desc;
    EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
        << "threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
        << kvztest::socketCount() << " (were " << sockets << ")";
}

TEST(FailureRowsService, StoreFaultsFailTheSessionAndTheServiceGetsStopOk) {
    struct Row {
        const char* name;
        const char* faults;
    };
    kvztest::OkrService service;
    for (const Row& row : {Row{"send", "vlqSendData:3:157"}, Row{"commit", "vlqEndTxn:1:2302:reason=2901"}}) {
        const size_t stopsBefore = count(service.jobTraces(), kStopOk);
        std::vector<std::string> env = service.kestel().clientEnvironment();
        env.push_back(std::string("KVZ_STORE_FAULT_CHILD=") + row.name);
        env.push_back(std::string("VRQ_FAULTS=") + row.faults);
        const kvztest::ProgramResult child = kvztest::runProgram(
            selfPath(), {"--gtest_filter=FailureRows.StoreFaultChild"}, env, service.kestel().folder());
        EXPECT_EQ(child.code, 0) << row.name << "\n" << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        EXPECT_EQ(count(service.jobTraces(), kStopOk), stopsBefore + 1) << row.name << "\n"
                                                                        << service.jobTraces();
    }
}

}  // namespace
