// The whole datamover road against the real service: password, backup of real files, inquire,
// restore into another folder, delete; result lines, exit codes and the restored bytes, modes and
// modification times. Every run of datamover takes some seconds of the engine's fixed pauses, so
// one service, one password run and one backup of the whole data set serve the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/loop-device.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
namespace {

namespace fs = std::filesystem;

// Exit 1 is a run with warnings only (no performance monitor listening, for one).
constexpr int kWarnings = 1;

// "<backup id> <name>" split at its first blank.
std::pair<std::string, std::string> idAndName(const std::string& rest) {
    const size_t blank = rest.find(' ');
    if (blank == std::string::npos) return {rest, ""};
    return {rest.substr(0, blank), rest.substr(blank + 1)};
}

void makeFile(const std::string& path, const std::string& bytes, mode_t mode, time_t mtime) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string pattern(size_t size) {
    return kvztest::patternBytes(size);
}

// Same size, same bytes, same permission bits and the same modification time to the second.
void expectSameFile(const std::string& original, const std::string& restored) {
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat(original.c_str(), &a), 0) << original;
    ASSERT_EQ(::stat(restored.c_str(), &b), 0) << restored << " was not restored";
    EXPECT_EQ(a.st_size, b.st_size) << restored;
    EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << restored;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << restored;
    std::ifstream x(original, std::ios::binary);
    std::ifstream y(restored, std::ios::binary);
    std::vector<char> p(1 << 20);
    std::vector<char> q(1 << 20);
    for (off_t at = 0; at < a.st_size;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        const std::streamsize n = x.gcount();
        ASSERT_GT(n, 0) << original;
        ASSERT_EQ(n, y.gcount()) << restored << " at " << at;
        ASSERT_TRUE(std::equal(p.begin(), p.begin() + n, q.begin())) << restored << " differs near " << at;
        at += n;
    }
}

// One file of the data set: its size, and whether it is made sparse.
struct DataFile {
    std::string name;  // under the data folder; base names are unique
    off_t size;
    bool sparse = false;
};

// The service, its password set from a file, and one backup of the data set, for the suite.
struct Road {
    kvztest::KestelProcess kestel;
    std::vector<std::string> files;
    ProgramResult passwordRun;
    ProgramResult backupRun;
    std::string savedList;
    std::map<std::string, std::string> saved;  // name -> backup id

    std::string data() const { return kestel.file("data"); }

    // A run with the service's profile, or with another one; the runs of another profile keep
    // their output apart, so that they may run beside the others.
    ProgramResult datamover(std::vector<std::string> args, const std::string& input = "",
                            const std::string& profile = "", int timeoutSeconds = 0) const {
        args.insert(args.end(), {"-p", profile.empty() ? kestel.profile() : profile, "-c"});
        std::vector<std::string> env = kestel.clientEnvironment();
        env.insert(env.end(), {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        const std::string dir = profile.empty() ? kestel.folder() : profile + ".d";
        fs::create_directories(dir);
        return runProgram(kvztest::KestelProcess::program("datamover"), args, env, dir, input,
                          timeoutSeconds);
    }

    std::string list(const std::string& name, const std::vector<std::string>& lines) const {
        const std::string path = kestel.file(name);
        std::ofstream out(path);
        for (const std::string& line : lines) out << line << "\n";
        return path;
    }
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The sparse file's size, past 31 bits: it costs nothing to make, but each byte is read, sent and
// stored, and read back on restore (some 20 s here, backup and restore together).
constexpr off_t kSparseSize = (off_t{2} << 30) + 1;

void makeDataFile(const std::string& path, const DataFile& f, mode_t mode, time_t mtime) {
    if (f.sparse) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        const std::string head = pattern(4096);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, "z", 1, f.size - 1), 1);
        ::close(fd);
        ::chmod(path.c_str(), mode);
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return;
    }
    makeFile(path, pattern(static_cast<size_t>(f.size)), mode, mtime);
}

// Backs the files up with the output list `out`: the run, the list's text and name -> backup id.
struct Backup {
    ProgramResult run;
    std::string listText;
    std::map<std::string, std::string> saved;
};

