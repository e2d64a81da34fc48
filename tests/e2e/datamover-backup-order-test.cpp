// Backup ids through the real datamover, two services of one host that share their registry folder
// and a store (or one service alone): backups with overlapping file sets, taken one after another
// through either service and two at once, one through each. Each file's backups get ids in the order they
// were taken, so
// "#NULL" restores the newest bytes of every file, and a restore by each backup's id brings back
// that backup's bytes and changes none of the files it did not save. Every run is bounded in time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kWarnings = 1;  // a run with warnings only (no performance monitor listening)

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

void writeBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One backup: the service it went through, its files with the bytes they held, and its id.
struct Backup {
    std::string name;
    uint16_t port = 0;
    std::map<std::string, std::string> bytes;  // file -> the bytes saved
    std::string id;
};

// Two services of the host sharing their registry folder (the parameter), or one service alone.
class DatamoverBackupOrder : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        kestel_.writeProfile();
        kestel_.start();
        second_ = GetParam() ? kestel_.startAnother() : kestel_.port();
        std::ofstream(kestel_.file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        const ProgramResult signOn = run(kestel_.port(), {"-f", "password"}, kestel_.file("pw"));
        ASSERT_EQ(signOn.code, 0) << signOn.out << signOn.err;
    }

    // A datamover run through the service on `port`, in `folder` (runs at once need one each).
    ProgramResult run(uint16_t port, std::vector<std::string> args, const std::string& input = "",
                      const std::string& folder = "") {
        DatamoverCall call;
        call.port = port;
        call.input = input;
        call.folder = folder;
        return runDatamover(kestel_, std::move(args), call);
    }
    std::string file(int n) const { return kestel_.file("data/f" + std::to_string(n)); }

    // Writes the backup's bytes into its files; the list the backup then runs with.
    std::string prepare(const Backup& b) {
        std::vector<std::string> lines;
        for (const auto& [path, bytes] : b.bytes) {
            writeBytes(path, bytes);
            lines.push_back(quoted(path));
        }
        return writeList(kestel_, b.name + ".lst", lines);
    }
    // The one id of the backup's #SAVED lines, each file saved once.
    static void takeId(Backup& b, const ProgramResult& r) {
        ASSERT_LE(r.code, kWarnings) << b.name << r.out << r.err;
        std::set<std::string> ids;
        std::set<std::string> saved;
        for (const std::string& line : tagged(r.out, "#SAVED")) {
            ids.insert(line.substr(0, line.find(' ')));
            saved.insert(line.substr(line.find(' ') + 1));
        }
        ASSERT_EQ(ids.size(), 1u) << b.name << r.out;
        ASSERT_EQ(saved.size(), b.bytes.size()) << b.name << r.out;
        b.id = *ids.begin();
    }
    Backup backUp(const std::string& name, uint16_t port, const std::vector<int>& files) {
        Backup b{name, port, {}, {}};
        for (int n : files)
            b.bytes[file(n)] = name + " of f" + std::to_string(n) + std::string(40 * n, '.') + "\n";
        const std::string list = prepare(b);
        takeId(b, run(port, {"-f", "backup", "-i", list}));
        return b;
    }

    kvztest::KestelProcess kestel_;
    uint16_t second_ = 0;  // the second service's port, or the first one's
};

