// Backups through datamover and the real service into a store that takes two objects per
// transaction, so that the stubs of a set of three files are committed in two chunks; the later
// chunk of the first set is refused once. The retried set is stored once: one stub per file and
// one data object per set; every file restores byte-exact; a delete of the backup id leaves none
// of its objects and a restore of it restores nothing; the prune of MAX_VERSIONS 1 leaves no stub
// without its data; a set whose data object is gone gives its files one result line each while
// the others restore; progress never counts an object twice. The same without the fault is the
// control.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

constexpr int kWarnings = 1;  // no performance monitor listening
constexpr size_t kFiles = 6;
// The third commit of a backup: the data object, the first two stubs, then the last stub of the
// first set.
constexpr const char* kLaterStubChunkRefused = "vlqEndTxn:3:2302:reason=157";

std::string backupIdOf(const std::string& savedLine) {
    return savedLine.substr(0, savedLine.find(' '));
}

class SplitStubCommits : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        kestel_ =
            std::make_unique<kvztest::KestelProcess>(std::vector<std::string>{"--max-txn-objects", "2"});
        kestel_->writeProfile("MULTIPLEXING 3\n");
        kestel_->writeProfile("MULTIPLEXING 3\nMAX_VERSIONS 1\n", 1, pruneProfile());
        kestel_->start();
        std::ofstream(kestel_->file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        const ProgramResult pw = run({"-f", "password"}, "", kestel_->file("pw"));
        ASSERT_LE(pw.code, kWarnings) << pw.out << pw.err;
        fs::create_directories(kestel_->file("data"));
        for (size_t i = 0; i < kFiles; ++i) {
            files_.push_back(kestel_->file("data/file" + std::to_string(i)));
            std::ofstream(files_.back(), std::ios::binary)
                << std::string(3000 + 911 * i, static_cast<char>('k' + i));
        }
    }

    std::string pruneProfile() const { return kestel_->file("prune.utl"); }
    bool faulted() const { return *GetParam() != '\0'; }

    ProgramResult run(std::vector<std::string> args, const std::string& faults = "",
                      const std::string& input = "", const std::string& profile = "") const {
        DatamoverCall call;
        call.profile = profile;
        call.environment = faultRules(faults);
        call.input = input;
        return runDatamover(*kestel_, std::move(args), call);
    }
    std::string list(const std::string& name, const std::vector<std::string>& lines) const {
        return writeList(*kestel_, name, lines);
    }
    std::string listing() const {
        return kestel_->store().admin({"list-objects", "--store", kestel_->store().storeDir()});
    }

    // A backup of the six files with the case's fault: every file saved once under one id, a
    // retry when the fault is set, progress in bounds. The backup id.
    std::string backup(const std::string& profile = "") const {
        const ProgramResult r =
            run({"-f", "backup", "-i", list("backup.lst", files_)}, GetParam(), "", profile);
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("1208W") != std::string::npos, faulted()) << "a retry only with the fault\n"
                                                                       << r.out;
        EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{}) << r.out;
        const std::vector<std::string> saved = tagged(r.out, "#SAVED");
        EXPECT_EQ(saved.size(), kFiles) << r.out;
        for (const auto& [file, count] : namedFiles(r.out, "#SAVED")) EXPECT_EQ(count, 1) << file;
        expectProgressInBounds(r.out);
        return saved.empty() ? std::string() : backupIdOf(saved.front());
    }

    // "Object: N of M" never beyond M, "Done: ... (P %)" never beyond 100 %.
    static void expectProgressInBounds(const std::string& out) {
        const std::regex object("Object: ([0-9]+) of ([0-9]+)");
        int objects = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), object); it != std::sregex_iterator();
             ++it, ++objects)
            EXPECT_LE(std::stoi((*it)[1]), std::stoi((*it)[2])) << it->str() << "\n" << out;
        EXPECT_GE(objects, static_cast<int>(kFiles)) << out;
        const std::regex done("Done: [^(\n]*\\(([0-9.]+) ?%\\)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), done); it != std::sregex_iterator(); ++it)
            EXPECT_LE(std::stod((*it)[1]), 100.0) << it->str() << "\n" << out;
    }

    // The stored objects whose description begins with `id`.
    std::vector<kvztest::ListedObject> objectsOf(const std::string& id) const {
        std::vector<kvztest::ListedObject> found;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store()))
            if (o.description.rfind(id, 0) == 0) found.push_back(o);
        return found;
    }

    // One stub per file and one data object per set of three, each stub with a data object of
    // its description.
    void expectStoredOnce(const std::string& id) const {
        std::map<std::string, int> stubs;
        std::multiset<std::string> sets;
        for (const kvztest::ListedObject& o : objectsOf(id)) {
            if (o.filespace == "kvz") ++stubs[o.ll];
            if (o.filespace == "kvzmux") sets.insert(o.description);
        }
        EXPECT_EQ(stubs.size(), kFiles) << listing();
        for (const auto& [ll, count] : stubs) EXPECT_EQ(count, 1) << ll << "\n" << listing();
        EXPECT_EQ(sets.size(), kFiles / 3) << listing();
        expectNoStubWithoutData();
    }

    // Every stub of the store has a data object of its description.
    void expectNoStubWithoutData() const {
        const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(kestel_->store());
        for (const kvztest::ListedObject& stub : objects) {
            if (stub.filespace != "kvz") continue;
            bool data = false;
            for (const kvztest::ListedObject& o : objects)
                data = data || (o.filespace == "kvzmux" && o.description == stub.description);
            EXPECT_TRUE(data) << "stub " << stub.id << " " << stub.ll << " without data\n" << listing();
        }
    }

    // Restores `files` of backup `id` into a fresh folder; the run's result.
    ProgramResult restore(const std::string& id, const std::vector<std::string>& files,
                          const std::string& folder) const {
        const std::string into = kestel_->file(folder);
        fs::create_directories(into);
        std::vector<std::string> lines;
        for (const std::string& f : files) lines.push_back(id + " " + f + " " + into);
        return run({"-f", "restore", "-i", list(folder + ".lst", lines)});
    }
    std::string restored(const std::string& folder, const std::string& file) const {
        return kvztest::readFile(kestel_->file(folder) + "/" + fs::path(file).filename().string());
    }

    std::unique_ptr<kvztest::KestelProcess> kestel_;
    std::vector<std::string> files_;
};

