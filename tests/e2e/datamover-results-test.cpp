// datamover against the real service where one request could lose its result: one file under two
// backup ids, two backups of a file in one minute, the disk test switch on a backup, and an
// unattended run (-c) that meets an error. Each case checks the exit code, the result lines,
// the restored bytes and what stays in the store. Every run is bounded in time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/wait.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
namespace {

namespace fs = std::filesystem;

// Exit 1 is a run with warnings only (no performance monitor listening).
constexpr int kWarnings = 1;
constexpr int kRunSeconds = 120;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

void makeFile(const std::string& path, const std::string& bytes, time_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

time_t mtimeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The objects of the store as "id filespace ll description" lines.
std::vector<std::string> storeListing(const kvztest::Store& store) {
    std::vector<std::string> lines;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(store))
        lines.push_back(std::to_string(o.id) + " " + o.filespace + " " + o.ll + " " + o.description);
    return lines;
}

// One service with its password set, for the suite.
class DatamoverResults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess;
        kestel_->writeProfile();
        kestel_->start();
        std::ofstream(kestel_->file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        passwordRun_ = new ProgramResult(run({"-f", "password"}, kestel_->file("pw")));
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(passwordRun_->code, 0) << passwordRun_->out << passwordRun_->err; }

    // A datamover run with the service's profile (or another one), -c and the environment given.
    static ProgramResult run(std::vector<std::string> args, const std::string& input = "",
                             const std::string& profile = "",
                             const std::vector<std::string>& environment = {}) {
        DatamoverCall call;
        call.profile = profile;
        call.environment = environment;
        call.input = input;
        call.seconds = kRunSeconds;
        return runDatamover(*kestel_, std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }
    static std::string data(const std::string& name) { return kestel_->file("data/" + name); }

    // Backs the files up: the run, and name -> backup id of its #SAVED lines.
    struct Backup {
        ProgramResult run;
        std::map<std::string, std::string> saved;
    };
    static Backup backUp(const std::vector<std::string>& files, const std::string& name,
                         const std::string& profile = "") {
        std::vector<std::string> lines;
        for (const std::string& f : files) lines.push_back(quoted(f));
        Backup b;
        b.run = run({"-f", "backup", "-i", list(name + ".lst", lines)}, "", profile);
        for (const std::string& line : tagged(b.run.out, "#SAVED")) {
            const size_t blank = line.find(' ');
            b.saved[line.substr(blank + 1)] = line.substr(0, blank);
        }
        return b;
    }
    static ProgramResult restore(const std::string& name, const std::vector<std::string>& lines) {
        return run({"-f", "restore", "-i", list(name, lines)});
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverResults::kestel_ = nullptr;
ProgramResult* DatamoverResults::passwordRun_ = nullptr;

// A restore list naming one file under two backup ids gets one result line per request: into two
// folders each folder holds its version; into one folder the request that reaches the target first
// keeps it and its line, the other is refused with its reason (one file never holds the bytes of
// two "#RESTORED" lines).
TEST_F(DatamoverResults, OneFileUnderTwoBackupIdsGetsAResultLineForEachRequest) {
    const std::string file = data("two-ids/file");
    makeFile(file, "the first version\n", 1500000000);
    const Backup first = backUp({file}, "two-ids-1");
    ASSERT_LE(first.run.code, kWarnings) << first.run.out;
    ASSERT_EQ(first.saved.count(file), 1u) << first.run.out;
    // The second backup under another prefix: an id of its own within the same minute.
    const std::string other = kestel_->file("other-prefix.utl");
    kestel_->writeProfile("BACKUPIDPREFIX SAQ___\n", 1, other);
    makeFile(file, "the second, longer version\n", 1600000000);
    const Backup second = backUp({file}, "two-ids-2", other);
    ASSERT_LE(second.run.code, kWarnings) << second.run.out;
    ASSERT_EQ(second.saved.count(file), 1u) << second.run.out;
    const std::string id1 = first.saved.at(file);
    const std::string id2 = second.saved.at(file);
    ASSERT_NE(id1, id2);
    const std::vector<std::string> stored = storeListing(kestel_->store());

    struct Case {
        const char* name;
        std::string into1;
        std::string into2;
    };
    const std::vector<Case> cases = {
        {"two folders", kestel_->file("two-ids A"), kestel_->file("two-ids B")},
        {"one folder", kestel_->file("two-ids C"), kestel_->file("two-ids C")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.into1);
        fs::create_directories(c.into2);
        const ProgramResult r = restore(std::string("two-ids-") + c.name + ".lst",
                                        {id1 + " " + quoted(file) + " " + quoted(c.into1),
                                         id2 + " " + quoted(file) + " " + quoted(c.into2)});
        EXPECT_EQ(tagged(r.out, "#NOTFOUND"), std::vector<std::string>{}) << r.out;
        if (c.into1 != c.into2) {
            EXPECT_LE(r.code, kWarnings) << r.out << r.err;
            EXPECT_EQ(sorted(tagged(r.out, "#RESTORED")), sorted({id1 + " " + file, id2 + " " + file}))
                << r.out;
            EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{}) << r.out;
            EXPECT_EQ(readFile(c.into1 + "/file"), "the first version\n");
            EXPECT_EQ(mtimeOf(c.into1 + "/file"), 1500000000);
            EXPECT_EQ(readFile(c.into2 + "/file"), "the second, longer version\n");
            EXPECT_EQ(mtimeOf(c.into2 + "/file"), 1600000000);
            continue;
        }
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        const std::vector<std::string> restored = tagged(r.out, "#RESTORED");
        ASSERT_EQ(restored.size(), 1u) << r.out;
        EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{file}) << r.out;
        EXPECT_NE(r.out.find("the same file as an earlier target of this run"), std::string::npos) << r.out;
        const bool firstKept = restored[0] == id1 + " " + file;
        EXPECT_TRUE(firstKept || restored[0] == id2 + " " + file) << r.out;
        EXPECT_EQ(readFile(c.into1 + "/file"),
                  firstKept ? "the first version\n" : "the second, longer version\n");
        EXPECT_EQ(mtimeOf(c.into1 + "/file"), firstKept ? 1500000000 : 1600000000);
    }
    EXPECT_EQ(storeListing(kestel_->store()), stored) << "a restore changes nothing in the store";
}

// Two backups of one file in one minute get ids of their own: the request for each id brings back
// that backup's bytes, "#NULL" the newer one's, each once.
TEST_F(DatamoverResults, TwoBackupsOfOneFileInOneMinuteRestoreEachItsOwnBytes) {
    const std::string file = data("minute/file");
    Backup older;
    Backup newer;
    // A pair that straddles a minute's end missed the minute, which is no fault: it is made again,
    // the next one starting as a minute begins, for as long as the pairs keep being saved (a busy
    // machine may take several tries). The tries' guard only ends a run that never fits a minute.
    bool oneMinute = false;
    kvztest::HangDeadline tries(5 * kvztest::kHangGuard);
    for (int attempt = 0; !oneMinute && (attempt == 0 || !tries.passed()); ++attempt) {
        if (attempt > 0) {
            const std::time_t minute = std::time(nullptr) / 60;
            kvztest::waitUntil([&] { return std::time(nullptr) / 60 != minute; });
        }
        const std::time_t begin = std::time(nullptr);
        makeFile(file, "the older copy\n", 1400000000);
        older = backUp({file}, "minute-older-" + std::to_string(attempt));
        makeFile(file, "the newer copy, longer\n", 1700000000);
        newer = backUp({file}, "minute-newer-" + std::to_string(attempt));
        ASSERT_EQ(older.saved.count(file), 1u) << older.run.out;
        ASSERT_EQ(newer.saved.count(file), 1u) << newer.run.out;
        oneMinute = begin / 60 == std::time(nullptr) / 60;
    }
    ASSERT_TRUE(oneMinute) << "no two backups within one minute, however often tried";
    const std::string oldId = older.saved.at(file);
    const std::string newId = newer.saved.at(file);
    ASSERT_NE(oldId, newId);
    ASSERT_LT(oldId, newId) << "the newer backup sorts after the older";

    auto restoreInto = [&](const std::string& folder, const std::string& bid, const std::string& id,
                           const std::string& bytes, time_t mtime) {
        const std::string into = kestel_->file(folder);
        fs::create_directories(into);
        const ProgramResult r = restore(folder + ".lst", {bid + " " + quoted(file) + " " + quoted(into)});
        EXPECT_LE(r.code, kWarnings) << bid << r.out << r.err;
        EXPECT_EQ(tagged(r.out, "#RESTORED"), std::vector<std::string>{id + " " + file}) << bid << r.out;
        EXPECT_EQ(readFile(into + "/file"), bytes) << bid;
        EXPECT_EQ(mtimeOf(into + "/file"), mtime) << bid;
    };
    restoreInto("minute by older id", oldId, oldId, "the older copy\n", 1400000000);
    restoreInto("minute by newer id", newId, newId, "the newer copy, longer\n", 1700000000);
    restoreInto("minute any", "#NULL", newId, "the newer copy, longer\n", 1700000000);
}

// With one version kept, the second backup of a file in one minute deletes the first: a request
// for the first's id then finds nothing, and never brings back the second's bytes in its place.
TEST_F(DatamoverResults, ABackupPrunedInItsMinuteIsNotFound) {
    const std::string profile = kestel_->file("one-version.utl");
    const std::string config = kestel_->file("one-version.zuq");
    std::ofstream(config).close();
    kestel_->writeProfile("MAX_VERSIONS 1\nCONFIG_FILE " + config + "\n", 1, profile);
    ASSERT_LE(run({"-f", "password"}, kestel_->file("pw"), profile).code, kWarnings);
    const std::string file = data("pruned/file");
    makeFile(file, "the pruned copy\n", 1400000000);
    const Backup first = backUp({file}, "pruned-1", profile);
    makeFile(file, "the kept copy\n", 1700000000);
    const Backup second = backUp({file}, "pruned-2", profile);
    ASSERT_EQ(first.saved.count(file), 1u) << first.run.out;
    ASSERT_EQ(second.saved.count(file), 1u) << second.run.out;
    const std::string firstId = first.saved.at(file);
    const std::string secondId = second.saved.at(file);
    ASSERT_NE(firstId, secondId);

    const std::string into = kestel_->file("pruned-into");
    fs::create_directories(into);
    const ProgramResult gone =
        restore("pruned-first.lst", {firstId + " " + quoted(file) + " " + quoted(into)});
    EXPECT_EQ(tagged(gone.out, "#RESTORED"), std::vector<std::string>{}) << gone.out;
    EXPECT_EQ(tagged(gone.out, "#NOTFOUND"), std::vector<std::string>{file}) << gone.out;
    EXPECT_FALSE(fs::exists(into + "/file"));
    const ProgramResult kept =
        restore("pruned-second.lst", {secondId + " " + quoted(file) + " " + quoted(into)});
    EXPECT_LE(kept.code, kWarnings) << kept.out << kept.err;
    EXPECT_EQ(tagged(kept.out, "#RESTORED"), std::vector<std::string>{secondId + " " + file}) << kept.out;
    EXPECT_EQ(readFile(into + "/file"), "the kept copy\n");
}

// With the disk test switch a backup has no file stage to read with: the run ends with its
// error, the file gets its error line and nothing is stored.
TEST_F(DatamoverResults, ABackupWithTheDiskTestSwitchEndsWithItsError) {
    const std::string file = data("disk-test/file");
    makeFile(file, "not read\n", 1500000000);
    const std::string input = list("disk-test.lst", {quoted(file)});
    const ProgramResult r = run({"-f", "backup", "-i", input}, "", "", {"DISK_DO_NOTHING=gRoVeLeD"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("QZW9001E: Internal error: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no file stage in the disk test mode"), std::string::npos) << r.out;
    EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{file}) << r.out;
    EXPECT_EQ(tagged(r.out, "#SAVED"), std::vector<std::string>{}) << r.out;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store()))
        EXPECT_EQ(o.ll.find("disk-test"), std::string::npos) << o.ll;
}