TEST_P(DatamoverBackupOrder, OverlappingBackupsRestoreTheNewestAndEachItsOwnBytes) {
    // Early in a minute, so that the chain is likely to share one (it must hold either way).
    ASSERT_TRUE(kvztest::waitUntil([] { return std::time(nullptr) % 60 <= 40; }));
    std::vector<Backup> backups;
    const uint16_t one = kestel_.port();
    backups.push_back(backUp("A", one, {1, 2}));
    backups.push_back(backUp("B", second_, {2, 3}));
    backups.push_back(backUp("C", one, {3, 4}));
    backups.push_back(backUp("D", second_, {4, 1}));
    backups.push_back(backUp("E", one, {5}));
    ASSERT_FALSE(HasFailure());

    // Two at once, one through each service, overlapping in f2 and f3 (which both save as they are).
    Backup e{"F", one, {}, {}};
    Backup f{"G", second_, {}, {}};
    for (int n : {1, 2, 3}) e.bytes[file(n)] = "F and G of f" + std::to_string(n) + "\n";
    for (int n : {2, 3, 4}) f.bytes[file(n)] = "F and G of f" + std::to_string(n) + "\n";
    const std::string listE = prepare(e);
    const std::string listF = prepare(f);
    ProgramResult runE, runF;
    for (const char* folder : {"run-F", "run-G"}) fs::create_directories(kestel_.file(folder));
    std::thread other([&] { runF = run(f.port, {"-f", "backup", "-i", listF}, "", kestel_.file("run-G")); });
    runE = run(e.port, {"-f", "backup", "-i", listE}, "", kestel_.file("run-F"));
    other.join();
    takeId(e, runE);
    takeId(f, runF);
    ASSERT_FALSE(HasFailure());
    backups.push_back(e);
    backups.push_back(f);

    // Each file's ids rise in the order its backups were taken; the two at once differ and come
    // after every earlier backup of their files.
    std::string ids;
    std::map<std::string, std::string> newest;  // file -> its greatest id before the two at once
    std::map<std::string, std::string> latest;  // file -> its newest bytes
    for (const Backup& b : backups) {
        ids += " " + b.name + "=" + b.id;
        for (const auto& [path, bytes] : b.bytes) {
            if (b.name != "F" && b.name != "G") {
                EXPECT_GT(b.id, newest[path]) << b.name << " " << path;
                newest[path] = b.id;
            }
            latest[path] = bytes;
        }
    }
    SCOPED_TRACE(ids);
    SCOPED_TRACE("record: " + readFile(kestel_.file("kestel-backup-ids")) + "\nfirst service:\n" +
                 kestel_.output() +
                 (GetParam() ? "\nsecond service:\n" + readFile(kestel_.file("kestel-2.out")) : ""));
    EXPECT_NE(e.id, f.id);
    for (const Backup* b : {&e, &f})
        for (const auto& entry : b->bytes)
            EXPECT_GT(b->id, newest[entry.first]) << b->name << " " << entry.first;

    // "#NULL": the newest bytes of every file.
    std::vector<std::string> lines;
    for (int n = 1; n <= 5; ++n) {
        writeBytes(file(n), "changed\n");
        lines.push_back("#NULL " + quoted(file(n)));
    }
    const ProgramResult any = run(second_, {"-f", "restore", "-i", writeList(kestel_, "any.lst", lines)});
    EXPECT_LE(any.code, kWarnings) << any.out << any.err;
    EXPECT_EQ(tagged(any.out, "#RESTORED").size(), 5u) << any.out;
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(readFile(file(n)), latest[file(n)]) << "f" << n << any.out;

    // By each id, in place, through either service: that backup's bytes, the other files untouched.
    for (size_t i = 0; i < backups.size(); ++i) {
        const Backup& b = backups[i];
        SCOPED_TRACE(b.name + " " + b.id);
        for (int n = 1; n <= 5; ++n) writeBytes(file(n), "untouched\n");
        std::vector<std::string> wanted;
        for (const auto& entry : b.bytes) wanted.push_back(b.id + " " + quoted(entry.first));
        const ProgramResult r =
            run(i % 2 == 0 ? one : second_,
                {"-f", "restore", "-i", writeList(kestel_, b.name + "-back.lst", wanted)});
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        EXPECT_EQ(tagged(r.out, "#RESTORED").size(), b.bytes.size()) << r.out;
        for (int n = 1; n <= 5; ++n) {
            const auto saved = b.bytes.find(file(n));
            EXPECT_EQ(readFile(file(n)), saved == b.bytes.end() ? "untouched\n" : saved->second) << "f" << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Services, DatamoverBackupOrder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TwoServices" : "OneService";
                         });

}  // namespace
}  // namespace e2e
