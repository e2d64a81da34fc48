// Each file of a datamover run has its own outcome, through the real service and store, as root:
// a file answered "#RESTORED" or "#SAVED" keeps its line and its bytes whatever its set does later,
// a lasting fault costs its file alone (never retried), a transient one is retried and then costs
// the failing file alone, and every entry of every list gets exactly one result line. One service
// for the suite; one backup per layout (sessions / MULTIPLEXING 1/1, 2/2, 3/3, 2/5, compression on
// in two of them), with one refused send, serves that layout's restores.
// - The layout's backup has one refused send: its set is retried, every file "#SAVED" once,
//   warnings at most (checked where it is made).
// - Restore, one run per layout with one refused read: at the names of several files (the first of
//   the first set on stream 0, the last of the second, the middle of the third, the first or the
//   middle of the fourth, the last file) stand the restoring user's own FIFO and socket, a folder,
//   a program that runs, another user's FIFO.
// - Restore of one set into a small tmpfs that stays full: the files that fit are restored whole,
//   each other is "#ERROR" after its retries.
// - Restore of every file into a tmpfs that a filler keeps full until the first retry shows: every
//   file "#RESTORED" once and byte-exact, none rewritten after its line.
// - Backup, one run per layout: beside the readable files a FIFO, /dev/zero, a 253-byte name and a
//   folder; each of those "#ERROR" once, every other file "#SAVED" once.
// - A refused query, once and for good, in a restore and an inquiry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

// The second send of the backup is refused once: its set is tried again.
constexpr const char* kRefusedSend = "vlqSendData:2:157";

// Four stored sets of `mux`, at least eight files; the service stores the largest first, so sizes
// fall with the name and set k holds files k*mux to k*mux + mux - 1.
int fileCount(const Layout& l) {
    return std::max(4 * l.mux, 8);
}
std::string fileName(int i) {
    return (i < 10 ? "f0" : "f") + std::to_string(i);
}
std::string fileBytes(const Layout& l, int i) {
    return kvztest::patternBytes(3000u + static_cast<size_t>(fileCount(l) - 1 - i) * 4000u, 70u + i);
}

std::string profileLines(const Layout& l, int fileRetries = 1) {
    return layoutLines(l) + "FILE_RETRIES " + std::to_string(fileRetries) + "\nBATCH ON\nEXITONERROR 20\n";
}

// What stands at a bad restore target.
enum class Bad { OwnFifo, OwnSocket, Folder, RunningProgram, OthersFifo };

// The bad names of a layout: the first of the first set, the last of the second, the middle of
// the third, the first (two streams or fewer) or the middle of the fourth, the last file.
std::map<int, Bad> badTargets(const Layout& l) {
    const int n = fileCount(l);
    std::map<int, Bad> bad;
    bad[0] = Bad::OwnFifo;
    bad[2 * l.mux - 1] = Bad::OwnSocket;
    bad[std::min(2 * l.mux + l.mux / 2, n - 2)] = Bad::Folder;
    bad[3 * l.mux + (l.mux - 1) / 2] = Bad::RunningProgram;
    bad[n - 1] = Bad::OthersFifo;
    return bad;
}

// The program that runs at a target: a copy of this one.
constexpr const char* kProgram = "/bin/sleep";

