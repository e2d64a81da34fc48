// Test helper of the end-to-end tests: the datamover road as a test suite's fixture. One service
// (kestel -console) and one store serve the whole suite, and its node password is stored once; a
// case writes profiles of its own into the service's folder, makes files, backs them up and
// restores them, and reads the result lines. A layout's profile, files and backup are made once
// and reused by every restore of it. Every run has its own working folder and a bound that only
// catches a run that never ends. Header only.
//
//   class MyTable : public e2e::DatamoverSuite {};
//   TEST_F(MyTable, X) { auto ids = backUp("x", "MULTIPLEXING 2\n", 2, files); ... }
//
// A suite that plants other users' entries calls needsRoot() in SetUp (the case is skipped
// otherwise). A case that acts while a run goes on starts it with startRestore and watches
// outputSoFar.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {

// A layout of the road: sessions and MULTIPLEXING (files of one set per session), compression
// on or off. A parameter of the tables; gtest names a row by its name.
struct Layout {
    const char* name;
    int sessions;
    int mux;
    bool compressed = false;
};

inline void PrintTo(const Layout& l, std::ostream* out) {
    *out << l.name;
}

// The profile lines a layout sets.
inline std::string layoutLines(const Layout& l) {
    return "MULTIPLEXING " + std::to_string(l.mux) + "\n" + (l.compressed ? "RL_COMPRESSION 1\n" : "");
}

// A run that never ends is the fault; a healthy one takes some seconds of the engine's pauses.
constexpr int kDatamoverRunLimitSeconds = 240;

// file path -> its bytes, or file path -> its backup id.
using FileMap = std::map<std::string, std::string>;

// The backup id of each "#SAVED" file of a run's output.
inline FileMap savedIds(const std::string& out) {
    FileMap ids;
    for (const std::string& line : tagged(out, "#SAVED")) {
        const size_t blank = line.find(' ');
        ids[line.substr(blank + 1)] = line.substr(0, blank);
    }
    return ids;
}

// How many lines `tag` name `file` in a run's output.
inline int linesOf(const std::map<std::string, int>& named, const std::string& file) {
    const auto it = named.find(file);
    return it == named.end() ? 0 : it->second;
}

class DatamoverSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = std::make_unique<kvztest::KestelProcess>();
        kestel_->writeProfile();
        kestel_->start();
        passwordRun_ = std::make_unique<kvztest::ProgramResult>(kvztest::storeNodePassword(*kestel_));
    }
    static void TearDownTestSuite() {
        backups_.clear();
        passwordRun_.reset();
        kestel_.reset();
    }
    void SetUp() override { ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err; }

    // Skips the case unless it runs as root (planted entries are given to another user).
    static bool needsRoot() { return ::geteuid() == 0; }

    static kvztest::KestelProcess& kestel() { return *kestel_; }
    static std::string file(const std::string& name) { return kestel_->file(name); }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }

    // Writes the profile `name`.utl in the service's folder (the service's own lines, then these).
    static void writeProfile(const std::string& name, const std::string& lines, int sessions) {
        kestel_->writeProfile(lines, sessions, profileOf(name));
    }

    // datamover with the profile `name`.utl in a folder of its own; `faults` for the store.
    static kvztest::ProgramResult run(const std::string& name, std::vector<std::string> args,
                                      const std::string& faults = "") {
        DatamoverCall call;
        call.profile = profileOf(name);
        call.folder = call.profile + ".d";
        call.environment = faultRules(faults);
        call.seconds = kDatamoverRunLimitSeconds;
        std::filesystem::create_directories(call.folder);
        return runDatamover(*kestel_, std::move(args), call);
    }

    // Files of a new folder `name`-data: their names (in the folder) and bytes, of mode `mode`
    // (0: as made); their paths.
    static FileMap makeFiles(const std::string& name, const FileMap& files, mode_t mode = 0) {
        const std::string dir = file(name + "-data");
        std::filesystem::create_directories(dir);
        FileMap paths;
        for (const auto& [leaf, bytes] : files) {
            const std::string path = dir + "/" + leaf;
            std::ofstream(path, std::ios::binary) << bytes;
            if (mode != 0) std::filesystem::permissions(path, std::filesystem::perms(mode));
            paths[path] = bytes;
        }
        return paths;
    }

    // Writes the profile and backs up the files given (names in a new folder `name`-data and
    // their bytes, see makeFiles), with `faults` for the store: the backup id of each saved file's
    // path. Every file is saved, with warnings at the most.
    static FileMap backUp(const std::string& name, const std::string& profileLines, int sessions,
                          const FileMap& files, mode_t mode = 0, const std::string& faults = "") {
        return savedIds(backUpRun(name, profileLines, sessions, files, mode, faults).out);
    }

    // backUp once per `name` for the suite: the run of the first call, which later calls get again.
    static const kvztest::ProgramResult& backUpOnce(const std::string& name, const std::string& profileLines,
                                                    int sessions, const FileMap& files,
                                                    const std::string& faults = "") {
        auto it = backups_.find(name);
        if (it == backups_.end())
            it = backups_.emplace(name, backUpRun(name, profileLines, sessions, files, 0, faults)).first;
        return it->second;
    }

    // Whether backUpOnce made the backup `name` already.
    static bool backedUp(const std::string& name) { return backups_.count(name) > 0; }

    // Restores every file of `ids` into the folder `into` (made if missing), with `faults`.
    static kvztest::ProgramResult restore(const std::string& name, const FileMap& ids,
                                          const std::string& into, const std::string& faults = "") {
        return run(name, restoreArgs(ids, into), faults);
    }

    // The same restore beside the case: its output so far is outputSoFar(name).
    static std::future<kvztest::ProgramResult> startRestore(const std::string& name, const FileMap& ids,
                                                            const std::string& into,
                                                            const std::string& faults = "") {
        std::vector<std::string> args = restoreArgs(ids, into);
        return std::async(std::launch::async, [name, args, faults] { return run(name, args, faults); });
    }

    // What the run of profile `name` going on (or ended last) has written to its output.
    static std::string outputSoFar(const std::string& name) {
        std::ifstream in(profileOf(name) + ".d/child.out", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Each file of `ids` except those in `failed` restored into `into` once and byte-exact (the same
    // bytes as its source), with no "#ERROR" line.
    static void expectRestored(const kvztest::ProgramResult& r, const FileMap& ids, const std::string& into,
                               const std::set<std::string>& failed = {}) {
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> lost = namedFiles(r.out, "#ERROR");
        for (const auto& [path, id] : ids) {
            if (failed.count(path)) continue;
            const std::string target = into + "/" + std::filesystem::path(path).filename().string();
            EXPECT_EQ(linesOf(restored, path), 1) << path << "\n" << r.out;
            EXPECT_EQ(linesOf(lost, path), 0) << path << "\n" << r.out;
            EXPECT_TRUE(std::filesystem::is_regular_file(target) &&
                        kvztest::readFile(target) == kvztest::readFile(path))
                << target;
        }
    }

    // Each file of `lost` (source paths) named by one "#ERROR" line, by no "#RESTORED" or "#SAVED"
    // one, and never said to be retried: its fault cost it alone, at once.
    static void expectLostAlone(const kvztest::ProgramResult& r, const std::set<std::string>& lost) {
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> saved = namedFiles(r.out, "#SAVED");
        for (const std::string& path : lost) {
            EXPECT_EQ(linesOf(failed, path), 1) << path << "\n" << r.out;
            EXPECT_EQ(linesOf(restored, path) + linesOf(saved, path), 0) << path << "\n" << r.out;
            EXPECT_EQ(kvztest::occurrences(r.out, "The object '" + path + "' will be retried"), 0u)
                << path << "\n"
                << r.out;
        }
    }

  private:
    static std::string profileOf(const std::string& name) { return kestel_->file(name + ".utl"); }

    static std::vector<std::string> restoreArgs(const FileMap& ids, const std::string& into) {
        std::filesystem::create_directories(into);
        std::vector<std::string> lines;
        for (const auto& [path, id] : ids) lines.push_back(id + " \"" + path + "\" \"" + into + "\"");
        const std::string listName = std::filesystem::path(into).parent_path().filename().string() + "-" +
                                     std::filesystem::path(into).filename().string() + "-r.lst";
        return {"-f", "restore", "-i", list(listName, lines)};
    }

    static kvztest::ProgramResult backUpRun(const std::string& name, const std::string& profileLines,
                                            int sessions, const FileMap& files, mode_t mode,
                                            const std::string& faults) {
        writeProfile(name, profileLines, sessions);
        std::vector<std::string> lines;
        for (const auto& [path, bytes] : makeFiles(name, files, mode)) lines.push_back("\"" + path + "\"");
        kvztest::ProgramResult saved =
            run(name, {"-f", "backup", "-i", list(name + "-b.lst", lines)}, faults);
        EXPECT_LE(saved.code, 1) << saved.out;
        EXPECT_EQ(savedIds(saved.out).size(), files.size()) << saved.out;
        return saved;
    }

    static inline std::unique_ptr<kvztest::KestelProcess> kestel_;
    static inline std::unique_ptr<kvztest::ProgramResult> passwordRun_;
    static inline std::map<std::string, kvztest::ProgramResult> backups_;
};

}  // namespace e2e
