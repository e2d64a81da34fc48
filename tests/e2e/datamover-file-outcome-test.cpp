// Each file of a datamover run has its own outcome, through the real service and store, as root:
// a file answered "#RESTORED" or "#SAVED" keeps its line and its bytes whatever its set does later,
// a lasting fault costs its file alone (never retried), a transient one is retried and then costs
// the failing file alone, and every entry of every list gets exactly one result line. One service
// for the suite; one backup per layout (sessions / MULTIPLEXING 1/1, 2/2, 3/3, 2/5, compression on
// in two of them) serves that layout's restores.
// - Restore, one run per layout with one refused read: at the names of several files (the first of
//   the first set on stream 0, the last of the second, the middle of the third, the last file)
//   stand the restoring user's own FIFO and socket, a folder, another user's FIFO.
// - Restore of one set into a small tmpfs that stays full: the files that fit are restored whole,
//   each other is "#ERROR" after its retries.
// - Backup, one run per layout: beside the readable files a FIFO, /dev/zero, a 253-byte name and a
//   folder; each of those "#ERROR" once, every other file "#SAVED" once.
// - A refused query, once and for good, in a restore and an inquiry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kRunLimitSeconds = 240;

struct Layout {
    const char* name;
    int sessions;
    int mux;
    bool compressed;
};

void PrintTo(const Layout& l, std::ostream* out) {
    *out << l.name;
}

// Four stored sets of `mux`, at least six files; the service stores the largest first, so sizes
// fall with the name and set k holds files k*mux to k*mux + mux - 1.
int fileCount(const Layout& l) {
    return std::max(4 * l.mux, 6);
}
std::string fileName(int i) {
    return (i < 10 ? "f0" : "f") + std::to_string(i);
}
std::string fileBytes(const Layout& l, int i) {
    return kvztest::patternBytes(3000u + static_cast<size_t>(fileCount(l) - 1 - i) * 4000u, 70u + i);
}

std::string profileLines(const Layout& l) {
    return "MULTIPLEXING " + std::to_string(l.mux) + "\nFILE_RETRIES 1\nBATCH ON\nEXITONERROR 20\n" +
           (l.compressed ? "RL_COMPRESSION 1\n" : "");
}

// What stands at a bad restore target.
enum class Bad { OwnFifo, OwnSocket, Folder, OthersFifo };

// The bad names of a layout: the first of the first set, the last of the second, the middle of
// the third, the last file.
std::map<int, Bad> badTargets(const Layout& l) {
    const int n = fileCount(l);
    std::map<int, Bad> bad;
    bad[0] = Bad::OwnFifo;
    bad[2 * l.mux - 1] = Bad::OwnSocket;
    bad[std::min(2 * l.mux + l.mux / 2, n - 2)] = Bad::Folder;
    bad[n - 1] = Bad::OthersFifo;
    return bad;
}

// The restoring user's own FIFO (no reader) or socket, a folder, or another user's FIFO at `path`.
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
            case Bad::OthersFifo:
                other_ = std::make_unique<kvztest::PlantedTarget>(kvztest::PlantedKind::OthersFifo, path,
                                                                  path + ".victim");
                made_ = other_->made();
                break;
        }
    }
    ~BadTarget() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool made() const { return made_; }
    // Still what it was: not a regular file.
    bool standing() const {
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool made_ = false;
    std::unique_ptr<kvztest::PlantedTarget> other_;
};

int count(const std::map<std::string, int>& lines, const std::string& file) {
    const auto it = lines.find(file);
    return it == lines.end() ? 0 : it->second;
}