// The restoring user's own FIFO (no reader) or socket, a folder, a program of the restoring user's
// that runs (writing it gives ETXTBSY; killed at the end), or another user's FIFO at `path`.
class BadTarget {
  public:
    BadTarget(Bad kind, const std::string& path) : path_(path) {
        switch (kind) {
            case Bad::OwnFifo:
                made_ = ::mkfifo(path.c_str(), 0600) == 0;
                break;
            case Bad::OwnSocket: {
                fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                made_ = path.size() < sizeof a.sun_path;
                if (made_) {
                    std::copy(path.begin(), path.end(), a.sun_path);
                    made_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                }
                break;
            }
            case Bad::Folder:
                made_ = fs::create_directory(path);
                break;
            case Bad::RunningProgram:
                made_ = startProgram();
                break;
            case Bad::OthersFifo:
                other_ = std::make_unique<kvztest::PlantedTarget>(kvztest::PlantedKind::OthersFifo, path,
                                                                  path + ".victim");
                made_ = other_->made();
                break;
        }
    }
    ~BadTarget() {
        if (fd_ >= 0) ::close(fd_);
        if (program_ > 0) {
            ::kill(program_, SIGKILL);
            while (::waitpid(program_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BadTarget(const BadTarget&) = delete;
    BadTarget& operator=(const BadTarget&) = delete;

    bool made() const { return made_; }
    // Still what it was: not a regular file, or the program untouched and still running.
    bool standing() const {
        if (program_ > 0) {
            int status = 0;
            return ::waitpid(program_, &status, WNOHANG) == 0 && readFile(path_) == readFile(kProgram);
        }
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    }

  private:
    // A copy of kProgram at the path, started; true once it runs from there (the file is busy).
    bool startProgram() {
        std::error_code error;
        if (!fs::copy_file(kProgram, path_, error)) return false;
        fs::permissions(path_, fs::perms(0755), error);
        std::string arg0 = path_;
        std::string arg1 = "3600";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        if (::posix_spawn(&program_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) {
            program_ = -1;
            return false;
        }
        return kvztest::waitUntil([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            return fd < 0 && errno == ETXTBSY;
        });
    }

    std::string path_;
    int fd_ = -1;
    pid_t program_ = -1;
    bool made_ = false;
    std::unique_ptr<kvztest::PlantedTarget> other_;
};

class DatamoverFileOutcome : public DatamoverSuite {
  protected:
    void SetUp() override {
        if (!needsRoot()) GTEST_SKIP() << "needs root: some entries belong to another user";
        DatamoverSuite::SetUp();
    }

    // The source path of the layout's file `i` (in the folder of backUp).
    static std::string source(const std::string& name, int i) { return file(name + "-data/" + fileName(i)); }

    // The layout's files: names in the folder and bytes.
    static FileMap layoutFiles(const Layout& l) {
        FileMap files;
        for (int i = 0; i < fileCount(l); ++i) files[fileName(i)] = fileBytes(l, i);
        return files;
    }

    // The layout's backup, with one refused send, made by the first case that needs it: the
    // refused send's set is tried again, every file is saved once, and the run ends as one with
    // warnings does (the restores show the files come back byte-exact). Checked where it is made.
    static const ProgramResult& savedOnce(const std::string& name, const Layout& l) {
        const bool before = backedUp(name);
        const ProgramResult& saved =
            backUpOnce(name, profileLines(l), l.sessions, layoutFiles(l), kRefusedSend);
        if (before) return saved;
        SCOPED_TRACE("the layout's backup with one refused send");
        EXPECT_NE(saved.code, -1) << "the backup did not end\n" << saved.out;
        EXPECT_LE(saved.code, 1) << saved.out;
        EXPECT_NE(saved.out.find("will be retried"), std::string::npos) << saved.out;
        EXPECT_TRUE(tagged(saved.out, "#ERROR").empty()) << saved.out;
        const std::map<std::string, int> lines = namedFiles(saved.out, "#SAVED");
        for (int i = 0; i < fileCount(l); ++i)
            EXPECT_EQ(linesOf(lines, source(name, i)), 1) << i << "\n" << saved.out;
        return saved;
    }
};

class DatamoverFileOutcomeTable : public DatamoverFileOutcome,
                                  public ::testing::WithParamInterface<Layout> {};

const Layout kLayouts[] = {
    {"OneSessionOneStream", 1, 1, false},
    {"TwoSessionsTwoStreamsCompressed", 2, 2, true},
    {"ThreeSessionsThreeStreams", 3, 3, false},
    {"TwoSessionsFiveStreamsCompressed", 2, 5, true},
};

// Lasting target errors of several kinds in one run with one refused read: each costs its own file
// alone and is never retried; the other files, partners of a bad one too, are restored whole.
TEST_P(DatamoverFileOutcomeTable, RestoreEachBadTargetCostsItsFileAlone) {
    const Layout& l = GetParam();
    const std::string name = std::string("restore-") + l.name;
    const FileMap ids = savedIds(savedOnce(name, l).out);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));

    const std::string into = file(name + "-into/into");
    fs::create_directories(into);
    ASSERT_EQ(::chmod(into.c_str(), 01777), 0);
    std::vector<std::unique_ptr<BadTarget>> planted;
    std::set<std::string> bad;
    for (const auto& [i, kind] : badTargets(l)) {
        planted.push_back(std::make_unique<BadTarget>(kind, into + "/" + fileName(i)));
        ASSERT_TRUE(planted.back()->made()) << fileName(i);
        bad.insert(source(name, i));
    }
    const ProgramResult r = restore(name, ids, into, "vlqGetData:3:157");
    SCOPED_TRACE("bad targets, one refused read");
    ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    // The refused read may fall on a bad file's set: whether a retry shows is not this row's.
    expectLostAlone(r, bad);
    // Each with its reason once, also when it failed while another failure of its set (or the
    // refused read) rebuilt its session.
    const std::string all = r.out + r.err;
    for (const auto& [i, kind] : badTargets(l))
        EXPECT_EQ(
            kvztest::occurrences(all, "4001E: File '" + into + "/" + fileName(i) + "' cannot be created"), 1u)
            << fileName(i) << "\n"
            << all;
    expectRestored(r, ids, into, bad);
    for (const auto& p : planted) EXPECT_TRUE(p->standing());
}

// The first set (three files at least) into a tmpfs that holds about half of it, kept full by what
// was restored:
// the files that got "#RESTORED" are whole on it, the others "#ERROR" after their retries.
TEST_P(DatamoverFileOutcomeTable, RestoreIntoADiskThatStaysFull) {
    const Layout& l = GetParam();
    const std::string name = std::string("restore-") + l.name;
    const FileMap ids = savedIds(savedOnce(name, l).out);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    FileMap first;
    size_t total = 0;
    for (int i = 0; i < std::max(l.mux, 3); ++i) {
        first[source(name, i)] = ids.at(source(name, i));
        total += fileBytes(l, i).size();
    }
    const std::string small = file(name + "-small/into");
    SmallFileSystem fsys(small, (total / 2 + 4095) / 4096 * 4096);
    if (!fsys.skipReason().empty()) GTEST_SKIP() << fsys.skipReason();
    const ProgramResult full = restore(name, first, small);
    SCOPED_TRACE("a tmpfs that stays full");
    ASSERT_NE(full.code, -1) << "the restore did not end\n" << full.out;
    EXPECT_EQ(full.code, 2) << full.out;
    const std::map<std::string, int> restored = namedFiles(full.out, "#RESTORED");
    const std::map<std::string, int> failed = namedFiles(full.out, "#ERROR");
    // Which files fit is a matter of timing where streams share a set (their writes interleave,
    // and every one of them may meet the full disk); that one fails is not.
    if (l.mux == 1) {
        EXPECT_FALSE(restored.empty()) << full.out;
    }
    EXPECT_FALSE(failed.empty()) << full.out;
    for (const auto& [path, id] : first) {
        const std::string target = small + "/" + fs::path(path).filename().string();
        EXPECT_EQ(linesOf(restored, path) + linesOf(failed, path), 1) << path << "\n" << full.out;
        if (linesOf(restored, path) == 1) {
            EXPECT_TRUE(fs::is_regular_file(target) && readFile(target) == readFile(path)) << target;
        }
    }
    // A full disk is transient: the failing files were tried again first.
    EXPECT_NE(full.out.find("will be retried [2]"), std::string::npos) << full.out;
}

// Every file into a tmpfs that a filler keeps full until the first failure shows its retry; then
// the filler goes. Every file is "#RESTORED" once and byte-exact, and none is written again after
// its line (its inode and change time stay those seen when the line came).
TEST_P(DatamoverFileOutcomeTable, RestoreIntoADiskThatFreesUpBeforeTheRetry) {
    const Layout& l = GetParam();
    const std::string name = std::string("restore-") + l.name;
    const FileMap ids = savedIds(savedOnce(name, l).out);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    constexpr size_t kPage = 4096;
    size_t pages = 0;
    for (int i = 0; i < fileCount(l); ++i) pages += (fileBytes(l, i).size() + kPage - 1) / kPage;
    const size_t size = (pages + 16) * kPage;
    const std::string disk = file(name + "-freed/into");
    SmallFileSystem fsys(disk, size);
    if (!fsys.skipReason().empty()) GTEST_SKIP() << fsys.skipReason();
    // Room for the first set but half of its last (smallest) file: a partner may finish first.
    size_t room = 0;
    for (int i = 0; i < l.mux; ++i) room += (fileBytes(l, i).size() + kPage - 1) / kPage * kPage;
    room -= (fileBytes(l, l.mux - 1).size() / 2 + kPage - 1) / kPage * kPage;
    const std::string fillerPath = disk + "/filler";
    std::ofstream(fillerPath, std::ios::binary) << std::string(size - room, 'x');
    ASSERT_EQ(fs::file_size(fillerPath), size - room);

    // A profile of its own: the output watched is this run's alone.
    const std::string run = name + "-freed";
    writeProfile(run, profileLines(l, 3), l.sessions);
    std::future<ProgramResult> going = startRestore(run, ids, disk);
    struct Seen {
        ino_t inode;
        struct timespec changed;
    };
    std::map<std::string, Seen> seen;  // target -> as it was when its line came
    const auto watch = [&] {
        for (const auto& [path, n] : namedFiles(outputSoFar(run), "#RESTORED")) {
            const std::string target = disk + "/" + fs::path(path).filename().string();
            struct stat st {};
            if (seen.count(target) == 0 && ::stat(target.c_str(), &st) == 0)
                seen[target] = Seen{st.st_ino, st.st_ctim};
        }
    };
    const bool retried = kvztest::waitUntil(
        [&] {
            watch();
            return outputSoFar(run).find("will be retried") != std::string::npos || kvztest::isReady(going);
        },
        std::chrono::seconds(kDatamoverRunLimitSeconds));
    const bool before = retried && !kvztest::isReady(going);
    fs::remove(fillerPath);
    ASSERT_TRUE(kvztest::waitUntil(
        [&] {
            watch();
            return kvztest::isReady(going);
        },
        std::chrono::seconds(kDatamoverRunLimitSeconds)));
    const ProgramResult r = going.get();
    SCOPED_TRACE("a tmpfs that frees up before the retry");
    ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
    EXPECT_TRUE(before) << "no retry while the run went on\n" << r.out;
    EXPECT_LE(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("will be retried"), std::string::npos) << r.out;
    expectRestored(r, ids, disk);
    for (const auto& [target, was] : seen) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0) << target;
        EXPECT_EQ(st.st_ino, was.inode) << target;
        EXPECT_TRUE(st.st_ctim.tv_sec == was.changed.tv_sec && st.st_ctim.tv_nsec == was.changed.tv_nsec)
            << target << " written after its line\n"
            << r.out;
    }
}

// A backup list with a FIFO, /dev/zero, a 253-byte name and a folder beside readable files: each
// of those "#ERROR" once, never retried when it cannot be read, every other file "#SAVED" once; a
// failed run's exit code.
TEST_P(DatamoverFileOutcomeTable, BackupEachEntryHasItsOwnOutcome) {
    const Layout& l = GetParam();
    const std::string name = std::string("backup-") + l.name;
    writeProfile(name, profileLines(l), l.sessions);
    FileMap readable;
    // One short of whole sets: the entries of size 0 join the last set of readable files.
    for (int i = 0; i < 4 * l.mux - 1; ++i) readable[fileName(i)] = fileBytes(l, i);
    std::vector<std::string> good, bad;
    for (const auto& [path, bytes] : makeFiles(name, readable)) good.push_back(path);
    const std::string dir = file(name + "-data");
    bad.push_back(dir + "/fifo");
    ASSERT_EQ(::mkfifo(bad.back().c_str(), 0600), 0);
    bad.push_back("/dev/zero");
    bad.push_back(dir + "/folder");
    fs::create_directories(bad.back());
    // Its stored name, with the 4-byte device prefix, is 257 bytes: one beyond the storage API's.
    std::string longName = dir + "/";
    longName += std::string(253 - longName.size(), 'n');
    ASSERT_EQ(longName.size(), 253u);
    std::ofstream(longName) << "long";
    bad.push_back(longName);
    std::vector<std::string> lines;
    for (const std::string& f : good) lines.push_back("\"" + f + "\"");
    // The bad ones in the list's middle and end.
    lines.insert(lines.begin() + static_cast<long>(lines.size() / 2), "\"" + bad[2] + "\"");
    lines.insert(lines.begin() + 1, "\"" + bad[3] + "\"");
    lines.push_back("\"" + bad[0] + "\"");
    lines.push_back("\"" + bad[1] + "\"");
    const ProgramResult r = run(name, {"-f", "backup", "-i", list(name + "-b.lst", lines)});
    ASSERT_NE(r.code, -1) << "the backup did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    const std::map<std::string, int> saved = namedFiles(r.out, "#SAVED");
    const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
    for (const std::string& f : good) {
        EXPECT_EQ(linesOf(saved, f), 1) << f << "\n" << r.out;
        EXPECT_EQ(linesOf(failed, f), 0) << f << "\n" << r.out;
    }
    expectLostAlone(r, std::set<std::string>(bad.begin(), bad.end()));
    EXPECT_NE(r.out.find("5010E: File " + longName + " is not asked for: its name is 253 bytes long"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1207E: Directory backup not supported."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatamoverFileOutcomeTable, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

// One refused query: once, it is tried again and every file is restored or listed; for good, the
// entry it covers gets its own "#ERROR" with the reason, the others their lines, the run fails.
TEST_F(DatamoverFileOutcome, ARefusedQueryIsRetriedAndOtherwiseCostsItsEntryAlone) {
    const Layout l{"RefusedQuery", 1, 2, false};
    const FileMap ids = backUp("refused-query", profileLines(l), l.sessions, layoutFiles(l));
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    const std::string first = ids.begin()->first;
    struct Case {
        const char* faults;
        bool lost;
    };
    for (const Case c : {Case{"vlqBeginQuery:1:-50", false}, Case{"vlqBeginQuery:1-3:-50", true}}) {
        SCOPED_TRACE(c.faults);
        const std::string into = file(std::string("refused-query-into/") + (c.lost ? "lost" : "once"));
        const ProgramResult r = restore("refused-query", ids, into, c.faults);
        ASSERT_NE(r.code, -1) << r.out;
        if (c.lost) {
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_NE(r.out.find("The connection to the server was lost."), std::string::npos) << r.out;
            EXPECT_EQ(linesOf(namedFiles(r.out, "#ERROR"), first), 1) << r.out;
            EXPECT_EQ(linesOf(namedFiles(r.out, "#RESTORED"), first), 0) << r.out;
            expectRestored(r, ids, into, {first});
        } else {
            EXPECT_LE(r.code, 1) << r.out;
            expectRestored(r, ids, into);
        }

        std::vector<std::string> asked;
        for (const auto& [path, id] : ids) asked.push_back("#NULL " + path);
        const ProgramResult listed =
            run("refused-query",
                {"-f", "inquire", "-i",
                 list(std::string("refused-query-i-") + (c.lost ? "lost" : "once") + ".lst", asked)},
                c.faults);
        ASSERT_NE(listed.code, -1) << listed.out;
        std::map<std::string, int> found;  // "#BACKUP <id> <file>"
        for (const std::string& line : tagged(listed.out, "#BACKUP"))
            ++found[line.substr(line.find(' ') + 1)];
        const std::map<std::string, int> errors = namedFiles(listed.out, "#ERROR");
        for (const auto& [path, id] : ids) {
            const bool lost = c.lost && path == first;
            EXPECT_EQ(linesOf(errors, path), lost ? 1 : 0) << path << "\n" << listed.out;
            EXPECT_EQ(linesOf(found, path), lost ? 0 : 1) << path << "\n" << listed.out;
        }
        if (c.lost) {
            EXPECT_EQ(listed.code, 2) << listed.out;
        }
    }
}

}  // namespace
}  // namespace e2e
