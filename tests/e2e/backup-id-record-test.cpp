// The backup-id record of two services sharing one registry folder (a small tmpfs), broken in every
// way between backups of one file, through the real datamover: while it is broken, no backup of
// the file gets an id (each fails at its start and its output names the record and what became of
// it), the services go on serving, and once it is mended the ids go on; no two backups that report
// #SAVED share an id, and a restore by each id returns its own bytes. A service killed while it
// writes the record leaves a temporary that the next hand-out removes. A record removed (after it
// was damaged or not) or lost with its folder, with and without a restart of the services, gives no
// id twice: the next ids follow what the store holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/locked-file.h"
#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kWarnings = 1;  // a run with warnings only (no performance monitor listening)

// One saved backup of the file: its id and the bytes it saved.
struct Saved {
    std::string id;
    std::string bytes;
};

// Two services sharing the registry folder `registryDir()`, signed on; the backups of one file
// through either of them and the restores by each of their ids.
class BackupIdRecordRun : public ::testing::Test {
  protected:
    void TearDown() override { kestel_.stop(); }

    // Starts the services (again, after stop()) with the registry in registryDir().
    void startServices() {
        const std::vector<std::string> environment = {"KVZ_REGISTRY=" + registryDir() + "/registry.reg"};
        kestel_.start(1, environment);
        ports_ = {kestel_.port(), kestel_.startAnother(1, environment)};
    }
    void signOn() {
        std::ofstream(kestel_.file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        const ProgramResult r = run(ports_[0], {"-f", "password"}, kestel_.file("pw"));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }

    std::string registryDir() const { return kestel_.file("registry"); }
    std::string record() const { return registryDir() + "/kestel-backup-ids"; }
    std::string file() const { return kestel_.file("data/f"); }

    ProgramResult run(uint16_t port, std::vector<std::string> args, const std::string& input = "") {
        DatamoverCall call;
        call.port = port;
        call.input = input;
        return runDatamover(kestel_, std::move(args), call);
    }
    // A backup of the file with new bytes through the service on `port`.
    ProgramResult backUp(uint16_t port, const std::string& bytes) {
        fs::create_directories(fs::path(file()).parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
        return run(port, {"-f", "backup", "-i", writeList(kestel_, "f.lst", {"\"" + file() + "\""})});
    }
    // A backup that must be saved: its id, kept with its bytes.
    void save(uint16_t port, const std::string& bytes) {
        const ProgramResult r = backUp(port, bytes);
        ASSERT_LE(r.code, kWarnings) << r.out << r.err;
        const std::vector<std::string> lines = tagged(r.out, "#SAVED");
        ASSERT_EQ(lines.size(), 1u) << r.out;
        saved_.push_back({lines[0].substr(0, lines[0].find(' ')), bytes});
    }
    // Every id once, and a restore by each id, into a folder of its own, gives its own bytes.
    void expectEachIdRestoresItsOwnBytes() {
        std::set<std::string> ids;
        std::vector<std::string> lines;
        for (size_t i = 0; i < saved_.size(); ++i) {
            EXPECT_TRUE(ids.insert(saved_[i].id).second) << "two #SAVED backups share " << saved_[i].id;
            const std::string into = kestel_.file("back/" + std::to_string(i));
            fs::create_directories(into);
            lines.push_back(saved_[i].id + " \"" + file() + "\" \"" + into + "\"");
        }
        const ProgramResult r =
            run(ports_[1], {"-f", "restore", "-i", writeList(kestel_, "back.lst", lines)});
        EXPECT_LE(r.code, kWarnings) << r.out << r.err;
        EXPECT_EQ(tagged(r.out, "#RESTORED").size(), saved_.size()) << r.out;
        for (size_t i = 0; i < saved_.size(); ++i)
            EXPECT_EQ(readFile(kestel_.file("back/" + std::to_string(i) + "/f")), saved_[i].bytes)
                << saved_[i].id << r.out;
    }

    kvztest::KestelProcess kestel_;
    std::vector<uint16_t> ports_;
    std::vector<Saved> saved_;
};

// The record on a small file system of its own, which the cases fill or make read-only.
class BackupIdRecord : public BackupIdRecordRun {
  protected:
    void SetUp() override {
        mount_ = std::make_unique<SmallFileSystem>(registryDir(), 256 * 1024);
        if (!mount_->skipReason().empty()) GTEST_SKIP() << mount_->skipReason();
        kestel_.writeProfile();
        startServices();
        signOn();
    }
    void TearDown() override {
        kestel_.stop();
        mount_.reset();
    }

    std::unique_ptr<SmallFileSystem> mount_;
};

// The record in a plain folder, which the cases remove.
class BackupIdRecordLost : public BackupIdRecordRun, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        fs::create_directories(registryDir());
        kestel_.writeProfile();
        startServices();
        signOn();
    }
};

