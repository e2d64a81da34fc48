// A handed-over restore of the earlier engine's backups (datamover with V2RESTORE, the real
// service and agents) onto targets where root's device or FIFO, a regular file or nothing stands,
// with and without one transient read fault in the first restoring agent: a device or FIFO is
// never removed or replaced by a regular file, and every file reported restored holds its bytes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/classic-handover.h"
#include "tests/e2e/datamover-run.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/classic-config.h"
#include "tests/support/kestel-process.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::Standing;
using kvztest::standingName;
using Kestel = kvztest::KestelProcess;

// The suite's service and store; the earlier engine's profiles and its hand-over runs beside them.
class ClassicHandOverTargets : public DatamoverSuite {
  protected:
    static void SetUpTestSuite() {
        if (!needsRoot()) return;
        DatamoverSuite::SetUpTestSuite();
        writeClassicConfigOf(kestel());
    }
    void SetUp() override {
        if (!needsRoot()) GTEST_SKIP() << "needs root: the planted devices";
        DatamoverSuite::SetUp();
    }

    // The service's profile `name`.utl and beside it the earlier engine's, `name`.utl.v2.
    static std::string profiles(const std::string& name, const std::string& agent, int sessions,
                                const std::string& lines) {
        writeProfile(name, "", 1);
        const std::string profile = file(name + ".utl");
        writeClassicProfileOf(kestel(), profile, agent, sessions, lines);
        return profile;
    }

    static ProgramResult classicBackup(const std::string& profile, const std::string& list) {
        std::ofstream(profile + ".lis") << list;
        return classicRun(kestel(), profile, "backup", profile + ".lis");
    }

    // datamover with V2RESTORE set and the profile `profile`, in a folder of its own.
    static ProgramResult handOver(const std::string& profile, const std::vector<std::string>& lines) {
        DatamoverCall call;
        call.profile = profile;
        call.caller = "BRRESTORE";
        call.environment = {"V2RESTORE=1", "ZUQ_CATALOG=/nonexistent"};
        call.folder = profile + ".d";
        std::filesystem::create_directories(call.folder);
        const std::string list = profile + ".in";
        {
            std::ofstream out(list);
            for (const std::string& line : lines) out << line << "\n";
        }
        return runDatamover(kestel(), {"-f", "restore", "-i", list}, call);
    }
};

