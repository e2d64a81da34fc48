/*
 * Checks that a log turns trace messages into file lines only while it is attached to a trace file
 * that is open. The test sends a message before attaching, several while the file is open and one
 * after closing it. It then compares the whole file, so a line from either dropped call would show
 * up.
 */
#include "service/core/job-log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

using kvztest::lines;

std::unique_ptr<LOG_Message> traceLine(std::u16string text) {
    return std::make_unique<LOG_Message>(1, 0, std::move(text));
}

}  // namespace

TEST(JobLog, WritesPrefixedFoldedLinesOnlyWhileAttachedAndOpen) {
    const fs::path dir = kvztest::makeTempDir("kvz-joblog");
    ASSERT_FALSE(dir.empty());
    const fs::path path = dir / "job.trc";

    kestel::TraceFile trace;
    kestel::Kestel_Log_Cmd log;
    EXPECT_EQ(log.verbosity(), 60);
    EXPECT_FALSE(log.attached());
    log.transport(traceLine(u"not attached"));

    ASSERT_TRUE(trace.open(path.string(), false));
    log.attach(path.string(), trace);
    EXPECT_EQ(log.traceFileName(), path.string());
    log.transport(traceLine(u"one"));
    // "KESTEL: " and 1017 characters make a line of 1025: the last character folds.
    log.transport(traceLine(std::u16string(1017, u'y')));
    log.transport(traceLine(u"caf\u00e9 \u20ac"));
    trace.close();
    log.transport(traceLine(u"after close"));  // dropped, no write through a closed file
    log.detach();

    // The e with acute accent comes out as the single byte e9, while the euro sign comes out as
    // its three UTF-8 bytes.
    EXPECT_EQ(lines(path), (std::vector<std::string>{"KESTEL: one", "KESTEL: " + std::string(1016, 'y'),
                                                     "    y", "KESTEL: caf\xe9 \xe2\x82\xac"}));
    fs::remove_all(dir);
}
