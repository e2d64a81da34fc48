// A delete through datamover is one unit: against the real service and store (four objects per
// transaction), a delete whose call of the store is refused for good or killed at it leaves every
// file either restorable byte-exact and listed or gone and not listed, and the next delete of the
// ids removes every object of the backups (a refusal asked again once: the unit tests). A database backup of
// the same profile and minute keeps its image. One service and store for the suite; every row has backups of
// its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/store-contents.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

// The rows' backups: how many, of how many files each. The store takes four objects a
// transaction, and a file is a stub and a data object.
struct Layout {
    const char* name;
    int backups;
    int files;
};
const Layout kOneTransaction{"one backup in one transaction", 1, 2};
const Layout kSeveral{"one backup in three transactions", 1, 5};
const Layout kTwoBackups{"two backups in three transactions", 2, 3};

// One failed delete: the call of the store and what happens at it (refused for good, or the
// delete killed there).
struct Row {
    Layout layout;
    const char* faults;
};

class DatamoverDeleteUnit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new kvztest::Qx4Instance(1, {"--max-txn-objects", "4"});
        db_->start();
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    static kvztest::KestelProcess& kestel() { return db_->kestel(); }
    static ProgramResult run(std::vector<std::string> args, const std::string& faults = {}) {
        DatamoverCall call;
        call.environment = faultRules(faults);
        call.seconds = 240;
        return runDatamover(kestel(), std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(kestel(), name, lines);
    }

    // The backups of a layout, of new files: backup id -> its files' paths and bytes.
    static std::map<std::string, std::map<std::string, std::string>> backUp(const Layout& layout) {
        std::map<std::string, std::map<std::string, std::string>> backups;
        for (int b = 0; b < layout.backups; ++b) {
            const std::string dir = kestel().file("data-" + std::to_string(++folders_));
            fs::create_directories(dir);
            std::vector<std::string> lines;
            std::map<std::string, std::string> files;
            for (int f = 0; f < layout.files; ++f) {
                const std::string path = dir + "/f" + std::to_string(f);
                files[path] = kvztest::patternBytes(3000 + 100 * f, folders_ * 10 + f);
                std::ofstream(path, std::ios::binary) << files[path];
                lines.push_back(path);
            }
            const ProgramResult saved = run({"-f", "backup", "-i", list("backup.lst", lines)});
            EXPECT_LE(saved.code, 1) << saved.out;
            const std::vector<std::string> ids = tagged(saved.out, "#SAVED");
            EXPECT_EQ(ids.size(), files.size()) << saved.out;
            if (ids.empty()) continue;
            backups[ids[0].substr(0, ids[0].find(' '))] = files;
        }
        return backups;
    }
    // The store's objects whose description begins with `id`.
    static int objectsOf(const std::string& id) {
        int n = 0;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            n += o.description.rfind(id, 0) == 0;
        return n;
    }
    static ProgramResult deleteRun(const std::vector<std::string>& ids, const std::string& faults = {}) {
        return run({"-f", "delete", "-i", list("delete.lst", ids)}, faults);
    }
    static std::vector<std::string> idsOf(
        const std::map<std::string, std::map<std::string, std::string>>& b) {
        std::vector<std::string> ids;
        for (const auto& entry : b) ids.push_back(entry.first);
        return ids;
    }

    using Backups = std::map<std::string, std::map<std::string, std::string>>;

    // Whether the store lists the file's stub under the id.
    static bool listed(const std::string& id, const std::string& path) {
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
            if (o.filespace == "kvz" && o.description.rfind(id, 0) == 0 && o.ll == "\\\\.\\" + path)
                return true;
        return false;
    }

    // One restore of every file: each is listed and comes back byte-exact, or is neither listed nor
    // restored. The files that stay.
    static std::set<std::string> wholeOrGone(const Backups& b) {
        std::vector<std::string> restore;
        const std::string into = kestel().file("restored-" + std::to_string(++folders_));
        fs::create_directories(into);
        // Each folder of files into one of its own: the names repeat.
        auto target = [&into](const std::string& path) {
            return into + "/" + fs::path(path).parent_path().filename().string();
        };
        for (const auto& [id, files] : b)
            for (const auto& entry : files) {
                fs::create_directories(target(entry.first));
                restore.push_back(id + " " + entry.first + " " + target(entry.first));
            }
        const ProgramResult restored = run({"-f", "restore", "-i", list("restore.lst", restore)});
        std::set<std::string> staying;
        for (const auto& [id, files] : b)
            for (const auto& [path, bytes] : files) {
                const bool isRestored =
                    kvztest::occurrences(restored.out, "#RESTORED " + id + " " + path + "\n") == 1;
                EXPECT_EQ(listed(id, path), isRestored) << path << "\n" << restored.out;
                if (isRestored) {
                    EXPECT_EQ(kvztest::readFile(target(path) + "/" + fs::path(path).filename().string()),
                              bytes)
                        << path;
                    staying.insert(path);
                } else {
                    EXPECT_EQ(kvztest::occurrences(restored.out, "#NOTFOUND " + path + "\n"), 1u)
                        << restored.out;
                }
            }
        return staying;
    }

    // The rows' deletes (the backups of each row made just before it; `first` sees the first
    // row's backups before its delete), what they leave (one restore for all rows), and the next
    // delete of all their ids and of one that holds nothing, which says so and warns.
    static void deleteRows(const std::vector<Row>& rows,
                           const std::function<void(const Backups&)>& first = {}) {
        Backups all;
        std::vector<std::string> ids;
        std::vector<ProgramResult> failed;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.layout.name) + ", " + row.faults);
            const Backups backups = backUp(row.layout);
            ASSERT_EQ(backups.size(), static_cast<size_t>(row.layout.backups));
            if (first && ids.empty()) first(backups);
            const ProgramResult r = deleteRun(idsOf(backups), row.faults);
            if (std::string(row.faults).find(":kill") != std::string::npos) {
                EXPECT_EQ(r.code, 128 + 9) << r.out;
            } else {
                EXPECT_EQ(r.code, 2) << r.out;
                EXPECT_NE(r.out.find("5001E"), std::string::npos) << r.out;
            }
            for (const auto& entry : backups) {
                all.insert(entry);
                ids.push_back(entry.first);
                failed.push_back(r);
            }
        }
        const std::set<std::string> staying = wholeOrGone(all);
        // What stays has its line, what went has its own (a killed delete tells nothing).
        size_t at = 0;
        for (const auto& id : ids) {
            const ProgramResult& r = failed[at++];
            if (r.code == 128 + 9) continue;
            for (const auto& entry : all[id]) {
                const bool stays = staying.count(entry.first) != 0;
                EXPECT_EQ(kvztest::occurrences(r.out, entry.first + " is not deleted"), stays ? 1u : 0u)
                    << entry.first << "\n"
                    << r.out;
                EXPECT_EQ(kvztest::occurrences(r.out, entry.first + " deleted."), stays ? 0u : 1u)
                    << entry.first << "\n"
                    << r.out;
            }
        }
        // An id of the same prefix from long before: nothing is stored under it.
        const std::string nothing = ids[0].substr(0, 8) + "01010000";
        std::vector<std::string> again = ids;
        again.push_back(nothing);
        const ProgramResult next = deleteRun(again);
        EXPECT_EQ(next.code, 1) << next.out;
        for (const std::string& id : again)
            EXPECT_EQ(kvztest::occurrences(next.out, "Backup " + id + " holds nothing to delete"),
                      id == nothing ? 1u : 0u)
                << next.out;
        for (const std::string& id : ids)
            EXPECT_EQ(objectsOf(id), 0)
                << kestel().store().admin({"list-objects", "--store", kestel().store().storeDir()});
    }

    static kvztest::Qx4Instance* db_;
    static int folders_;
};

