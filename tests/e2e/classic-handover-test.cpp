// Backups of the earlier generation's engine, read back through datamover and the real service:
// with V2RESTORE set, files without a stub of this generation go to the earlier engine in the
// datamover process, whose agents restore them byte-exact and answer the inquiry.
#include "tests/e2e/classic-handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/classic-config.h"
#include "tests/support/kestel-process.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"
#include "tests/support/text-count.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
namespace {

TEST_F(ClassicHandOver, ClassicBackupsAreRestoredAndInquiredThroughDatamover) {
    for (const char* compression : {"RL_COMPRESSION 0\n", "RL_COMPRESSION 1\n"}) {
        SCOPED_TRACE(compression);
        writeClassicProfile(std::string("MULTIPLEXING 3\n") + compression);
        const std::vector<std::string> files = makeFiles();
        std::string names;
        for (const std::string& f : files) names += f + "\n";
        const ProgramResult b = classic("backup", names);
        ASSERT_EQ(b.code, 0) << b.out << b.err;
        ASSERT_EQ(kvztest::occurrences(b.out, "#SAVED "), files.size()) << b.out;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;
        const std::string objects =
            kestel_.store().admin({"list-objects", "--store", kestel_.store().storeDir()});
        EXPECT_NE(objects.find("zuqmux"), std::string::npos) << objects;
        EXPECT_NE(objects.find("/mux"), std::string::npos) << objects;

        std::vector<std::string> originals;
        std::vector<int64_t> mtimes;
        for (const std::string& f : files) {
            originals.push_back(kvztest::readFile(f));
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            mtimes.push_back(st.st_mtime);
            std::filesystem::remove(f);
        }
        // Every file back in its place, the second one into another folder.
        const std::string other = kestel_.file("restored");
        std::filesystem::remove_all(other);
        std::filesystem::create_directories(other);
        std::string restoreList;
        for (size_t i = 0; i < files.size(); ++i)
            restoreList += bid + " " + files[i] + (i == 1 ? " " + other : "") + "\n";
        const ProgramResult r = datamover("restore", restoreList);
        EXPECT_EQ(r.code, cleanCode(r)) << r.out << r.err;
        EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED "), files.size()) << r.out << r.err;
        EXPECT_EQ(classicDiagnostics(r.out), "") << r.out;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string where =
                i == 1 ? other + "/" + std::filesystem::path(files[i]).filename().string() : files[i];
            EXPECT_TRUE(kvztest::readFile(where) == originals[i]) << where;
            struct stat st {};
            ASSERT_EQ(::stat(where.c_str(), &st), 0) << where;
            EXPECT_EQ(st.st_mtime, mtimes[i]) << where;
        }

        const ProgramResult q = datamover("inquire", bid + " " + files[2] + "\n");
        EXPECT_EQ(q.code, 0) << q.out << q.err;
        EXPECT_NE(q.out.find("#BACKUP " + bid + " " + files[2]), std::string::npos) << q.out << q.err;

        const ProgramResult d = classic("delete", bid + "\n");
        EXPECT_EQ(d.code, 0) << d.out;
        const ProgramResult gone = datamover("inquire", bid + " " + files[2] + "\n");
        EXPECT_NE(gone.out.find("#NOTFOUND"), std::string::npos) << gone.out << gone.err;
    }
    EXPECT_TRUE(kestel_.running());
}

// A handed-over restore into a folder that its agents' requests carry is restored byte-exact also
// when the whole target is beyond 255 characters; a longer folder fails the file with "#ERROR",
// the reason and exit code 2, and it is never reported missing.
TEST_F(ClassicHandOver, LongTargetsOfAHandedOverRestoreAreRestoredOrFailed) {
    writeClassicProfile("FILE_RETRIES 1\n");
    const std::string file = data_ + "/" + std::string(100, 'a');
    std::ofstream(file) << "contents of a long name\n";
    const ProgramResult saved = classic("backup", file + "\n");
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;
    std::filesystem::remove(file);

    std::string folder = kestel_.file("restored");
    while (folder.size() < 250) folder += "/" + std::string(30, 'd');
    folder = folder.substr(0, 255);
    const std::string longFolder = folder + "/" + std::string(300 - folder.size() - 1, 'e');
    std::filesystem::create_directories(longFolder);
    const std::string target = folder + "/" + std::string(100, 'a');
    const ProgramResult r = datamover("restore", bid + " " + file + " " + folder + "\n");
    EXPECT_EQ(r.code, cleanCode(r)) << r.out << r.err;
    EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + file + "\n"), 1u) << r.out << r.err;
    EXPECT_EQ(kvztest::readFile(target), "contents of a long name\n");

    const ProgramResult refused = datamover("restore", bid + " " + file + " " + longFolder + "\n");
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_EQ(kvztest::occurrences(refused.out, "#ERROR " + file + "\n"), 1u) << refused.out;
    EXPECT_EQ(kvztest::occurrences(refused.out, "#"), 1u) << refused.out;
    EXPECT_NE(refused.out.find("The target folder is 300 characters long"), std::string::npos) << refused.out;
    EXPECT_FALSE(std::filesystem::exists(longFolder + "/" + std::string(100, 'a')));
    EXPECT_TRUE(kestel_.running());
}

