// Names of the earlier generation's engine are bytes: one backup of that engine holding names of
// Latin-1 bytes, UTF-8 of two, three and four bytes, bytes that are not UTF-8 and backslashes,
// handed over through datamover and the real service: named by their own bytes in the engine's
// messages, inquired under their own bytes, restored into a folder (where a backslash stays part
// of the name, so "A\x" and "x" are two files) and in place, each byte-exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/classic-handover.h"
#include "tests/support/name-bytes.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

using kvztest::kNameBytes;
using kvztest::ProgramResult;
using kvztest::readFile;

class ClassicNameBytes : public ClassicHandOver {};

TEST_F(ClassicNameBytes, HandedOverFilesAreInquiredAndRestoredUnderTheirOwnBytes) {
    writeClassicProfile("MULTIPLEXING 3\n");

    std::vector<std::string> files;
    std::string names;
    for (size_t i = 0; i < kNameBytes.size(); ++i) {
        files.push_back(data_ + "/" + kNameBytes[i]);
        std::ofstream(files.back(), std::ios::binary) << kvztest::patternBytes(2000 + 53 * i, 3 + i);
        names += files.back() + "\n";
    }
    const ProgramResult b = classic("backup", names);
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    for (const std::string& f : files) {
        EXPECT_EQ(kvztest::occurrences(b.out, " " + f + "\n"), 1u) << f << "\n" << b.out;
        // The engine's messages: no two names alike ("\xE2\x82\xACuro.dat" is not "\xACuro.dat").
        EXPECT_EQ(kvztest::occurrences(b.out, " in process: " + f + " Size: "), 1u) << f << "\n" << b.out;
        EXPECT_EQ(kvztest::occurrences(b.out, " done: " + f + " with "), 1u) << f << "\n" << b.out;
    }
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;

    std::string inquire;
    for (const std::string& f : files) inquire += bid + " " + f + "\n";
    const ProgramResult q = datamover("inquire", inquire);
    EXPECT_LE(q.code, 1) << q.out << q.err;
    for (const std::string& f : files)
        EXPECT_EQ(kvztest::occurrences(q.out, "#BACKUP " + bid + " " + f + "\n"), 1u) << f << "\n" << q.out;
    EXPECT_EQ(kvztest::occurrences(q.out, "#NOTFOUND"), 0u) << q.out;

    const std::string into = kestel_.file("restored");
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
        EXPECT_EQ(readFile(into + "/" + kNameBytes[i]), kvztest::patternBytes(2000 + 53 * i, 3 + i));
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
    EXPECT_TRUE(kestel_.running());
}

}  // namespace
}  // namespace e2e