// Stored once, restored byte-exact; a delete of the id removes all of it.
TEST_P(SplitStubCommits, ARetriedSetIsStoredOnceAndADeleteRemovesAllOfIt) {
    const std::string id = backup();
    ASSERT_EQ(id.size(), 16u);
    expectStoredOnce(id);

    const ProgramResult r = restore(id, files_, "restored");
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(tagged(r.out, "#RESTORED").size(), kFiles) << r.out;
    for (const std::string& f : files_) EXPECT_TRUE(restored("restored", f) == kvztest::readFile(f)) << f;

    const ProgramResult deleted = run({"-f", "delete", "-i", list("delete.lst", {id})});
    EXPECT_EQ(deleted.code, 0) << deleted.out << deleted.err;
    EXPECT_NE(deleted.out.find("2003I"), std::string::npos) << deleted.out;
    EXPECT_TRUE(objectsOf(id).empty()) << listing();

    const ProgramResult again = restore(id, files_, "after-delete");
    EXPECT_EQ(tagged(again.out, "#RESTORED"), std::vector<std::string>{}) << again.out;
    EXPECT_EQ(again.out.find("2006E"), std::string::npos) << again.out;
    for (const std::string& f : files_)
        EXPECT_FALSE(fs::exists(kestel_->file("after-delete/") + fs::path(f).filename().string())) << f;
}

// MAX_VERSIONS 1: the third backup removes the second whole (version 0 is never pruned); no stub
// stays without its data and the newest backup restores byte-exact.
TEST_P(SplitStubCommits, APruneLeavesNoStubWithoutItsData) {
    // The descriptions of the objects stored after the object `after`.
    auto descriptionsAfter = [&](long long after) {
        std::set<std::string> found;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store()))
            if (o.id > after) found.insert(o.description);
        return found;
    };
    auto lastId = [&] {
        long long last = 0;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store()))
            last = std::max(last, o.id);
        return last;
    };
    backup();
    const long long beforeSecond = lastId();
    backup(pruneProfile());
    const std::set<std::string> second = descriptionsAfter(beforeSecond);
    ASSERT_FALSE(second.empty()) << listing();
    const long long beforeThird = lastId();
    const std::string newest = backup(pruneProfile());
    ASSERT_EQ(newest.size(), 16u);
    expectNoStubWithoutData();
    size_t newStubs = 0;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store())) {
        EXPECT_EQ(second.count(o.description), 0u) << "pruned: " << o.id << " " << o.ll << "\n" << listing();
        newStubs += o.filespace == "kvz" && o.id > beforeThird;
    }
    EXPECT_EQ(newStubs, kFiles) << listing();

    const ProgramResult r = restore(newest, files_, "restored");
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(tagged(r.out, "#RESTORED").size(), kFiles) << r.out;
    for (const std::string& f : files_) EXPECT_TRUE(restored("restored", f) == kvztest::readFile(f)) << f;
}

// A set whose data object is gone: its files get one "#ERROR" or "#NOTFOUND" line each and stay
// unwritten, the other set's files restore byte-exact, no exception ends the run.
TEST_P(SplitStubCommits, AStubWithoutItsDataRestoresAsNothingWithItsLine) {
    const std::string id = backup();
    ASSERT_EQ(id.size(), 16u);
    const kvztest::ListedObject* gone = nullptr;
    const std::vector<kvztest::ListedObject> objects = objectsOf(id);
    for (const kvztest::ListedObject& o : objects)
        if (o.filespace == "kvzmux" && !gone) gone = &o;
    ASSERT_NE(gone, nullptr) << listing();
    std::set<std::string> lost;
    for (const kvztest::ListedObject& o : objects)
        if (o.filespace == "kvz" && o.description == gone->description) lost.insert(o.ll.substr(4));
    ASSERT_EQ(lost.size(), 3u) << listing();
    kestel_->store().admin(
        {"remove-object", "--store", kestel_->store().storeDir(), "--id", std::to_string(gone->id)});

    const ProgramResult r = restore(id, files_, "restored");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("2006E"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("9001E"), std::string::npos) << r.out;
    const std::map<std::string, int> ok = namedFiles(r.out, "#RESTORED");
    std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
    for (const auto& [file, count] : namedFiles(r.out, "#NOTFOUND")) failed[file] += count;
    for (const std::string& f : files_) {
        if (lost.count(f)) {
            EXPECT_EQ(failed[f], 1) << f << "\n" << r.out;
            EXPECT_EQ(ok.count(f), 0u) << f << "\n" << r.out;
            EXPECT_FALSE(fs::exists(kestel_->file("restored/") + fs::path(f).filename().string())) << f;
        } else {
            EXPECT_EQ(ok.count(f) ? ok.at(f) : 0, 1) << f << "\n" << r.out;
            EXPECT_EQ(failed.count(f), 0u) << f << "\n" << r.out;
            EXPECT_TRUE(restored("restored", f) == kvztest::readFile(f)) << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitStubCommits, ::testing::Values(kLaterStubChunkRefused, ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "LaterStubChunkRefused" : "NoFault");
                         });

}  // namespace
}  // namespace e2e