kvztest::Qx4Instance* DatamoverDeleteUnit::db_ = nullptr;
int DatamoverDeleteUnit::folders_ = 0;

// A file backup and a database backup of one profile in the same minute: each has an id of its
// own, and the datamover delete of the file backup's id leaves the image whole and restorable.
TEST_F(DatamoverDeleteUnit, ADeleteBesideADatabaseBackupOfTheSameMinuteLeavesTheImage) {
    const kvztest::Qx4Instance::Result created = db_->qx4({"create", "SAMPLE"});
    ASSERT_EQ(created.code, 0) << created.output;
    std::ofstream(db_->dbFolder() + "/t1", std::ios::binary) << kvztest::patternBytes(90 * 1024 + 3, 41);
    const Backups backups = backUp(kOneTransaction);
    ASSERT_EQ(backups.size(), 1u);
    const kvztest::Qx4Instance::Result image = db_->qx4({"backup", "SAMPLE", "-n", "1"});
    ASSERT_EQ(image.code, 0) << image.output;
    const std::string ts = kvztest::Qx4Instance::timestampOf(image.output);
    std::string imageId;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
        if (o.filespace == "kvz" && o.ll.find(ts) != std::string::npos) imageId = o.description.substr(0, 16);
    const std::string id = idsOf(backups)[0];
    ASSERT_FALSE(imageId.empty());
    EXPECT_NE(imageId, id);
    const int imageObjects = objectsOf(imageId);
    ASSERT_GT(imageObjects, 0);

    const ProgramResult deleted = deleteRun({id});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
    EXPECT_EQ(objectsOf(id), 0) << kestel().store().admin(
        {"list-objects", "--store", kestel().store().storeDir()});
    EXPECT_EQ(objectsOf(imageId), imageObjects)
        << kestel().store().admin({"list-objects", "--store", kestel().store().storeDir()});
    for (const auto& entry : backups.at(id)) EXPECT_FALSE(listed(id, entry.first)) << entry.first;
    const std::string into = kestel().file("image");
    const kvztest::Qx4Instance::Result restored =
        db_->qx4({"restore", "SAMPLE", "-t", ts, "-n", "1", "--into", into});
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_EQ(kvztest::readFile(into + "/t1"), kvztest::readFile(db_->dbFolder() + "/t1"));
}

