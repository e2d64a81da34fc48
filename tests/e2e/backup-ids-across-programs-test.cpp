// Backups of every program through one service and store: datamover's file backups, the user exit's
// log archives, the database's backups through the library (one session and three) and the earlier
// generation's engine's backups (two), side by side and in a burst, take ids that no other backup
// holds; a delete by one of the earlier engine's ids or by each file backup's id leaves every other
// backup in the store, the database images and the earlier engine's other backup restorable. With
// the record removed and the service restarted while a server of the job is down, no backup of the
// service gets an id (each names that server), while the earlier engine, whose servers all answer,
// takes one after everything the store holds; with every server of the job answering the ids follow
// what the store holds, and a server down stops a backup also once the record is back. (The ids
// that follow a server's own are the record's unit table.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classic/agent/layout.h"
#include "tests/e2e/classic-handover.h"
#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/userexit-environment.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/store-contents.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;
using Result = kvztest::Qx4Instance::Result;

constexpr int kWarnings = 1;  // a run with warnings only (no performance monitor listening)

// The backup id an object's description begins with.
std::string idOf(const kvztest::ListedObject& object) {
    return object.description.substr(0, 16);
}

class BackupIdsAcrossPrograms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new kvztest::Qx4Instance(3);
        db_->start();
        for (const char* alias : {"SAMPLE", "SAMP2"}) {
            const Result created = db_->qx4({"create", alias});
            if (created.code != 0) throw std::runtime_error(created.output);
            std::ofstream(db_->dbFolder(alias) + "/t1", std::ios::binary)
                << kvztest::patternBytes(300 * 1024, alias[4]);
        }
        for (const char* d : {"logs", "arch", "uelog", "uediag", "run", "data"})
            fs::create_directories(path(d));
        std::ofstream(path("uext.ini"))
            << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH " << path("arch")
            << "\nLOG_USEREXIT_LOGPATH " << path("uelog") << "\nLOG_RETRIEVE_PATH " << path("run") << "\n";
        writeClassicConfigOf(kestel());
        writeClassicProfileOf(kestel(), kestel().profile(), kvztest::KestelProcess::program("backagent"), 1,
                              "");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }

    static kvztest::KestelProcess& kestel() { return db_->kestel(); }
    static std::string path(const std::string& name) { return kestel().file(name); }

    // A datamover backup of the file with these bytes: its output.
    static ProgramResult fileBackup(const std::string& file, const std::string& bytes,
                                    const std::string& profile = "") {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        DatamoverCall call;
        call.profile = profile;
        return runDatamover(kestel(),
                            {"-f", "backup", "-i", writeList(kestel(), "f.lst", {"\"" + file + "\""})}, call);
    }
    // The id of a backup that must be saved.
    static std::string savedId(const ProgramResult& r) {
        const std::vector<std::string> lines = tagged(r.out, "#SAVED");
        if (r.code > kWarnings || lines.size() != 1) return "failed: " + r.out + r.err;
        return lines[0].substr(0, lines[0].find(' '));
    }
    // A backup of the earlier engine of the file with these bytes: its id.
    static std::string classicBackup(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const ProgramResult r =
            classicRun(kestel(), kestel().profile(), "backup", writeList(kestel(), "c.lst", {file}));
        return r.code == 0 ? backupId(r.out) : "failed: " + r.out;
    }
    // The user exit archives the log: its result.
    static ProgramResult archive(const std::string& log) {
        std::ofstream(path("logs/" + log), std::ios::binary) << kvztest::patternBytes(20000, 7) << log;
        return kvztest::runProgram(
            kvztest::KestelProcess::program("qx4uext2"),
            {"-OSLINUX", "-RL1", "-RQARCHIVE", "-DBSAMPLE", "-NNNODE0000", "-LP" + path("logs"), "-LN" + log},
            userExitEnvironment(kestel(), path("uext.ini"), path("uediag")), path("run"));
    }
    // The ids of the archive records the user exit wrote.
    static std::vector<std::string> archivedIds() {
        std::vector<std::string> ids;
        std::ifstream in(path("uediag/qx4recovery.SAMPLE.NODE0000.archive.log"));
        for (std::string line; std::getline(in, line);) {
            size_t at = 0;
            for (int field = 0; field < 7 && at != std::string::npos; ++field) at = line.find('|', at + 1);
            if (at != std::string::npos) ids.push_back(line.substr(at + 1, 16));
        }
        return ids;
    }
    // A database backup through the library: the image's time stamp, or empty.
    static std::string databaseBackup(const std::string& alias, int sessions, std::string& output) {
        const Result r = db_->qx4({"backup", alias, "-n", std::to_string(sessions)});
        output = r.output;
        return r.code == 0 ? kvztest::Qx4Instance::timestampOf(r.output) : "";
    }
    // The ids of the stored stubs: the library's ("\" and the object's name) by id, and datamover's
    // (the device prefix and the file's name).
    static void storedIds(std::map<std::string, std::set<std::string>>& library,
                          std::set<std::string>& others) {
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store())) {
            if (o.description.size() < 16 || o.filespace == "kvzmux" ||
                o.filespace == kvz::classic::agent::kSingleSpace ||
                o.filespace == kvz::classic::agent::kMuxSpace)
                continue;
            if (o.ll.rfind("\\\\.\\", 0) == 0)
                others.insert(idOf(o));
            else
                library[idOf(o)].insert(o.ll);
        }
    }
    // The id of every object the store holds.
    static std::set<std::string> heldIds() {
        std::set<std::string> ids;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            if (o.description.size() >= 16) ids.insert(idOf(o));
        return ids;
    }
    static std::string listing() {
        return kestel().store().admin({"list-objects", "--store", kestel().store().storeDir()});
    }

    static kvztest::Qx4Instance* db_;
};