Backup backUp(const Road& road, const std::vector<std::string>& files, const std::string& name,
              const std::string& profile = "") {
    std::vector<std::string> lines;
    for (const std::string& f : files) lines.push_back(quoted(f));
    const std::string out = road.kestel.file(name + "-saved.lst");
    Backup b;
    b.run = road.datamover({"-f", "backup", "-i", road.list(name + ".lst", lines), "-o", out}, "", profile);
    b.listText = readFile(out);
    for (const std::string& line : tagged(b.listText, "#SAVED")) {
        const auto [id, file] = idAndName(line);
        b.saved[file] = id;
    }
    return b;
}

ProgramResult restoreAll(const Road& road, const std::map<std::string, std::string>& saved,
                         const std::string& into, const std::string& profile = "") {
    std::vector<std::string> lines;
    for (const auto& [name, id] : saved) lines.push_back(id + " " + quoted(name) + " " + quoted(into));
    const std::string name = (profile.empty() ? "" : fs::path(profile).stem().string() + "-") + "restore.lst";
    return road.datamover({"-f", "restore", "-i", road.list(name, lines)}, "", profile);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The service started, the password set from a file.
Road* startRoad() {
    auto* r = new Road;
    r->kestel.writeProfile();
    r->kestel.start();
    std::ofstream(r->kestel.file("pw")) << kvztest::KestelProcess::kPassword << "\n";
    r->passwordRun = r->datamover({"-f", "password"}, r->kestel.file("pw"));
    return r;
}

class DatamoverRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        road_ = startRoad();
        Road& r = *road_;
        std::vector<DataFile> set = {{"empty", 0},
                                     {"one-byte", 1},
                                     {"mib-plus-one", (off_t{1} << 20) + 1},
                                     {"sparse", kSparseSize, true},
                                     {"sub dir/name with blanks", 3000},
                                     {"sub dir/ leading blank", 10}};
        for (int i = 0; i < 200; ++i) set.push_back({"small/small-" + std::to_string(i), 1 + i * 37});
        fs::create_directories(r.data() + "/sub dir");
        fs::create_directories(r.data() + "/small");
        time_t mtime = 1500000000;
        const mode_t modes[] = {0600, 0644, 0754, 0400};
        for (size_t i = 0; i < set.size(); ++i) {
            r.files.push_back(r.data() + "/" + set[i].name);
            makeDataFile(r.files.back(), set[i], modes[i % 4], mtime + static_cast<time_t>(i) * 3607);
        }
        Backup b = backUp(r, r.files, "backup");
        r.backupRun = b.run;
        r.savedList = b.listText;
        r.saved = b.saved;
    }
    static void TearDownTestSuite() {
        delete road_;
        road_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(road_->passwordRun.code, 0) << road_->passwordRun.out << road_->passwordRun.err;
        ASSERT_LE(road_->backupRun.code, kWarnings) << road_->savedList << road_->backupRun.err;
    }

    static Road* road_;
};

Road* DatamoverRoad::road_ = nullptr;

// The suite's own runs: the password from a file, and the backup with an output list.
TEST_F(DatamoverRoad, APasswordFromAFileThenABackupSavingEveryFileOnceWithOneStubEach) {
    const Road& r = *road_;
    EXPECT_NE(
        r.passwordRun.out.find("QZW0051I: Password successfully verified for node NODE1 on server SRV1."),
        std::string::npos)
        << r.passwordRun.out;
    // With an output list only the messages go to standard output.
    EXPECT_NE(r.savedList.find("\nQZW"), std::string::npos) << r.savedList;
    EXPECT_EQ(r.backupRun.out.find("#SAVED"), std::string::npos) << r.backupRun.out;
    EXPECT_EQ(r.backupRun.out.find("QZW0053I"), std::string::npos) << r.backupRun.out;

    EXPECT_EQ(tagged(r.savedList, "#SAVED").size(), r.files.size()) << r.savedList;
    EXPECT_EQ(tagged(r.savedList, "#ERROR"), std::vector<std::string>{}) << r.savedList;
    ASSERT_EQ(r.saved.size(), r.files.size());
    for (const std::string& f : r.files) EXPECT_EQ(r.saved.count(f), 1u) << f;

    // Stubs: the objects of the file space "kvz", named by the file's path.
    std::map<std::string, int> stubs;
    const std::string listing =
        r.kestel.store().admin({"list-objects", "--store", r.kestel.store().storeDir()});
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::vector<std::string> columns;
        const std::string line = listing.substr(start, end - start);
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            columns.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (columns.size() > 4 && columns[2] == "kvz") ++stubs[columns[4]];
        start = end + 1;
    }
    for (const std::string& f : r.files) EXPECT_EQ(stubs["\\\\.\\" + f], 1) << f;
    EXPECT_EQ(stubs.size(), r.files.size());
}