// With -c nobody is asked: no prompt text, and the run goes on as after "cont": the failing
// object is lost, the other one is restored, and the run ends with exit code 2.
TEST_F(DatamoverResults, AnUnattendedRunPromptsNobodyAndGoesOn) {
    const std::string a = data("unattended/a/file-a");
    const std::string b = data("unattended/b/file-b");
    makeFile(a, "file a\n", 1500000000);
    makeFile(b, "file b, a little longer\n", 1500000100);
    const Backup saved = backUp({a, b}, "unattended");
    ASSERT_LE(saved.run.code, kWarnings) << saved.run.out;
    ASSERT_EQ(saved.saved.size(), 2u) << saved.run.out;
    // The objects go out in the order they were stored: the first is restored, then the second
    // fails on the same session.
    const size_t atA = saved.run.out.find("in process: " + a);
    const size_t atB = saved.run.out.find("in process: " + b);
    ASSERT_NE(atA, std::string::npos) << saved.run.out;
    ASSERT_NE(atB, std::string::npos) << saved.run.out;
    const std::string good = atA < atB ? a : b;
    const std::string bad = atA < atB ? b : a;
    const std::string into = kestel_->file("unattended into");
    const std::string blocked = kestel_->file("unattended blocked");
    fs::create_directories(into);
    makeFile(blocked, "a file where the folder should be\n", 1500000000);
    const std::vector<std::string> stored = storeListing(kestel_->store());

    const ProgramResult r =
        restore("unattended-restore.lst", {saved.saved.at(good) + " " + quoted(good) + " " + quoted(into),
                                           saved.saved.at(bad) + " " + quoted(bad) + " " + quoted(blocked)});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("QZW0101I"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("QZW2002E"), std::string::npos) << r.out;
    // A target that cannot be made (a file where its folder should be) is given up at once.
    EXPECT_NE(r.out.find("QZW4001E: File '" + blocked + "/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("QZW1208W: The object '" + bad + "' will be retried"), std::string::npos) << r.out;
    EXPECT_EQ(tagged(r.out, "#RESTORED"), std::vector<std::string>{saved.saved.at(good) + " " + good})
        << r.out;
    EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{bad}) << r.out;
    EXPECT_EQ(readFile(into + "/" + fs::path(good).filename().string()), readFile(good));
    EXPECT_EQ(readFile(blocked), "a file where the folder should be\n");
    EXPECT_EQ(storeListing(kestel_->store()), stored);
}

}  // namespace
}  // namespace e2e