TEST_F(ClassicHandOverTargets, ADeviceOrFifoAtATargetIsNeverRemovedOrReplaced) {
    struct Row {
        int multiplexing;
        int sessions;
        bool fault;
        std::vector<Standing> targets;  // x1, x2, ...
    };
    const std::vector<Standing> writable = {Standing::File, Standing::Nothing, Standing::CharDevice};
    const std::vector<Row> rows = {
        {1, 1, false, writable},
        {1, 2, true, writable},
        {3, 1, true, writable},
        {3, 3, false, writable},
        {3, 1, true, {Standing::Nothing, Standing::Fifo, Standing::File}},
    };
    for (int mux : {1, 3}) {
        SCOPED_TRACE("MULTIPLEXING " + std::to_string(mux));
        const std::string lines = "MULTIPLEXING " + std::to_string(mux) + "\nFILE_RETRIES 2\nRETRY 0\n";
        FileMap contents;
        for (int i = 1; i <= 3; ++i) {
            std::string bytes(300000 + static_cast<size_t>(i) * 7001, '\0');
            for (size_t k = 0; k < bytes.size(); ++k)
                bytes[k] = static_cast<char>((k * 13 + static_cast<size_t>(i + mux) * 29 + k / 4096) % 253);
            contents["x" + std::to_string(i)] = bytes;
        }
        std::vector<std::string> files, originals;
        std::string list;
        for (const auto& [path, bytes] : makeFiles("data" + std::to_string(mux), contents)) {
            files.push_back(path);
            originals.push_back(bytes);
            list += path + "\n";
        }
        const ProgramResult b = classicBackup(
            profiles("saved" + std::to_string(mux), Kestel::program("backagent"), 1, lines), list);
        ASSERT_EQ(b.code, 0) << b.out << b.err;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;

        std::vector<size_t> mine;
        for (size_t k = 0; k < rows.size(); ++k)
            if (rows[k].multiplexing == mux) mine.push_back(k);
        std::vector<std::string> profilesOf(rows.size()), drops(rows.size());
        std::vector<std::vector<std::string>> inputs(rows.size());
        std::vector<int> readers;
        for (size_t k : mine) {
            const Row& row = rows[k];
            const std::string name = "row" + std::to_string(k);
            // The third read of the agent's first object: within its first file's data, or within the
            // multiplexed stream of three (a request of one file alone is read in ten or more).
            const std::string faults = "vlqGetData:3:2900";
            const std::string agent = row.fault
                                          ? kvztest::writeFaultyAgent(file(name + ".agent"),
                                                                      Kestel::program("backagent"), 2, faults)
                                          : Kestel::program("backagent");
            profilesOf[k] = profiles(name, agent, row.sessions, lines);
            drops[k] = file(name + ".drop");
            std::filesystem::remove_all(drops[k]);
            std::filesystem::create_directories(drops[k]);
            for (size_t i = 0; i < row.targets.size(); ++i) {
                int reader = -1;
                ASSERT_TRUE(
                    kvztest::plantStanding(row.targets[i], drops[k] + "/x" + std::to_string(i + 1), &reader))
                    << standingName(row.targets[i]);
                if (reader >= 0) readers.push_back(reader);
                inputs[k].push_back(bid + " " + files[i] + " " + drops[k]);
            }
        }
        std::vector<ProgramResult> results(rows.size());
        {
            std::vector<std::thread> runs;
            for (size_t k : mine)
                runs.emplace_back([&, k] { results[k] = handOver(profilesOf[k], inputs[k]); });
            for (std::thread& t : runs) t.join();
        }
        for (int fd : readers) ::close(fd);
        for (size_t k : mine) {
            const Row& row = rows[k];
            SCOPED_TRACE("row " + std::to_string(k) + ": " + std::to_string(row.sessions) + " sessions" +
                         (row.fault ? ", one read fault" : ""));
            const ProgramResult& r = results[k];
            const std::vector<std::string> restored = tagged(r.out, "#RESTORED");
            bool lasting = false;
            for (size_t i = 0; i < row.targets.size(); ++i) {
                const Standing s = row.targets[i];
                SCOPED_TRACE(std::string("x") + std::to_string(i + 1) + " onto " + standingName(s));
                const std::string where = drops[k] + "/x" + std::to_string(i + 1);
                const bool done = r.out.find("#RESTORED " + bid + " " + files[i] + "\n") != std::string::npos;
                struct stat st {};
                ASSERT_EQ(::lstat(where.c_str(), &st), s == Standing::Nothing && !done ? -1 : 0) << r.out;
                EXPECT_TRUE(kvztest::restoredOnto(s, where, done, originals[i])) << r.out;
                if (!kvztest::takesTheFile(s)) lasting = true;
            }
            EXPECT_TRUE(tagged(r.out, "#NOTFOUND").empty()) << r.out;
            if (lasting) {
                EXPECT_EQ(r.code, 2) << r.out << r.err;
            } else {
                EXPECT_EQ(restored.size(), row.targets.size()) << r.out << r.err;
                EXPECT_LE(r.code, 1) << r.out << r.err;
            }
        }
    }
}