class DatamoverFileOutcome : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        kestel_ = new kvztest::KestelProcess();
        kestel_->writeProfile();
        kestel_->start();
        passwordRun_ = new ProgramResult(kvztest::storeNodePassword(*kestel_));
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: some entries belong to another user";
        ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err;
    }

    static ProgramResult run(const std::string& name, std::vector<std::string> args,
                             const std::string& faults = "") {
        DatamoverCall call;
        call.profile = kestel_->file(name + ".utl");
        call.folder = call.profile + ".d";
        call.environment = faultRules(faults);
        call.seconds = kRunLimitSeconds;
        fs::create_directories(call.folder);
        return runDatamover(*kestel_, std::move(args), call);
    }

    // The profile `name`.utl and a backup of the layout's files in `name`-data: each file's id.
    static std::map<std::string, std::string> backUp(const std::string& name, const Layout& l) {
        kestel_->writeProfile(profileLines(l), l.sessions, kestel_->file(name + ".utl"));
        const std::string dir = kestel_->file(name + "-data");
        fs::create_directories(dir);
        std::vector<std::string> lines;
        for (int i = 0; i < fileCount(l); ++i) {
            std::ofstream(dir + "/" + fileName(i), std::ios::binary) << fileBytes(l, i);
            lines.push_back("\"" + dir + "/" + fileName(i) + "\"");
        }
        const ProgramResult saved =
            run(name, {"-f", "backup", "-i", writeList(*kestel_, name + "-b.lst", lines)});
        EXPECT_LE(saved.code, 1) << saved.out;
        std::map<std::string, std::string> ids;
        for (const std::string& line : tagged(saved.out, "#SAVED")) {
            const size_t blank = line.find(' ');
            ids[line.substr(blank + 1)] = line.substr(0, blank);
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(fileCount(l))) << saved.out;
        return ids;
    }

    // The layout's backup, made by the first case that needs it.
    static const std::map<std::string, std::string>& savedOnce(const std::string& name, const Layout& l) {
        static std::map<std::string, std::map<std::string, std::string>> saved;
        auto it = saved.find(name);
        if (it == saved.end()) it = saved.emplace(name, backUp(name, l)).first;
        return it->second;
    }

    static ProgramResult restore(const std::string& name, const std::map<std::string, std::string>& ids,
                                 const std::string& into, const std::string& list,
                                 const std::string& faults) {
        std::vector<std::string> lines;
        for (const auto& [file, id] : ids) lines.push_back(id + " \"" + file + "\" \"" + into + "\"");
        return run(name, {"-f", "restore", "-i", writeList(*kestel_, list, lines)}, faults);
    }

    // Every file one line: the bad ones "#ERROR", the others "#RESTORED" and byte-exact; a failed
    // run's exit code.
    static void expectRestored(const ProgramResult& r, const std::map<std::string, std::string>& ids,
                               const std::string& into, const std::set<std::string>& bad) {
        ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
        EXPECT_EQ(r.code, 2) << r.out;
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        for (const auto& [file, id] : ids) {
            const std::string name = fs::path(file).filename().string();
            const std::string target = into + "/" + name;
            if (bad.count(name)) {
                EXPECT_EQ(count(failed, file), 1) << name << "\n" << r.out;
                EXPECT_EQ(count(restored, file), 0) << name << "\n" << r.out;
                EXPECT_EQ(kvztest::occurrences(r.out, "The object '" + file + "' will be retried"), 0u)
                    << name << "\n"
                    << r.out;
            } else {
                EXPECT_EQ(count(restored, file), 1) << name << "\n" << r.out;
                EXPECT_EQ(count(failed, file), 0) << name << "\n" << r.out;
                EXPECT_TRUE(fs::is_regular_file(target) && readFile(target) == readFile(file)) << target;
            }
        }
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverFileOutcome::kestel_ = nullptr;
ProgramResult* DatamoverFileOutcome::passwordRun_ = nullptr;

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
    const std::map<std::string, std::string>& ids = savedOnce(name, l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));

    const std::string into = kestel_->file(name + "-into");
    fs::create_directories(into);
    ASSERT_EQ(::chmod(into.c_str(), 01777), 0);
    std::vector<std::unique_ptr<BadTarget>> planted;
    std::set<std::string> bad;
    for (const auto& [i, kind] : badTargets(l)) {
        planted.push_back(std::make_unique<BadTarget>(kind, into + "/" + fileName(i)));
        ASSERT_TRUE(planted.back()->made()) << fileName(i);
        bad.insert(fileName(i));
    }
    const ProgramResult r = restore(name, ids, into, name + "-r.lst", "vlqGetData:3:157");
    {
        SCOPED_TRACE("bad targets, one refused read");
        // The refused read may fall on a bad file's set: whether a retry shows is not this row's.
        expectRestored(r, ids, into, bad);
        for (const auto& p : planted) EXPECT_TRUE(p->standing());
    }
}

