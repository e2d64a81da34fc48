// datamover's command line and its failures before any run: the real program as a child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
namespace {

std::string datamover() {
    return kvztest::KestelProcess::program("datamover");
}

// Each row breaks one rule of the command line: a missing switch or value, an unknown function,
// medium or switch, a leftover word. "Backup" fails beside a valid "backup", so the function's
// name is case-sensitive, and an empty list name counts as none.
TEST(DatamoverCommand, ABadCommandLineGivesTheUsageAndExit2) {
    kvztest::TempDir dir("kvz-dm");
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-x"},
        {"-f"},
        {"-f", "archive", "-p", "p", "-i", "i"},
        {"-f", "Backup", "-p", "p", "-i", "i"},
        {"-f", "backup", "-i", "i"},
        {"-f", "backup", "-p", "p"},
        {"-f", "restore", "-p", "p", "-i", ""},
        {"-f", "backup", "-p", "p", "-i", "i", "-m", "tape"},
        {"-f", "backup", "-p", "p", "-i", "i", "extra"},
        {"-f", "backup", "-p", "p", "-i", "i", "-o"},
    };
    for (const std::vector<std::string>& args : lines) {
        std::string shown;
        // Brackets keep an empty argument visible in a failure message: the row ending in "" shows
        // as [-f][restore][-p][p][-i][].
        for (const std::string& a : args) shown += "[" + a + "]";
        const ProgramResult r = runProgram(datamover(), args, {"KESTEL_PORT=1"}, dir.path());
        EXPECT_EQ(r.code, 2) << shown;
        EXPECT_NE(r.err.find("datamover: "), std::string::npos) << shown << r.err;
        EXPECT_NE(r.err.find("usage: datamover -f "), std::string::npos) << shown << r.err;
        // The complaint and the usage go to stderr alone; stdout has to stay empty.
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(DatamoverCommand, AnUnwritableOutputListFailsBeforeTheRun) {
    kvztest::TempDir dir("kvz-dm");
    // Nothing creates no/such/dir in the fresh temporary folder, so the list cannot be opened for
    // writing.
    const ProgramResult r =
        runProgram(datamover(), {"-f", "backup", "-p", "p", "-i", "i", "-o", dir.path() + "/no/such/dir/out"},
                   {}, dir.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot write the output list"), std::string::npos) << r.err;
}

TEST(DatamoverCommand, WithTheServiceDownTheRunFailsWithAClearMessage) {
    kvztest::TempDir dir("kvz-dm");
    // No service is started on this port, so the connection is refused.
    const uint16_t port = kvztest::KestelProcess::freePort();
    const ProgramResult r =
        runProgram(datamover(), {"-f", "backup", "-p", dir.path() + "/initQX4.utl", "-i", dir.path() + "/in"},
                   {"KESTEL_PORT=" + std::to_string(port)}, dir.path());
    EXPECT_EQ(r.code, 2);
    // Unlike the failures above, this one is reported on stdout, with the system's reason beside
    // the message number.
    EXPECT_NE(r.out.find("QZW2001E"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e