// A store that refuses the earlier engine's agents answers no query: each handed-over file and
// each inquired line fails with "#ERROR" and exit code 2, none is reported missing. One refused
// query costs only its retry.
TEST_F(ClassicHandOver, RefusedQueriesOfTheClassicAgentsFailTheirFilesThroughDatamover) {
    writeClassicProfile("RETRY 0\nFILE_RETRIES 1\n");
    const std::string a = data_ + "/a", b = data_ + "/b";
    for (const std::string& f : {a, b}) std::ofstream(f) << "contents of " << f << "\n";
    const ProgramResult saved = classic("backup", a + "\n" + b + "\n");
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;
    const std::string restoreList = bid + " " + a + "\n" + bid + " " + b + "\n";

    writeClassicProfile("RETRY 0\nFILE_RETRIES 1\n", faultyAgent(1, "vlqInit:*:137"));
    const ProgramResult r = datamover("restore", restoreList);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    for (const std::string& f : {a, b})
        EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + f + "\n"), 1u) << r.out;
    EXPECT_EQ(kvztest::occurrences(r.out, "#"), 2u) << r.out;
    const ProgramResult q = datamover("inquire", bid + " " + a + "\n");
    EXPECT_EQ(q.code, 2) << q.out << q.err;
    EXPECT_EQ(kvztest::occurrences(q.out, "#ERROR " + a + "\n"), 1u) << q.out;
    EXPECT_EQ(kvztest::occurrences(q.out, "#NOTFOUND"), 0u) << q.out;

    writeClassicProfile("RETRY 0\nFILE_RETRIES 1\n", faultyAgent(1, "vlqBeginQuery:1:2900"));
    for (const std::string& f : {a, b}) std::filesystem::remove(f);
    const ProgramResult once = datamover("restore", restoreList);
    EXPECT_EQ(once.code, cleanCode(once)) << once.out << once.err;
    for (const std::string& f : {a, b}) {
        EXPECT_EQ(kvztest::occurrences(once.out, "#RESTORED " + bid + " " + f + "\n"), 1u) << once.out;
        EXPECT_EQ(kvztest::readFile(f), "contents of " + f + "\n");
    }
    EXPECT_EQ(kvztest::occurrences(once.out, "#"), 2u) << once.out;
    EXPECT_TRUE(kestel_.running());
}

// A name no query can carry, among two stored files of the earlier engine, in a handed-over
// restore list and an inquire list: the name gets its own "#ERROR" line and the reason, the run
// exits 2, and the two files are restored byte-exact (and found).
TEST_F(ClassicHandOver, AnOverlongNameFailsAloneAndTheOtherFilesAreRestored) {
    writeClassicProfile("FILE_RETRIES 1\n");
    const std::string a = data_ + "/a", b = data_ + "/b";
    for (const std::string& f : {a, b}) std::ofstream(f) << "contents of " << f << "\n";
    const ProgramResult saved = classic("backup", a + "\n" + b + "\n");
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;
    for (const std::string& f : {a, b}) std::filesystem::remove(f);
    const std::string overlong = data_ + "/" + std::string(333 - data_.size() - 1, 'n');
    ASSERT_EQ(overlong.size(), 333u);

    const std::string list = bid + " " + a + "\n" + bid + " " + overlong + "\n" + bid + " " + b + "\n";
    const ProgramResult r = datamover("restore", list);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + overlong + "\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("333 bytes long"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
    for (const std::string& f : {a, b}) {
        EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + f + "\n"), 1u) << r.out;
        EXPECT_EQ(kvztest::readFile(f), "contents of " + f + "\n");
    }
    EXPECT_EQ(kvztest::occurrences(r.out, "#"), 3u) << r.out;

    const ProgramResult q = datamover("inquire", list);
    EXPECT_EQ(q.code, 2) << q.out << q.err;
    EXPECT_EQ(kvztest::occurrences(q.out, "#ERROR " + overlong + "\n"), 1u) << q.out;
    for (const std::string& f : {a, b})
        EXPECT_EQ(kvztest::occurrences(q.out, "#BACKUP " + bid + " " + f + "\n"), 1u) << q.out;
    EXPECT_EQ(kvztest::occurrences(q.out, "#NOTFOUND"), 0u) << q.out;
    EXPECT_TRUE(kestel_.running());
}