TEST_F(DatamoverRoad, InquireListsTheBackupsFilesAndTheNewestVersionOfAFile) {
    Road& r = *road_;
    const std::string id = r.saved.begin()->second;
    const ProgramResult files = r.datamover({"-f", "inquire", "-i", r.list("inquire.lst", {id})});
    EXPECT_EQ(files.code, 0) << files.out;
    std::vector<std::string> expected;
    for (const std::string& f : r.files) expected.push_back(id + " " + f);
    EXPECT_EQ(sorted(tagged(files.out, "#BACKUP")), sorted(expected)) << files.out;

    const std::string missing = r.data() + "/never-saved";
    const ProgramResult newest = r.datamover(
        {"-f", "inquire", "-i", r.list("inquire.lst", {"#NULL " + r.files[1], "#NULL " + missing})});
    EXPECT_EQ(newest.code, 0) << newest.out;
    EXPECT_EQ(tagged(newest.out, "#BACKUP"), std::vector<std::string>{id + " " + r.files[1]}) << newest.out;
    EXPECT_EQ(tagged(newest.out, "#NOTFOUND"), std::vector<std::string>{missing}) << newest.out;
}

TEST_F(DatamoverRoad, ARestoreIntoAnotherFolderIsByteExactAndADeleteLeavesNothingToFind) {
    Road& r = *road_;
    const std::string into = r.kestel.file("restored target");
    fs::create_directories(into);
    const ProgramResult restored = restoreAll(r, r.saved, into);
    EXPECT_LE(restored.code, kWarnings) << restored.out;
    EXPECT_NE(restored.out.find("QZW0054I"), std::string::npos) << restored.out;
    std::vector<std::string> names;
    for (const std::string& line : tagged(restored.out, "#RESTORED")) names.push_back(idAndName(line).second);
    EXPECT_EQ(sorted(names), sorted(r.files)) << restored.out;
    for (const std::string& f : r.files) expectSameFile(f, into + "/" + fs::path(f).filename().string());

    const std::string id = r.saved.begin()->second;
    const ProgramResult deleted = r.datamover({"-f", "delete", "-i", r.list("delete.lst", {id})});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
    EXPECT_NE(deleted.out.find("QZW2003I"), std::string::npos) << deleted.out;
    const ProgramResult gone = r.datamover(
        {"-f", "inquire", "-i", r.list("inquire.lst", {"#NULL " + r.files[0], "#NULL " + r.files[2]})});
    EXPECT_EQ(gone.code, 0) << gone.out;
    EXPECT_EQ(tagged(gone.out, "#BACKUP"), std::vector<std::string>{}) << gone.out;
    EXPECT_EQ(sorted(tagged(gone.out, "#NOTFOUND")), sorted({r.files[0], r.files[2]})) << gone.out;
}

// A suite of its own service and password, no data set.
template <class Suite>
class PasswordRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { road_ = startRoad(); }
    static void TearDownTestSuite() {
        delete road_;
        road_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(road_->passwordRun.code, 0) << road_->passwordRun.out << road_->passwordRun.err;
    }

    static Road* road_;
};

template <class Suite>
Road* PasswordRoad<Suite>::road_ = nullptr;

// Failures.
class DatamoverFailures : public PasswordRoad<DatamoverFailures> {};

TEST_F(DatamoverFailures, AMissingFileGivesAnErrorLineAndExit2) {
    Road& r = *road_;
    const std::string missing = r.data() + "/no such file";
    const Backup b = backUp(r, {missing}, "missing");
    EXPECT_EQ(b.run.code, 2) << b.listText;
    EXPECT_EQ(tagged(b.listText, "#ERROR"), std::vector<std::string>{missing}) << b.listText;
    EXPECT_NE(b.listText.find("QZW1209E: Object not found or not accessible: '" + missing + "'."),
              std::string::npos)
        << b.listText;
    EXPECT_TRUE(b.saved.empty());
}

