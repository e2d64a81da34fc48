// Failing library runs through the loaded library: a service that is not there, and a store that
// fails in the middle of a backup. Each failure reports its number and leaves no run thread and no
// connection behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "tests/support/okr-host.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace {

using kvztest::OkrExports;

std::string selfPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

constexpr const char* kStopOk = "==============================Stop_OK_Message";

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

    // "store": the object goes in whole. "get": the store fails while it is read back, so a read
    // fails (never an end of the data) and so does the close.
    void storeOrGet(bool get) {
        Return err{};
        const int h = open(err, get ? 1 : 2);
        ASSERT_GE(h, 0) << err.rc << " " << err.desc;
        std::vector<char> block(65536, 'y');
        if (!get) {
            for (int i = 0; i < 32; ++i) ASSERT_EQ(x_.write(&err, h, block.data(), 65536), 0) << err.desc;
            ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc;
            return;
        }
        int result = 0;
        int got = 0;
        size_t total = 0;
        for (int i = 0; i < 100 && result == 0; ++i) {
            result = x_.read(&err, h, block.data(), 65536, &got);
            total += static_cast<size_t>(got);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err.rc, 7064) << err.desc << " after " << total << " bytes";
        EXPECT_LT(total, 32u * 65536);
        Return closeErr{};
        EXPECT_EQ(x_.close(&closeErr, h), -1);
        EXPECT_TRUE(closeErr.rc == 7064 || closeErr.rc == 7023) << closeErr.rc << " " << closeErr.desc;
    }

    const OkrExports& x_ = OkrExports::get();
    std::filesystem::path dir_;
    std::string log_;
    char sid_[4] = "QX4";
};

// Openings that fail before a run exists, in both modes: the number, and nothing left running.
TEST_F(FailureRows, OpeningsWithoutAUsableServiceFailAndLeaveNothing) {
    const std::string profile = (dir_ / "init.utl").string();
    std::ofstream(profile) << "MAX_SESSIONS 1\n";
    struct Row {
        const char* name;
        bool profileSet;
        bool listening;  // a service that hangs up on every connection
        int32_t rc;
        const char* desc;  // how desc begins
    };
    const Row rows[] = {
        {"no profile", false, false, 7012, "BLAPI-00010: "},
        {"nothing listening", true, false, 7009, "BLAPI-00011: "},
        {"the service hangs up", true, true, 7009, "BLAPI-0001"},
    };
    for (const Row& row : rows) {
        kvztest::ScopedEnv env;
        if (row.profileSet) {
            env.set("ZOLT_PROFILE", profile);
        } else {
            env.unset("ZOLT_PROFILE");
        }
        std::optional<kvz::os::Socket> listener;
        std::atomic<bool> done{false};
        std::thread hangUp;
        if (row.listening) {
            listener.emplace(kvz::os::Socket::listen("127.0.0.1", 0));
            env.set("KESTEL_PORT", std::to_string(listener->localAddress().port()));
            hangUp = std::thread([&] {
                kvztest::waitUntil([&] {
                    if (listener->waitReadable(0)) listener->accept().close();
                    return done.load();
                });
            });
        } else {
            env.set("KESTEL_PORT", std::to_string(kvztest::KestelProcess::freePort()));
        }
        const int threads = kvztest::threadCount();
        const int sockets = kvztest::socketCount();
        for (int mode : {2, 1}) {
            const std::string label = std::string(row.name) + ", mode " + std::to_string(mode);
            Return err{};
            EXPECT_EQ(open(err, mode), -1) << label;
            EXPECT_EQ(err.rc, row.rc) << label << ": " << err.desc;
            EXPECT_EQ(std::string(err.desc).rfind(row.desc, 0), 0u) << label << ": " << err.desc;
            EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
                << label << ": threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
                << kvztest::socketCount() << " (were " << sockets << ")";
        }
        done = true;
        if (hangUp.joinable()) hangUp.join();
    }
}

// Runs in a child process of its own (the store reads its fault rules once per process), as
// KVZ_STORE_FAULT_CHILD says: "send", the store refuses a block in the middle of the backup, so a
// write fails; "commit", the store refuses the object's end, so only the close fails; "store" and
// "get", see storeOrGet.
TEST_F(FailureRows, StoreFaultChild) {
    const char* row = std::getenv("KVZ_STORE_FAULT_CHILD");
    if (!row) GTEST_SKIP() << "runs as the child of StoreFaultsFailTheSessionAndTheServiceGetsStopOk";
    const std::string kind = row;
    const bool writeFails = kind == "send";
    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    Return err{};
    if (kind == "store" || kind == "get") {
        storeOrGet(kind == "get");
        EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
            << "threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
            << kvztest::socketCount() << " (were " << sockets << ")";
        return;
    }
    const int h = open(err, 2);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc;
    std::vector<char> block(65536, 'x');
    int result = 0;
    if (writeFails) {
        // Writes until the refused block stops the stream (bounded).
        kvztest::waitUntil([&] { return (result = x_.write(&err, h, block.data(), 65536)) != 0; });
    } else {
        for (int i = 0; i < 3 && result == 0; ++i) result = x_.write(&err, h, block.data(), 65536);
    }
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
    const Row rows[] = {
        {"store", ""},
        {"get", "vlqGetData:3:157"},
        {"send", "vlqSendData:3:157"},
        {"commit", "vlqEndTxn:1:2302:reason=2901"},
    };
    for (const Row& row : rows) {
        const size_t stopsBefore = kvztest::occurrences(service.jobTraces(), kStopOk);
        std::vector<std::string> env = service.kestel().clientEnvironment();
        env.push_back(std::string("KVZ_STORE_FAULT_CHILD=") + row.name);
        env.push_back(std::string("VRQ_FAULTS=") + row.faults);
        const kvztest::ProgramResult child = kvztest::runProgram(
            selfPath(), {"--gtest_filter=FailureRows.StoreFaultChild"}, env, service.kestel().folder());
        EXPECT_EQ(child.code, 0) << row.name << "\n" << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        EXPECT_EQ(kvztest::occurrences(service.jobTraces(), kStopOk), stopsBefore + 1) << row.name << "\n"
                                                                                       << service.jobTraces();
    }
}

}  // namespace
