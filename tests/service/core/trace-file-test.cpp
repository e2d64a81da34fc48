/*
 * Writes trace lines into a temporary directory and reads the files back to compare them. The
 * wrapping is checked first on a plain FILE through writeWrappedLine, then through TraceFile,
 * whose writes count only between open and close. The last test shares one TraceFile among several
 * threads.
 */
#include "service/core/trace-file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

using kvztest::lines;

class TraceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-trace");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(TraceFileTest, WrappedLinesAtTheirLimits) {
    struct Case {
        size_t length;
        std::vector<size_t> lineLengths;  // without the four blanks of a follow line
    };
    // A follow line spends four characters on its blanks, so it holds 1020 of the text where the
    // first holds 1024: 3000 is split into 1024 + 1020 + 956. A text of length 0 still gives one
    // line.
    const std::vector<Case> cases = {
        {0, {0}}, {1024, {1024}}, {1025, {1024, 1}}, {2044, {1024, 1020}}, {3000, {1024, 1020, 956}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        // The letters repeat every 26 characters, so a piece lost or doubled at a line break shows
        // up when the lines are joined again.
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        const fs::path p = dir_ / "wrap";
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The result counts the characters of the text alone, without the blanks and line ends
        // added to it.
        EXPECT_EQ(kestel::writeWrappedLine(f, text), c.length);
        std::fclose(f);
        auto got = lines(p);
        ASSERT_EQ(got.size(), c.lineLengths.size());
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i == 0) {
                EXPECT_EQ(got[i].size(), c.lineLengths[i]);
                joined += got[i];
            } else {
                EXPECT_EQ(got[i].substr(0, 4), "    ");
                EXPECT_EQ(got[i].size(), c.lineLengths[i] + 4);
                joined += got[i].substr(4);
            }
        }
        EXPECT_EQ(joined, text);
    }
}

TEST_F(TraceFileTest, WritesOnlyWhileOpen) {
    kestel::TraceFile trace;
    trace.writeLine("dropped");
    ASSERT_TRUE(trace.open((dir_ / "t.trc").string(), false));
    EXPECT_EQ(trace.name(), (dir_ / "t.trc").string());
    trace.writeLine("one");
    trace.writeWrapped(std::string(1025, 'x'));
    trace.close();
    trace.writeLine("after close");
    EXPECT_EQ(lines(dir_ / "t.trc"), (std::vector<std::string>{"one", std::string(1024, 'x'), "    x"}));

    ASSERT_TRUE(trace.open((dir_ / "t.trc").string(), true));
    trace.writeLine("appended");
    trace.close();
    EXPECT_EQ(lines(dir_ / "t.trc").back(), "appended");

    // The directory "missing" was never created: open reports the failure by its result and leaves
    // the trace closed.
    EXPECT_FALSE(trace.open((dir_ / "missing" / "t.trc").string(), false));
    EXPECT_FALSE(trace.isOpen());
}

TEST_F(TraceFileTest, LinesOfSeveralThreadsNeverMix) {
    kestel::TraceFile trace;
    ASSERT_TRUE(trace.open((dir_ / "mt.trc").string(), false));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&trace, t] {
            for (int i = 0; i < 200; ++i) trace.writeLine(std::string(300, static_cast<char>('a' + t)));
        });
    // All writers must be done before the close, because a line written after it is dropped and
    // the count of 800 (4 threads with 200 lines) would fall short.
    for (auto& w : writers) w.join();
    trace.close();
    auto got = lines(dir_ / "mt.trc");
    ASSERT_EQ(got.size(), 800u);
    // Each thread writes one letter only, so a line mixed from two threads differs from 300 copies
    // of its own first character. The order of the lines is left open.
    for (const auto& l : got) EXPECT_EQ(l, std::string(300, l[0]));
}