kvztest::Qx4Instance* BackupIdsAcrossPrograms::db_ = nullptr;

// Datamover backups in a burst, two backups of the earlier engine, a log archive and two database
// backups (one session, three sessions) at once: every id names one backup; deleting the earlier
// engine's first backup by its id, then the file backups by theirs, leaves every other backup in the
// store, each database image and the earlier engine's second backup restorable byte for byte.
TEST_F(BackupIdsAcrossPrograms, SideBySideEveryIdNamesOneBackup) {
    std::vector<std::string> fileIds, classicIds;
    const std::string classicFile = path("data/c");
    std::string out1, out3;
    std::string ts1, ts3;
    ProgramResult archived;
    {
        std::vector<std::thread> runs;
        // One program's output file at a time in the service's folder: the file backups and the
        // earlier engine's take turns.
        runs.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                fileIds.push_back(savedId(fileBackup(path("data/f"), "version " + std::to_string(i))));
                classicIds.push_back(classicBackup(classicFile, "classic " + std::to_string(i)));
            }
        });
        runs.emplace_back([&] { archived = archive("S0000001.LOG"); });
        runs.emplace_back([&] { ts1 = databaseBackup("SAMPLE", 1, out1); });
        runs.emplace_back([&] { ts3 = databaseBackup("SAMP2", 3, out3); });
        for (std::thread& t : runs) t.join();
    }
    ASSERT_EQ(ts1.size(), 14u) << out1 << kestel().output();
    ASSERT_EQ(ts3.size(), 14u) << out3 << kestel().output();
    EXPECT_EQ(archived.code, 0) << archived.out << archived.err;
    std::set<std::string> files;
    for (const std::string& id : fileIds) {
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_TRUE(files.insert(id).second) << "two file backups share " << id;
    }
    EXPECT_TRUE(std::is_sorted(fileIds.begin(), fileIds.end()));  // the file's ids in order
    const std::vector<std::string> logIds = archivedIds();
    ASSERT_EQ(logIds.size(), 1u);
    EXPECT_TRUE(files.insert(logIds[0]).second) << logIds[0];
    for (const std::string& id : classicIds) {
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_TRUE(files.insert(id).second) << "a backup of the earlier engine shares " << id;
    }
    EXPECT_LT(classicIds[0], classicIds[1]);  // in the order of the runs

    std::map<std::string, std::set<std::string>> library;
    std::set<std::string> others;
    storedIds(library, others);
    size_t sessions = 0;
    for (const auto& [id, names] : library) {
        sessions += names.size();
        EXPECT_EQ(names.size(), 1u) << id << ": " << listing();  // each session its own id
        EXPECT_EQ(others.count(id), 0u) << id << " also names a file backup: " << listing();
        EXPECT_EQ(files.count(id), 0u) << id;
    }
    EXPECT_EQ(sessions, 4u) << listing();

    // A delete by the earlier engine's first id, then by each file backup's id, touches only its
    // own backup.
    std::set<std::string> held = heldIds();
    const ProgramResult classicDeleted = classicRun(kestel(), kestel().profile(), "delete",
                                                    writeList(kestel(), "c-delete.lst", {classicIds[0]}));
    EXPECT_EQ(classicDeleted.code, 0) << classicDeleted.out;
    held.erase(classicIds[0]);
    EXPECT_EQ(heldIds(), held) << listing();
    const ProgramResult deleted =
        runDatamover(kestel(), {"-f", "delete", "-i", writeList(kestel(), "delete.lst", fileIds)}, {});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
    for (const std::string& id : fileIds) held.erase(id);
    EXPECT_EQ(heldIds(), held) << listing();
    std::map<std::string, std::set<std::string>> left;
    std::set<std::string> leftOthers;
    storedIds(left, leftOthers);
    EXPECT_EQ(left, library);
    for (const auto& [alias, ts] : {std::pair<std::string, std::string>{"SAMPLE", ts1}, {"SAMP2", ts3}}) {
        SCOPED_TRACE(alias);
        const std::string into = path("restored-" + alias);
        const Result restored = db_->qx4({"restore", alias, "-t", ts, "-n", "1", "--into", into});
        EXPECT_EQ(restored.code, 0) << restored.output;
        EXPECT_TRUE(readFile(into + "/t1") == readFile(db_->dbFolder(alias) + "/t1"));
    }
    // The earlier engine's second backup, by its id.
    fs::create_directories(path("restored-classic"));
    const ProgramResult restored =
        classicRun(kestel(), kestel().profile(), "restore",
                   writeList(kestel(), "c-restore.lst",
                             {classicIds[1] + " " + classicFile + " " + path("restored-classic")}));
    EXPECT_EQ(restored.code, 0) << restored.out;
    EXPECT_EQ(readFile(path("restored-classic/c")), "classic 1") << restored.out;
}

