// Names of the earlier generation's engine are bytes: one backup of that engine holding names of
// Latin-1 bytes, UTF-8 of two, three and four bytes, bytes that are not UTF-8 and backslashes,
// handed over through datamover and the real service: inquired under their own bytes, restored
// into a folder (where a backslash stays part of the name, so "A\x" and "x" are two files) and in
// place, each byte-exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/classic-config.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
using Kestel = kvztest::KestelProcess;

const std::vector<std::string> kNames = {
    "plain.dat",
    "\xA0\xE9\xFF.dat",
    "caf\xC3\xA9.dat",
    "\xE2\x82\xACuro.dat",
    "\xACuro.dat",
    "\xE6\x97\xA5\xE6\x9C\xAC",
    "\xF0\x9F\x98\x80",
    "bad\xC3\x28\xFE",
    "A\\x",
    "x",
};

TEST(ClassicNameBytes, HandedOverFilesAreInquiredAndRestoredUnderTheirOwnBytes) {
    Kestel kestel;
    kestel.writeProfile();
    kestel.start();
    auto list = [&](const std::string& name, const std::string& text) {
        std::ofstream(kestel.file(name), std::ios::binary) << text;
        return kestel.file(name);
    };
    auto datamover = [&](const std::string& function, const std::string& input,
                         const std::string& standardInput = "") {
        std::vector<std::string> env = kestel.clientEnvironment();
        env.insert(env.end(), {"V2RESTORE=1", "ZUQ_CATALOG=/nonexistent", "BI_CALLER=BRRESTORE",
                               "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        return runProgram(Kestel::program("datamover"),
                          {"-f", function, "-p", kestel.profile(), "-i", list("in.lis", input), "-c"}, env,
                          kestel.folder(), standardInput);
    };
    const ProgramResult p = datamover("password", "", list("pw", std::string(Kestel::kPassword) + "\n"));
    ASSERT_LE(p.code, 1) << p.out << p.err;
    kvztest::writeClassicConfig(kestel.file("initQX4.zuq"), Kestel::kServer, Kestel::kPassword);
    std::ofstream(kestel.profile() + ".v2")
        << kvztest::classicProfile(Kestel::program("backagent"), 2, Kestel::kServer, Kestel::kNode,
                                   Kestel::kClass, kestel.file("initQX4.zuq"), "MULTIPLEXING 3\n");

    const std::string data = kestel.file("data");
    std::filesystem::create_directories(data);
    std::vector<std::string> files;
    std::string names;
    for (size_t i = 0; i < kNames.size(); ++i) {
        files.push_back(data + "/" + kNames[i]);
        std::ofstream(files.back(), std::ios::binary) << kvztest::patternBytes(2000 + 53 * i, 3 + i);
        names += files.back() + "\n";
    }
    const ProgramResult b =
        runProgram(Kestel::program("classic_driver"),
                   {"-p", kestel.profile() + ".v2", "-f", "backup", "-i", list("classic.lis", names), "-c"},
                   {"VLQI_CONFIG=" + kestel.store().optionFile(), "ZUQ_CATALOG=/nonexistent",
                    "SAPBACKUP=", "ORACLE_SID=", "BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"},
                   kestel.folder());
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    for (const std::string& f : files)
        EXPECT_EQ(kvztest::occurrences(b.out, " " + f + "\n"), 1u) << f << "\n" << b.out;
    const size_t at = b.out.find("#SAVED ");
    ASSERT_NE(at, std::string::npos) << b.out;
    const std::string bid = b.out.substr(at + 7, 16);

    std::string inquire;
    for (const std::string& f : files) inquire += bid + " " + f + "\n";
    const ProgramResult q = datamover("inquire", inquire);
    EXPECT_LE(q.code, 1) << q.out << q.err;
    for (const std::string& f : files)
        EXPECT_EQ(kvztest::occurrences(q.out, "#BACKUP " + bid + " " + f + "\n"), 1u) << f << "\n" << q.out;
    EXPECT_EQ(kvztest::occurrences(q.out, "#NOTFOUND"), 0u) << q.out;

    const std::string into = kestel.file("restored");
    std::filesystem::create_directories(into);
    std::string intoList, inPlace;
    for (const std::string& f : files) {
        intoList += bid + " " + f + " " + into + "\n";
        inPlace += bid + " " + f + "\n";
    }
    const ProgramResult r = datamover("restore", intoList);
    EXPECT_LE(r.code, 1) << r.out << r.err;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + files[i] + "\n"), 1u) << r.out;
        EXPECT_EQ(readFile(into + "/" + kNames[i]), kvztest::patternBytes(2000 + 53 * i, 3 + i));
    }
    size_t restored = 0;
    for (const auto& e : std::filesystem::directory_iterator(into)) restored += e.is_regular_file();
    EXPECT_EQ(restored, files.size());

    for (const std::string& f : files) std::filesystem::remove(f);
    const ProgramResult back = datamover("restore", inPlace);
    EXPECT_LE(back.code, 1) << back.out << back.err;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(readFile(files[i]), kvztest::patternBytes(2000 + 53 * i, 3 + i)) << files[i] << "\n"
                                                                                   << back.out;
    EXPECT_TRUE(kestel.running());
}

}  // namespace
}  // namespace e2e