// A handed-over restore of six files multiplexed by three onto the targets of RunTargetKinds, with
// one refused read in the first restoring agent: a second name of a file the run reached gets its
// own "#ERROR" and the first keeps it; the read costs a retry, never the run; nothing the run did
// not make is removed, and every file reported restored is byte-exact.
TEST_F(ClassicHandOverTargets, EveryTargetIsJudgedByTheFileItIsUnderAReadFault) {
    const std::string lines = "MULTIPLEXING 3\nFILE_RETRIES 2\nRETRY 0\n";
    FileMap contents;
    for (const std::string& leaf : kvztest::RunTargetKinds::leaves(false)) {
        std::string bytes(300000 + contents.size() * 7001, '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 17 + contents.size() * 31 + k / 4096) % 253);
        contents[leaf] = bytes;
    }
    std::string list;
    for (const auto& [path, bytes] : makeFiles("kinds", contents)) list += path + "\n";
    const ProgramResult b =
        classicBackup(profiles("kinds-saved", Kestel::program("backagent"), 1, lines), list);
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    const std::string agent =
        kvztest::writeFaultyAgent(file("kinds.agent"), Kestel::program("backagent"), 2, "vlqGetData:3:2900");
    const kvztest::RunTargetKinds at(file("kinds-restored"), false);
    ASSERT_TRUE(at.made());
    const auto storedName = [](const std::string& leaf) { return file("kinds-data/" + leaf); };
    std::vector<std::string> input;
    for (const std::string& leaf : kvztest::RunTargetKinds::leaves(false))
        input.push_back(bid + " " + storedName(leaf) + " " + at.into());
    const ProgramResult r = handOver(profiles("kinds-restore", agent, 1, lines), input);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(at.judged(r.out, storedName, contents, true));
    EXPECT_NE(r.out.find("will be retried"), std::string::npos) << r.out;
}

// A handed-over restore (three files multiplexed a request) onto existing files and new names, as
// rows of a table: the suite's folder, a tiny tmpfs with room for one copy only, one taken to lack
// unnamed files and hard links, with and without a refused read in the first restoring agent.
// Every file is restored byte-exact; an existing file (smaller, equal, larger, another owner's of
// mode 0640, a hard link) keeps its inode, owner, group, links and its own mode; no temporary name
// is left beside them.
TEST_F(ClassicHandOverTargets, AnExistingFileKeepsWhatItIsOnEveryFileSystem) {
    const std::string lines = "MULTIPLEXING 3\nFILE_RETRIES 2\nRETRY 0\n";
    constexpr size_t kKiB = 1024;
    using Stands = kvztest::Existing;
    enum class Fs { Normal, Tiny, Lacking };
    struct Target {
        const char* leaf;
        Stands stands;
        size_t oldBytes;
    };
    struct Row {
        const char* what;
        Fs fs;
        bool fault;
        std::vector<Target> targets;
    };
    const std::map<std::string, size_t> sizes = {
        {"n", 300 * kKiB}, {"s", 2560 * kKiB}, {"f", 300 * kKiB}, {"h", 300 * kKiB}, {"e", 700 * kKiB}};
    FileMap contents;
    for (const auto& [leaf, size] : sizes) {
        std::string bytes(size, '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 19 + size / 1024 + k / 4096) % 251);
        contents[leaf] = bytes;
    }
    std::string list;
    for (const auto& [path, bytes] : makeFiles("keeps", contents)) list += path + "\n";
    const ProgramResult b =
        classicBackup(profiles("keeps-saved", Kestel::program("backagent"), 1, lines), list);
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    const std::vector<Target> all = {{"n", Stands::Nothing, 0},
                                     {"s", Stands::File, 100 * kKiB},
                                     {"e", Stands::File, 700 * kKiB},
                                     {"f", Stands::Foreign, 100 * kKiB},
                                     {"h", Stands::HardLink, 900 * kKiB}};
    const Row rows[] = {
        {"normal", Fs::Normal, false, all},
        {"normal, a refused read", Fs::Normal, true, all},
        {"lacking", Fs::Lacking, false, all},
        {"lacking, a refused read", Fs::Lacking, true, all},
        // Over itself with less room free than the file: written in place.
        {"tiny", Fs::Tiny, false, {{"s", Stands::Foreign, 2560 * kKiB}, {"e", Stands::File, 700 * kKiB}}},
    };
    const std::string agent =
        kvztest::writeFaultyAgent(file("keeps.agent"), Kestel::program("backagent"), 2, "vlqGetData:3:2900");
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.what);
        const std::string into = file("keeps-" + std::to_string(k));
        std::optional<SmallFileSystem> tiny;
        if (row.fs == Fs::Tiny) {
            tiny.emplace(into, 4 * 1024 * kKiB);
            ASSERT_TRUE(tiny->skipReason().empty()) << tiny->skipReason();
            // A tmpfs is made sticky and open to all: another user's file there would be refused.
            ASSERT_EQ(::chmod(into.c_str(), 0755), 0);
        }
        std::filesystem::create_directories(into);
        std::vector<std::string> input;
        std::map<std::string, struct stat> before;
        std::set<std::string> want;
        for (const Target& t : row.targets) {
            input.push_back(bid + " " + file(std::string("keeps-data/") + t.leaf) + " " + into);
            const std::string name = into + "/" + t.leaf;
            want.insert(t.leaf);
            if (t.stands == Stands::HardLink) want.insert(std::string(t.leaf) + ".link");
            ASSERT_TRUE(kvztest::plantExisting(t.stands, name, t.oldBytes, &before[t.leaf]));
        }
        if (row.fs == Fs::Lacking) ::setenv("KVZ_RESTORE_FS_LACKS", "tmpfile,link", 1);
        const ProgramResult r = handOver(profiles("keeps-r" + std::to_string(k),
                                                  row.fault ? agent : Kestel::program("backagent"), 1, lines),
                                         input);
        ::unsetenv("KVZ_RESTORE_FS_LACKS");
        EXPECT_LE(r.code, 1) << r.out << r.err;
        for (const Target& t : row.targets) {
            SCOPED_TRACE(t.leaf);
            const std::string name = into + "/" + t.leaf;
            EXPECT_NE(r.out.find("#RESTORED " + bid + " " + file(std::string("keeps-data/") + t.leaf) + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(kvztest::readFile(name) == contents.at(t.leaf));
            // Its own mode.
            if (t.stands != Stands::Nothing) {
                EXPECT_TRUE(
                    kvztest::staysItself(t.stands, name, before[t.leaf], before[t.leaf].st_mode & 07777));
            }
        }
        EXPECT_EQ(kvztest::namesIn(into), want);
    }
}

}  // namespace
}  // namespace e2e