// A FIFO would wait for a writer: it is refused at once, and the regular files beside it are saved.
TEST_F(DatamoverFailures, AFifoInTheListFailsAloneAndTheRunEnds) {
    Road& r = *road_;
    fs::create_directories(r.data());
    const std::string before = r.data() + "/before-fifo", fifo = r.data() + "/fifo",
                      after = r.data() + "/after-fifo";
    makeFile(before, pattern(5000), 0644, 1500000000);
    makeFile(after, pattern((size_t{1} << 20) + 3), 0600, 1500003600);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = r.kestel.file("fifo-saved.lst");
    const ProgramResult run = r.datamover(
        {"-f", "backup", "-i", r.list("fifo.lst", {quoted(before), quoted(fifo), quoted(after)}), "-o", out},
        "", "", 300);
    const std::string text = readFile(out);
    ASSERT_NE(run.code, -1) << "the run hangs: " << text << run.err;
    EXPECT_EQ(run.code, 2) << text << run.err;
    // The service names a given-up object once more at the job's end.
    const std::vector<std::string> errors = tagged(text, "#ERROR");
    EXPECT_FALSE(errors.empty()) << text;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), fifo), static_cast<long>(errors.size())) << text;
    std::vector<std::string> saved;
    for (const std::string& line : tagged(text, "#SAVED")) saved.push_back(idAndName(line).second);
    EXPECT_EQ(sorted(saved), sorted({before, after})) << text;
    EXPECT_NE(text.find("Error opening file " + fifo + ": Invalid argument"), std::string::npos) << text;
}

TEST_F(DatamoverFailures, AWrongPasswordFailsWithAClearMessageAndExit2) {
    Road& r = *road_;
    std::ofstream(r.kestel.file("wrong-pw")) << "not-the-password\n";
    const ProgramResult wrong = r.datamover({"-f", "password"}, r.kestel.file("wrong-pw"));
    EXPECT_EQ(wrong.code, 2) << wrong.out;
    EXPECT_NE(wrong.out.find("QZW0052E: Password verification for node NODE1 on server SRV1 failed."),
              std::string::npos)
        << wrong.out;
    EXPECT_TRUE(r.kestel.running());
}

// Restores write the saved files themselves, without a target folder and into one: the same
// inode, owner, group and links, a symbolic link still a link; a device as it is, refused when too
// small.
class DatamoverInPlace : public PasswordRoad<DatamoverInPlace> {
  protected:
    static ProgramResult restoreInPlace(const Road& r, const Backup& b, const std::string& name) {
        std::vector<std::string> lines;
        for (const auto& [file, id] : b.saved) lines.push_back(id + " " + quoted(file));
        return r.datamover({"-f", "restore", "-i", r.list(name + "-restore.lst", lines)});
    }
};