// An earlier engine whose agent never connects fails: every handed-over file gets one "#ERROR"
// line, the engine's diagnostics stay off the standard output, and the run exits 2: the service
// never heard of these files, so its stop value cannot lower the code to a warning's.
TEST_F(ClassicHandOver, AFailedClassicRunFailsEveryHandedOverFile) {
    std::ofstream(kestel_.profile() + ".v2") << kvztest::classicProfile(
        "/bin/true", 2, Kestel::kServer, Kestel::kNode, Kestel::kClass, kestel_.file("initQX4.zuq"), "");
    const std::string a = data_ + "/never-a", b = data_ + "/never-b";
    const ProgramResult r = datamover("restore", "#NULL " + a + "\n#NULL " + b + "\n");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + a + "\n"), 1u) << r.out;
    EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + b + "\n"), 1u) << r.out;
    EXPECT_EQ(kvztest::occurrences(r.out, "#"), 2u) << r.out;
    EXPECT_EQ(classicDiagnostics(r.out), "") << r.out;
    EXPECT_NE(r.err.find("The backagent process did not connect\nExiting program.\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(kestel_.running());
}

// What stands at one target name, and how many files an object holds.
struct TargetRow {
    kvztest::PlantedKind kind;
    int multiplexing;
};

void PrintTo(const TargetRow& row, std::ostream* out) {
    *out << kvztest::plantedName(row.kind) << ", MULTIPLEXING " << row.multiplexing;
}

class ClassicHandOverTarget : public ClassicHandOver, public ::testing::WithParamInterface<TargetRow> {};

// A handed-over restore by root into a sticky folder everybody can write, in which another user
// put a link, a file, a FIFO (with a reader) or a folder at x2's target, the middle file of a
// request when multiplexed: x2 alone fails, once, with "#ERROR", and is not tried again; what stood
// there is left as it was; every other file, also of x2's request and root's existing file among
// them, is restored byte-exact and the run ends with exit code 2.
TEST_P(ClassicHandOverTarget, AnotherUsersEntryAtATargetCostsThatFileAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted entries belong to another user";
    writeClassicProfile("MULTIPLEXING " + std::to_string(GetParam().multiplexing) + "\n");
    std::map<std::string, std::string> bytes;
    std::string names;
    for (int i = 1; i <= 4; ++i) {
        std::string b(size_t{60000} + static_cast<size_t>(i) * 9000, '\0');
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((k * (i + 5)) % 251);
        const std::string name = data_ + "/x" + std::to_string(i);
        std::ofstream(name, std::ios::binary) << b;
        bytes[name] = b;
        names += name + "\n";
    }
    const ProgramResult saved = classic("backup", names);
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;

    const std::string drop = kestel_.file("drop");
    std::filesystem::create_directories(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
    std::ofstream(drop + "/x1") << std::string(7000, 'e');
    const kvztest::PlantedTarget planted(GetParam().kind, drop + "/x2", kestel_.file("victim"));
    ASSERT_TRUE(planted.made());
    std::string lines;
    for (const auto& [name, b] : bytes) lines += bid + " " + name + " " + drop + "\n";
    const ProgramResult r = datamover("restore", lines);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::string bad = data_ + "/x2";
    EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + bad + "\n"), 1u) << r.out << r.err;
    EXPECT_EQ(kvztest::occurrences(r.out, "#"), 4u) << r.out;
    EXPECT_EQ(kvztest::occurrences(r.out + r.err, "The object '" + bad + "' will be retried"), 0u) << r.out;
    for (const auto& [name, b] : bytes) {
        if (name == bad) continue;
        EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + name + "\n"), 1u) << name << r.out;
        const std::string where = drop + "/" + std::filesystem::path(name).filename().string();
        EXPECT_TRUE(kvztest::readFile(where) == b) << where;
    }
    EXPECT_TRUE(planted.leftAsItWas());
    EXPECT_TRUE(kestel_.running());
}

INSTANTIATE_TEST_SUITE_P(Planted, ClassicHandOverTarget,
                         ::testing::Values(TargetRow{kvztest::PlantedKind::OthersLink, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFile, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFifo, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFolder, 1},
                                           TargetRow{kvztest::PlantedKind::OthersLink, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFile, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFifo, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFolder, 3}),
                         [](const ::testing::TestParamInfo<TargetRow>& info) {
                             return std::string(kvztest::plantedName(info.param.kind)) + "Mux" +
                                    std::to_string(info.param.multiplexing);
                         });

}  // namespace
}  // namespace e2e