// Each way of breaking the record, between backups of one file through either service: both
// services refuse the file an id while it is broken, with the record and the reason in the job's
// output, and go on once it is mended.
TEST_F(BackupIdRecord, ABrokenRecordFailsTheBackupAtItsStartAndNoTwoSavedBackupsShareAnId) {
    const std::string aside = registryDir() + "/aside";
    const std::string filler = registryDir() + "/filler";
    std::optional<kvz::os::LockedFile> holder;
    std::string kept;  // the record's bytes while it is damaged
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
        const char* reason;
    };
    auto moveAside = [&](const std::function<void()>& put) {
        return [&, put] {
            fs::rename(record(), aside);
            put();
        };
    };
    auto moveBack = [&] {
        fs::remove(record());
        fs::rename(aside, record());
    };
    const std::vector<Case> cases = {
        {"a folder in its place", moveAside([&] { fs::create_directory(record()); }), moveBack,
         "is a folder"},
        {"a link in its place", moveAside([&] { fs::create_symlink(aside, record()); }), moveBack,
         "is a symbolic link"},
        {"a damaged file",
         [&] {
             kept = readFile(record());
             std::ofstream(record(), std::ios::app) << "x";
         },
         [&] { kvztest::writeFile(record(), kept); }, "is damaged"},
        {"its file system full",
         [&] {
             std::ofstream out(filler, std::ios::binary);
             const std::string block(4096, 'x');
             while (out.write(block.data(), block.size()) && out.flush()) {
             }
         },
         [&] { fs::remove(filler); }, "cannot be written: its file system is full"},
        {"its file system read-only", [&] { ASSERT_EQ(mount_->setReadOnly(true), 0); },
         [&] { ASSERT_EQ(mount_->setReadOnly(false), 0); }, "cannot be opened: its file system is read-only"},
        // The service's wait is 10 s of its real clock: the lock is held until the job has failed.
        {"its lock held longer than the wait",
         [&] { holder.emplace(kvz::os::LockedFile::open(record(), 0600, std::chrono::seconds(1))); },
         [&] { holder.reset(); }, "is locked by another process for longer than 10 s"},
    };
    int turn = 0;
    save(ports_[0], "v0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        ASSERT_FALSE(HasFailure());
        // The second service has not seen the file's last backup, the first one has: neither saves.
        for (const uint16_t port : {ports_[1], ports_[0]}) {
            const ProgramResult r = backUp(port, std::string("refused ") + c.name + "\n");
            EXPECT_GT(r.code, kWarnings) << r.out << r.err;
            EXPECT_TRUE(tagged(r.out, "#SAVED").empty()) << r.out;
            const std::string said = r.out + r.err;
            EXPECT_NE(said.find("1227E: No backup id for this backup"), std::string::npos) << said;
            EXPECT_EQ(tagged(r.out, "#ERROR"), std::vector<std::string>{file()}) << r.out;
            EXPECT_NE(said.find("'" + record() + "' " + c.reason), std::string::npos) << said;
            if (c.name == std::string("its lock held longer than the wait")) break;  // one 10 s wait
        }
        c.mendIt();
        ASSERT_FALSE(HasFailure());
        // Mended: the other service saves next.
        save(ports_[static_cast<size_t>(++turn % 2)], std::string("after ") + c.name + "\n");
        ASSERT_FALSE(HasFailure());
        EXPECT_GT(saved_.back().id, saved_[saved_.size() - 2].id);
    }
    expectEachIdRestoresItsOwnBytes();
}

// A service killed while it writes the record leaves the record's temporary beside it (planted
// here as the kill leaves it, since the write takes microseconds): the next backup, through the
// other service, works, and no temporary is left; an operator's copy of the record stays.
TEST_F(BackupIdRecord, AServiceKilledWhileItWritesTheRecordLeavesNoTemporaryAfterTheNextBackup) {
    save(ports_[0], "v0\n");
    const std::string left = record() + ".kvz-tmp-Kd93xQ";
    kvztest::writeFile(left, readFile(record()).substr(0, 20));
    const std::string alike = record() + ".backup";
    kvztest::writeFile(alike, "kept");
    kestel_.kill(SIGKILL);
    save(ports_[1], "v1\n");
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(readFile(alike), "kept");
    for (const fs::directory_entry& entry : fs::directory_iterator(registryDir())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("kestel-backup-ids.", 0) != 0 || name == "kestel-backup-ids.backup") << name;
    }
    EXPECT_GT(saved_[1].id, saved_[0].id);
    expectEachIdRestoresItsOwnBytes();
}