// One backup and one restore list: lines without a target folder, and lines into a folder where
// one file is owned by another user with a hard link elsewhere, one is a link to a file
// elsewhere, and one is missing.
TEST_F(DatamoverInPlace, ExistingFilesAreWrittenInPlaceWithOrWithoutATargetFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Road& r = *road_;
    const std::string owner = r.data() + "/owner";
    const std::string links = r.data() + "/links";
    const std::string db = r.data() + "/db";
    const std::string elsewhere = r.data() + "/elsewhere";
    const std::string source = r.data() + "/folder-source";
    const std::string into = r.kestel.file("folder target");
    const std::string intoLinks = r.kestel.file("folder links");
    for (const std::string& d : {owner, links, db, elsewhere, source, into, intoLinks})
        fs::create_directories(d);
    const std::string owned = owner + "/owned";
    const std::string hard = links + "/owned-hard";
    const std::string link = db + "/datafile";
    const std::string real = elsewhere + "/datafile";
    const std::string ownedBytes = pattern(300001);
    const std::string realBytes = pattern(200000).substr(1000) + "tail";
    makeFile(owned, ownedBytes, 0640, 1300000000);
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::link(owned.c_str(), hard.c_str()), 0);
    makeFile(real, realBytes, 0604, 1310000000);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::vector<std::string> toFolder = {source + "/owned", source + "/linked", source + "/fresh"};
    makeFile(toFolder[0], pattern(300001).substr(11), 0640, 1300000000);
    makeFile(toFolder[1], pattern(70000).substr(7), 0604, 1310000000);
    makeFile(toFolder[2], pattern(5000).substr(3), 0754, 1320000000);

    const Backup b = backUp(r, {owned, link, toFolder[0], toFolder[1], toFolder[2]}, "in-place");
    ASSERT_LE(b.run.code, kWarnings) << b.listText;
    ASSERT_EQ(b.saved.size(), 5u) << b.listText;

    // Changed after the backup, each where it lies.
    struct stat ownedBefore {};
    struct stat realBefore {};
    makeFile(owned, "changed", 0600, 1400000000);
    makeFile(real, "changed too", 0600, 1400000000);
    ASSERT_EQ(::stat(owned.c_str(), &ownedBefore), 0);
    ASSERT_EQ(::stat(real.c_str(), &realBefore), 0);
    // In the target folder: "owned" and the target of "linked" given to 1234:2345; no "fresh".
    const std::string intoOwned = into + "/owned";
    const std::string intoHard = intoLinks + "/owned-hard";
    const std::string intoReal = intoLinks + "/linked-real";
    makeFile(intoOwned, "old bytes", 0600, 1400000000);
    makeFile(intoReal, "old bytes too", 0600, 1400000000);
    for (const std::string& f : {intoOwned, intoReal}) ASSERT_EQ(::chown(f.c_str(), 1234, 2345), 0) << f;
    ASSERT_EQ(::link(intoOwned.c_str(), intoHard.c_str()), 0);
    ASSERT_EQ(::symlink(intoReal.c_str(), (into + "/linked").c_str()), 0);
    struct stat intoOwnedBefore {};
    struct stat intoRealBefore {};
    ASSERT_EQ(::stat(intoOwned.c_str(), &intoOwnedBefore), 0);
    ASSERT_EQ(::stat(intoReal.c_str(), &intoRealBefore), 0);

    std::vector<std::string> lines;
    for (const auto& [file, id] : b.saved) {
        const bool folder = file.rfind(source + "/", 0) == 0;
        lines.push_back(id + " " + quoted(file) + (folder ? " " + quoted(into) : ""));
    }
    const ProgramResult restored =
        r.datamover({"-f", "restore", "-i", r.list("in-place-restore.lst", lines)});
    EXPECT_LE(restored.code, kWarnings) << restored.out;
    std::vector<std::string> names;
    for (const std::string& line : tagged(restored.out, "#RESTORED")) names.push_back(idAndName(line).second);
    EXPECT_EQ(sorted(names), sorted({owned, link, toFolder[0], toFolder[1], toFolder[2]})) << restored.out;

    // Without a target folder.
    struct stat st {};
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ownedBefore.st_ino);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1300000000);
    EXPECT_TRUE(readFile(owned) == ownedBytes);
    EXPECT_TRUE(readFile(hard) == ownedBytes);

    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(link), fs::path(real));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, realBefore.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1310000000);
    EXPECT_TRUE(readFile(real) == realBytes);

    // Into the target folder.
    for (const auto& [path, before] :
         {std::pair<std::string, struct stat>{intoOwned, intoOwnedBefore}, {intoReal, intoRealBefore}}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
        EXPECT_EQ(st.st_nlink, before.st_nlink);
    }
    expectSameFile(toFolder[0], intoOwned);
    expectSameFile(toFolder[0], intoHard);
    expectSameFile(toFolder[1], intoReal);
    expectSameFile(toFolder[2], into + "/fresh");
    ASSERT_EQ(::lstat((into + "/linked").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(into + "/linked"), fs::path(intoReal));

    // Nothing else was made beside any of them.
    for (const auto& [d, n] : {std::pair<std::string, long>{owner, 1},
                               {links, 1},
                               {db, 1},
                               {elsewhere, 1},
                               {into, 3},
                               {intoLinks, 2}})
        EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), n) << d;
}

