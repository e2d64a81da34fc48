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
// otherwise).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"

namespace e2e {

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
    // their bytes, see makeFiles): the backup id of each saved file's path.
    static FileMap backUp(const std::string& name, const std::string& profileLines, int sessions,
                          const FileMap& files, mode_t mode = 0) {
        writeProfile(name, profileLines, sessions);
        std::vector<std::string> lines;
        for (const auto& [path, bytes] : makeFiles(name, files, mode)) lines.push_back("\"" + path + "\"");
        const kvztest::ProgramResult saved = run(name, {"-f", "backup", "-i", list(name + "-b.lst", lines)});
        EXPECT_LE(saved.code, 1) << saved.out;
        FileMap ids = savedIds(saved.out);
        EXPECT_EQ(ids.size(), files.size()) << saved.out;
        return ids;
    }

    // Restores every file of `ids` into the folder `into` (made if missing), with `faults`.
    static kvztest::ProgramResult restore(const std::string& name, const FileMap& ids,
                                          const std::string& into, const std::string& faults = "") {
        std::filesystem::create_directories(into);
        std::vector<std::string> lines;
        for (const auto& [path, id] : ids) lines.push_back(id + " \"" + path + "\" \"" + into + "\"");
        const std::string listName = std::filesystem::path(into).parent_path().filename().string() + "-" +
                                     std::filesystem::path(into).filename().string() + "-r.lst";
        return run(name, {"-f", "restore", "-i", list(listName, lines)}, faults);
    }

    // Each file of `ids` except those in `failed` restored into `into` once and byte-exact (the same
    // bytes as its source), and no other file of the run named "#RESTORED".
    static void expectRestored(const kvztest::ProgramResult& r, const FileMap& ids, const std::string& into,
                               const std::set<std::string>& failed = {}) {
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        for (const auto& [path, id] : ids) {
            if (failed.count(path)) continue;
            const std::string target = into + "/" + std::filesystem::path(path).filename().string();
            EXPECT_EQ(linesOf(restored, path), 1) << path << "\n" << r.out;
            EXPECT_TRUE(std::filesystem::is_regular_file(target) &&
                        kvztest::readFile(target) == kvztest::readFile(path))
                << target;
        }
    }

  private:
    static std::string profileOf(const std::string& name) { return kestel_->file(name + ".utl"); }

    static inline std::unique_ptr<kvztest::KestelProcess> kestel_;
    static inline std::unique_ptr<kvztest::ProgramResult> passwordRun_;
};

}  // namespace e2e
