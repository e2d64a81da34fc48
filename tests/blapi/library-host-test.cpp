// A test host that loads the real libkvzqx4.so and calls its exports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "blapi/okr.h"
#include "tests/support/okr-host.h"

namespace {

// Calls the library's exported functions through one shared set of exports and checks the result,
// the return code and the text each call leaves. The fixture first initialises the library with a
// log path in a folder named after the process id, so the cases start from a completed init. They
// then pass a Return record to a call, often with values set beforehand to show whether the call
// overwrites them. Two cases also read the log file back from disk.
const kvztest::OkrExports& lib() {
    return kvztest::OkrExports::get();
}

class LibraryHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no case calls through
        // exports that did not load.
        ASSERT_TRUE(lib().loaded) << lib().why;
        dir_ = std::filesystem::temp_directory_path() / ("blapi-host-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        logPath_ = (dir_ / "okr.log").string();
        OkrInitInput in{};
        // The input takes a writable char pointer; the string is a member, so the pointer stays
        // valid for the whole case.
        in.trace_file = logPath_.data();
        Return err{};
        OkrInitOutput out{};
        ASSERT_EQ(lib().init(&err, in, nullptr, &out, nullptr), 0);
        EXPECT_EQ(err.rc, 0);
        EXPECT_STREQ(err.desc, "processed ok");
        EXPECT_STREQ(out.vendor_id, "SELVANE");
        EXPECT_STREQ(out.server_id, "VRQ");
        EXPECT_EQ(out.version, 3);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string logText() const {
        std::ifstream in(logPath_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    std::string logPath_;
};

TEST_F(LibraryHost, InitCreatesTheLocalLogAndTraceFileWithTimeStamps) {
    EXPECT_TRUE(std::filesystem::exists(logPath_));
    EXPECT_TRUE(std::filesystem::exists(logPath_ + ".blapi"));
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(logText().rfind("Timestamp: ", 0), 0u);
    EXPECT_EQ(logText().back(), '\n');
}

TEST_F(LibraryHost, InfoWithoutAFrontEndGivesTheFixedAnswer) {
    Return err{};
    // The preset 99 makes the later check for 0 prove that the call itself sets the code.
    err.rc = 99;
    char** answer = lib().info(&err, "obj", nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer[0], "Vorquay");
    EXPECT_STREQ(answer[1], "Kavzen for SAP / R3");
    EXPECT_EQ(answer[2], nullptr);
    EXPECT_EQ(err.rc, 0);
    // The caller owns the answer and releases it with a single free; the strings are not freed one
    // by one.
    free(answer);
}

TEST_F(LibraryHost, RemoveLeavesTheRecordAndSucceeds) {
    Return err{};
    err.rc = 5;
    std::strcpy(err.desc, "as passed");
    bkObj objs[] = {{7, nullptr}, {1, nullptr}};
    EXPECT_EQ(lib().remove(&err, "obj", objs), 0);
    EXPECT_EQ(err.rc, 5);
    EXPECT_STREQ(err.desc, "as passed");
}

TEST_F(LibraryHost, UnknownHandlesAreRefusedByEveryOperation) {
    struct Row {
        const char* call;
        int expected;
    };
    char buffer[16] = {};
    // No case opens handle 42. Each operation reports its own code, while the text shares one
    // message number and quotes the operation's name, for example 'read' with 7060.
    for (const Row& row : {Row{"write", 7040}, Row{"read", 7060}, Row{"close", 7023}}) {
        Return err{};
        int got = 7;
        int result = 0;
        if (std::strcmp(row.call, "write") == 0) result = lib().write(&err, 42, buffer, 16);
        if (std::strcmp(row.call, "read") == 0) result = lib().read(&err, 42, buffer, 16, &got);
        if (std::strcmp(row.call, "close") == 0) result = lib().close(&err, 42);
        EXPECT_EQ(result, -1) << row.call;
        EXPECT_EQ(err.rc, row.expected) << row.call;
        EXPECT_NE(std::string(err.desc).find("ZUQ7020E"), std::string::npos) << row.call;
        EXPECT_NE(std::string(err.desc).find(std::string("'") + row.call + "'"), std::string::npos)
            << err.desc;
    }
}

TEST_F(LibraryHost, AModeOtherThanReadOrWriteStartsNoControl) {
    Return err{};
    bkObj objs[] = {{1, nullptr}};
    EXPECT_EQ(lib().open(&err, "obj", 3, 0, 0, objs, "BRBACKUP", "FULL", "NEW"), -1);
    EXPECT_EQ(err.rc, 7011);
    EXPECT_STREQ(err.desc, "BLAPI-00101: Unable to start control.");
    EXPECT_NE(logText().find("BLAPI-00101: Unable to start control.\r\n"), std::string::npos);
}

TEST_F(LibraryHost, WithoutZoltProfileTheOpenFailsWith7012) {
    ::unsetenv("ZOLT_PROFILE");
    Return err{};
    bkObj objs[] = {{1, nullptr}};
    // Mode 2 gets past the refusal that mode 3 meets with 7011, so the missing variable is what
    // ends this open.
    EXPECT_EQ(lib().open(&err, "obj", 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW"), -1);
    EXPECT_EQ(err.rc, 7012);
    EXPECT_STREQ(err.desc, "BLAPI-00010: The environment variable ZOLT_PROFILE is not valid.");
}

}  // namespace