TEST_F(DatamoverInPlace, ALoopDeviceIsSavedWithItsSizeRestoredAsItIsAndRefusedWhenTooSmall) {
    Road& r = *road_;
    constexpr off_t kSize = (off_t{1} << 20) + 1536;
    kvztest::LoopDevice loop(r.kestel.file("disk.img"), kSize);
    if (!loop.skipReason().empty()) GTEST_SKIP() << loop.skipReason();
    const std::string device = loop.path();
    auto fill = [&](const std::string& bytes) {
        const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << device;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    };
    const std::string saved = pattern(static_cast<size_t>(kSize));
    fill(saved);
    const Backup b = backUp(r, {device}, "device");
    ASSERT_LE(b.run.code, kWarnings) << b.listText;
    ASSERT_EQ(b.saved.size(), 1u) << b.listText;
    // 1025.5 KiB, not the 0 bytes of a device's status.
    EXPECT_NE(b.listText.find(device + " with: 1025.500 KB saved"), std::string::npos) << b.listText;

    fill(std::string(static_cast<size_t>(kSize), 'x'));
    const ProgramResult restored = restoreInPlace(r, b, "device");
    EXPECT_LE(restored.code, kWarnings) << restored.out;
    EXPECT_EQ(tagged(restored.out, "#RESTORED").size(), 1u) << restored.out;
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_TRUE(readFile(device) == saved);

    // The same device cut below the data: refused, and not a byte of it written.
    ASSERT_TRUE(loop.resize(512 * 1024));
    const std::string small(512 * 1024, 'y');
    fill(small);
    const ProgramResult refused = restoreInPlace(r, b, "device-small");
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_TRUE(tagged(refused.out, "#RESTORED").empty()) << refused.out;
    // Named when it is lost and again among the objects lost at the job's end.
    const std::vector<std::string> errors = tagged(refused.out, "#ERROR");
    EXPECT_FALSE(errors.empty()) << refused.out;
    for (const std::string& e : errors) EXPECT_EQ(e, device) << refused.out;
    EXPECT_NE(refused.out.find("File '" + device +
                               "' cannot be created. Reason:  errno(28)  No space left on device"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(readFile(device) == small);
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

// The same service with other profiles: sessions, multiplexing and compression; each case its
// own files, backed up and restored byte-exact, all cases at once as jobs side by side.
struct ProfileCase {
    const char* name;
    const char* lines;
    int sessions;
    std::vector<std::string> printed;  // lines of the backup's parameter printout
};

void backUpAndRestore(const Road& r, const ProfileCase& c) {
    const std::string profile = r.kestel.file(std::string(c.name) + ".utl");
    r.kestel.writeProfile(c.lines, c.sessions, profile);
    const std::string dir = r.data() + "/" + c.name;
    fs::create_directories(dir);
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir + "/file " + std::to_string(i));
        makeFile(files.back(), pattern(static_cast<size_t>(i) * 300000 + 7), 0640, 1400000000 + i * 99);
    }
    const Backup b = backUp(r, files, c.name, profile);
    EXPECT_LE(b.run.code, kWarnings) << c.name << b.listText;
    for (const std::string& line : c.printed)
        EXPECT_NE(b.listText.find(line), std::string::npos) << c.name << ": " << line;
    ASSERT_EQ(b.saved.size(), files.size()) << c.name << b.listText;

    const std::string into = r.kestel.file(std::string(c.name) + " restored");
    fs::create_directories(into);
    const ProgramResult restored = restoreAll(r, b.saved, into, profile);
    EXPECT_LE(restored.code, kWarnings) << c.name << restored.out;
    EXPECT_EQ(tagged(restored.out, "#RESTORED").size(), files.size()) << c.name << restored.out;
    for (const std::string& f : files) expectSameFile(f, into + "/" + fs::path(f).filename().string());
}

TEST(DatamoverProfiles, FilesAreBackedUpAndRestoredByteExactWithSessionsMultiplexingAndCompression) {
    const std::vector<ProfileCase> cases = {
        {"TwoSessionsMultiplexed",
         "MULTIPLEXING 2\n",
         2,
         {"Multiplexed files     : 2", "RL compression        : 0", "using 2 sessions"}},
        {"TwoSessionsMultiplexedCompressed",
         "MULTIPLEXING 2\nRL_COMPRESSION 1\n",
         2,
         {"Multiplexed files     : 2", "RL compression        : 1", "using 2 sessions"}},
    };
    const std::unique_ptr<Road> road(startRoad());
    ASSERT_EQ(road->passwordRun.code, 0) << road->passwordRun.out << road->passwordRun.err;
    std::vector<std::thread> runs;
    for (const ProfileCase& c : cases) runs.emplace_back([&road, &c] { backUpAndRestore(*road, c); });
    for (std::thread& t : runs) t.join();
}

}  // namespace
}  // namespace e2e