// Refused for good, each file is whole or gone and told so; the next delete removes what is left.
// A request the store cannot answer, or one with a pattern, deletes nothing.
TEST_F(DatamoverDeleteUnit, ARefusedDeleteLeavesEachFileWholeOrGoneAndTheNextDeleteEndsIt) {
    auto nothingGoes = [](const Backups& backups) {
        const std::string id = idsOf(backups)[0];
        const int before = objectsOf(id);
        const struct {
            std::string line;
            const char* faults;
            const char* cause;
        } refused[] = {{id, "vlqBeginQuery:*:2", "5001E"}, {id.substr(0, 6) + "*", "", "9001E"}};
        for (const auto& c : refused) {
            const ProgramResult r = deleteRun({c.line}, c.faults);
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("2003I"), std::string::npos) << r.out;
            EXPECT_EQ(objectsOf(id), before);
        }
    };
    deleteRows(
        {
            {kOneTransaction, "vlqEndTxn:1+:2302:reason=157"},
            {kSeveral, "vlqDeleteObj:6+:157"},
            {kTwoBackups, "vlqBeginTxn:2+:157"},
        },
        nothingGoes);
}

// A delete killed at a call of the store leaves each file whole or gone; the next delete ends it.
TEST_F(DatamoverDeleteUnit, AKilledDeleteLeavesEachFileWholeOrGoneAndTheNextDeleteEndsIt) {
    deleteRows({
        {kSeveral, "vlqDeleteObj:6:kill"},
        {kTwoBackups, "vlqEndTxn:2:kill"},
        {kOneTransaction, "vlqBeginTxn:1:kill"},
    });
}

}  // namespace
}  // namespace e2e