// Backups of different files in one minute, through one service and through the other: each gets
// an id of its own, so a delete of the first's id leaves the others restorable byte-exact.
TEST_F(BackupIdRecord, BackupsOfDifferentFilesInOneMinuteGetIdsOfTheirOwn) {
    const std::vector<std::string> names = {kestel_.file("data/a"), kestel_.file("data/b"),
                                            kestel_.file("data/c")};
    const std::vector<uint16_t> through = {ports_[0], ports_[0], ports_[1]};
    std::vector<std::string> ids;
    fs::create_directories(kestel_.file("data"));
    for (size_t i = 0; i < names.size(); ++i) {
        std::ofstream(names[i], std::ios::binary) << "bytes of " << names[i] << "\n";
        const ProgramResult r =
            run(through[i], {"-f", "backup", "-i", writeList(kestel_, "one.lst", {"\"" + names[i] + "\""})});
        ASSERT_LE(r.code, kWarnings) << r.out << r.err;
        const std::vector<std::string> lines = tagged(r.out, "#SAVED");
        ASSERT_EQ(lines.size(), 1u) << r.out;
        ids.push_back(lines[0].substr(0, lines[0].find(' ')));
        ASSERT_EQ(ids.back().size(), 16u) << r.out;
        if (i > 0) {
            EXPECT_GT(ids[i], ids[i - 1]) << r.out;
        }
    }
    const ProgramResult deleted =
        run(ports_[1], {"-f", "delete", "-i", writeList(kestel_, "delete.lst", {ids[0]})});
    EXPECT_LE(deleted.code, kWarnings) << deleted.out << deleted.err;
    const std::string into = kestel_.file("back");
    fs::create_directories(into);
    std::vector<std::string> lines;
    for (size_t i = 1; i < names.size(); ++i) {
        fs::remove(names[i]);
        lines.push_back(ids[i] + " \"" + names[i] + "\" \"" + into + "\"");
    }
    const ProgramResult r = run(ports_[0], {"-f", "restore", "-i", writeList(kestel_, "back.lst", lines)});
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(tagged(r.out, "#RESTORED").size(), 2u) << r.out;
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(readFile(into + "/" + fs::path(names[i]).filename().string()),
                  "bytes of " + names[i] + "\n")
            << r.out;
}

// One way of losing the record (removed after it was damaged, removed, lost with its folder), at
// every turn of one file's backups: with and without a restart of both services, the next backup
// through the service that saved the last one and through the other. Backups come faster than one
// a minute, so the ids run ahead of the clock: neither the clock nor a service's memory may give
// the next one. The ids stay distinct and in order, each restores its own bytes, "#NULL" the newest.
TEST_P(BackupIdRecordLost, NoIdIsHandedOutTwice) {
    const std::string way = GetParam();
    size_t last = 0;  // the service that saved the last backup
    save(ports_[last], "v0\n");
    save(ports_[last], "v1\n");
    struct Turn {
        bool restart;
        bool other;  // through the other service
    };
    for (const Turn turn : {Turn{false, false}, Turn{false, true}, Turn{true, false}, Turn{true, true}}) {
        SCOPED_TRACE(way + (turn.restart ? ", restarted" : "") + (turn.other ? ", the other service" : ""));
        const size_t next = turn.other ? 1 - last : last;
        if (way == "removed after damage") {
            std::ofstream(record(), std::ios::app) << "x";
            const ProgramResult r = backUp(ports_[next], "refused\n");
            EXPECT_GT(r.code, kWarnings) << r.out << r.err;
            EXPECT_TRUE(tagged(r.out, "#SAVED").empty()) << r.out;
            EXPECT_NE((r.out + r.err).find("'" + record() + "' is damaged"), std::string::npos)
                << r.out << r.err;
        }
        if (way == "its folder lost")
            fs::remove_all(registryDir());
        else
            ASSERT_TRUE(fs::remove(record()));
        if (turn.restart) {
            kestel_.stop();
            startServices();
        }
        save(ports_[next], "v" + std::to_string(saved_.size()) + "\n");
        ASSERT_FALSE(HasFailure());
        EXPECT_GT(saved_.back().id, saved_[saved_.size() - 2].id);
        last = next;
    }
    expectEachIdRestoresItsOwnBytes();
    const std::string into = kestel_.file("newest");
    fs::create_directories(into);
    const ProgramResult r =
        run(ports_[0], {"-f", "restore", "-i",
                        writeList(kestel_, "newest.lst", {"#NULL \"" + file() + "\" \"" + into + "\""})});
    EXPECT_LE(r.code, kWarnings) << r.out << r.err;
    EXPECT_EQ(readFile(into + "/f"), saved_.back().bytes) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ways, BackupIdRecordLost,
                         ::testing::Values("removed after damage", "removed", "its folder lost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;  // "removed after damage" -> "RemovedAfterDamage"
                             bool up = true;
                             for (const char* c = info.param; *c; ++c) {
                                 if (*c == ' ') {
                                     up = true;
                                     continue;
                                 }
                                 name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c)))
                                            : *c;
                                 up = false;
                             }
                             return name;
                         });

}  // namespace
}  // namespace e2e