// The record removed and the service restarted while a server of the job is down: file and
// database backups fail and name that server (it may hold the newest backups); with it out of the
// profile the ids follow everything the store holds; once the record is made again a server down
// still stops a backup (no record shows what that server holds).
TEST_F(BackupIdsAcrossPrograms, ARemovedRecordWaitsForEveryServerOfTheJob) {
    const std::string file = path("data/g");
    auto newestStored = [] {
        std::string newest;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            if (o.description.size() >= 16) newest = std::max(newest, idOf(o));
        return newest;
    };
    // Server SRV2 of the profile cannot be reached (it has no option file).
    const std::string withSrv2 = "SERVER SRV2\n";
    kestel().writeProfile(withSrv2, 3);
    kestel().stop();
    fs::remove(path("kestel-backup-ids"));
    kestel().start();
    const ProgramResult refused = fileBackup(file, "refused");
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_NE(refused.out.find("1228E: No backup id for this backup: server SRV2 of the job could not be "
                               "asked for its ids (its check failed). Backups fail until"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(tagged(refused.out, "#SAVED").empty()) << refused.out;
    std::string output;
    EXPECT_EQ(databaseBackup("SAMPLE", 1, output), "") << output;
    std::string libraryLog;  // the library's own log of its runs
    for (const auto& e : fs::directory_iterator(db_->diag()))
        if (e.path().filename().string().rfind("kvzqx4_log.", 0) == 0)
            libraryLog += readFile(e.path().string());
    EXPECT_NE(
        libraryLog.find("1228E: No backup id for this backup: server SRV2 of the job could not be asked"),
        std::string::npos)
        << libraryLog;
    EXPECT_FALSE(fs::exists(path("kestel-backup-ids")) && !readFile(path("kestel-backup-ids")).empty());
    // The earlier engine's one server answers: its id follows everything the store holds, of every
    // program, and makes the record again.
    const std::string stored = newestStored();
    const std::string classic = classicBackup(path("data/c"), "after the removal");
    EXPECT_GT(classic, stored) << classic;

    // Without SRV2 in the profile every server of the job answers: the id follows the store's.
    kestel().writeProfile("", 3);
    const std::string before = newestStored();
    const std::string first = savedId(fileBackup(file, "first"));
    EXPECT_GT(first, before) << first;
    // SRV2 back in the profile and still down: the record cannot show what SRV2 holds.
    kestel().writeProfile(withSrv2, 3);
    const ProgramResult stillRefused = fileBackup(file, "second");
    EXPECT_EQ(stillRefused.code, 2) << stillRefused.out;
    EXPECT_TRUE(tagged(stillRefused.out, "#SAVED").empty()) << stillRefused.out;
    kestel().writeProfile("", 3);
    const std::string second = savedId(fileBackup(file, "second"));
    EXPECT_GT(second, first) << second;
}

// The earlier engine's backups the newest of the prefix (a burst: ids ahead of the clock), the
// record removed and the service restarted: the service's check asks for both programs' objects,
// so the next file backup's id follows the earlier engine's newest, and no id names two backups.
TEST_F(BackupIdsAcrossPrograms, AfterARemovalTheServiceFollowsTheEarlierEnginesNewest) {
    kestel().writeProfile("", 3);
    std::string classic;
    for (int i = 0; i < 3; ++i) {
        const std::string id = classicBackup(path("data/c"), "classic burst " + std::to_string(i));
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_GT(id, classic);
        classic = id;
    }
    kestel().stop();
    fs::remove(path("kestel-backup-ids"));
    kestel().start();
    const std::string next = savedId(fileBackup(path("data/h"), "after the classic burst"));
    ASSERT_EQ(next.size(), 16u) << next;
    EXPECT_GT(next, classic);
    // Every object under the new id is the file backup's: its stub and its data.
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store())) {
        if (o.description.rfind(next, 0) == 0) {
            EXPECT_TRUE(o.filespace == "kvzmux" || o.ll.find("data/h") != std::string::npos)
                << o.filespace << " " << o.hl << " " << o.ll << ": " << listing();
        }
    }
}

}  // namespace
}  // namespace e2e