// The first set (three files at least) into a tmpfs that holds about half of it, kept full by what
// was restored:
// the files that got "#RESTORED" are whole on it, the others "#ERROR" after their retries.
TEST_P(DatamoverFileOutcomeTable, RestoreIntoADiskThatStaysFull) {
    const Layout& l = GetParam();
    const std::string name = std::string("restore-") + l.name;
    const std::map<std::string, std::string>& ids = savedOnce(name, l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    std::map<std::string, std::string> two;
    size_t total = 0;
    for (const auto& [file, id] : ids) {
        const int i = std::stoi(fs::path(file).filename().string().substr(1));
        if (i >= std::max(l.mux, 3)) continue;
        two[file] = id;
        total += fileBytes(l, i).size();
    }
    const std::string small = kestel_->file(name + "-small");
    SmallFileSystem fsys(small, (total / 2 + 4095) / 4096 * 4096);
    if (!fsys.skipReason().empty()) GTEST_SKIP() << fsys.skipReason();
    const ProgramResult full = restore(name, two, small, name + "-full.lst", "");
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
    for (const auto& [file, id] : two) {
        const std::string target = small + "/" + fs::path(file).filename().string();
        EXPECT_EQ(count(restored, file) + count(failed, file), 1) << file << "\n" << full.out;
        if (count(restored, file) == 1) {
            EXPECT_TRUE(fs::is_regular_file(target) && readFile(target) == readFile(file)) << target;
        }
    }
    // A full disk is transient: the failing files were tried again first.
    EXPECT_NE(full.out.find("will be retried [2]"), std::string::npos) << full.out;
}

// A backup list with a FIFO, /dev/zero, a 253-byte name and a folder beside readable files: each
// of those "#ERROR" once, never retried when it cannot be read, every other file "#SAVED" once; a
// failed run's exit code.
TEST_P(DatamoverFileOutcomeTable, BackupEachEntryHasItsOwnOutcome) {
    const Layout& l = GetParam();
    const std::string name = std::string("backup-") + l.name;
    kestel_->writeProfile(profileLines(l), l.sessions, kestel_->file(name + ".utl"));
    const std::string dir = kestel_->file(name + "-data");
    fs::create_directories(dir);
    std::vector<std::string> good, bad;
    // One short of whole sets: the entries of size 0 join the last set of readable files.
    for (int i = 0; i < 4 * l.mux - 1; ++i) {
        good.push_back(dir + "/" + fileName(i));
        std::ofstream(good.back(), std::ios::binary) << fileBytes(l, i);
    }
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
    const ProgramResult r = run(name, {"-f", "backup", "-i", writeList(*kestel_, name + "-b.lst", lines)});
    ASSERT_NE(r.code, -1) << "the backup did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    const std::map<std::string, int> saved = namedFiles(r.out, "#SAVED");
    const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
    for (const std::string& f : good) {
        EXPECT_EQ(count(saved, f), 1) << f << "\n" << r.out;
        EXPECT_EQ(count(failed, f), 0) << f << "\n" << r.out;
    }
    for (const std::string& f : bad) {
        EXPECT_EQ(count(failed, f), 1) << f << "\n" << r.out;
        EXPECT_EQ(count(saved, f), 0) << f << "\n" << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "The object '" + f + "' will be retried"), 0u) << f << "\n"
                                                                                             << r.out;
    }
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
    const std::map<std::string, std::string> ids = backUp("refused-query", l);
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    const std::string first = ids.begin()->first;
    struct Case {
        const char* faults;
        bool lost;
    };
    for (const Case c : {Case{"vlqBeginQuery:1:-50", false}, Case{"vlqBeginQuery:1-3:-50", true}}) {
        SCOPED_TRACE(c.faults);
        const std::string into =
            kestel_->file(std::string("refused-query-into-") + (c.lost ? "lost" : "once"));
        fs::create_directories(into);
        const ProgramResult r =
            restore("refused-query", ids, into,
                    std::string("refused-query-") + (c.lost ? "lost" : "once") + ".lst", c.faults);
        ASSERT_NE(r.code, -1) << r.out;
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        for (const auto& [file, id] : ids) {
            const bool lost = c.lost && file == first;
            EXPECT_EQ(count(failed, file), lost ? 1 : 0) << file << "\n" << r.out;
            EXPECT_EQ(count(restored, file), lost ? 0 : 1) << file << "\n" << r.out;
        }
        if (c.lost) {
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_NE(r.out.find("The connection to the server was lost."), std::string::npos) << r.out;
        } else {
            EXPECT_LE(r.code, 1) << r.out;
        }

        std::vector<std::string> asked;
        for (const auto& [file, id] : ids) asked.push_back("#NULL " + file);
        const ProgramResult listed =
            run("refused-query",
                {"-f", "inquire", "-i",
                 writeList(*kestel_, std::string("refused-query-i-") + (c.lost ? "lost" : "once") + ".lst",
                           asked)},
                c.faults);
        ASSERT_NE(listed.code, -1) << listed.out;
        std::map<std::string, int> found;  // "#BACKUP <id> <file>"
        for (const std::string& line : tagged(listed.out, "#BACKUP"))
            ++found[line.substr(line.find(' ') + 1)];
        const std::map<std::string, int> errors = namedFiles(listed.out, "#ERROR");
        for (const auto& [file, id] : ids) {
            const bool lost = c.lost && file == first;
            EXPECT_EQ(count(errors, file), lost ? 1 : 0) << file << "\n" << listed.out;
            EXPECT_EQ(count(found, file), lost ? 0 : 1) << file << "\n" << listed.out;
        }
        if (c.lost) {
            EXPECT_EQ(listed.code, 2) << listed.out;
        }
    }
}

}  // namespace
}  // namespace e2e
