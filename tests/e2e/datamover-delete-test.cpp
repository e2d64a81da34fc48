// Deletes through datamover against the real service and store: what a refused or failed delete
// reports, its exit code and what stays in the store; a backup whose deletion failed can still be
// restored. One service, one password run and one backup serve the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

class DatamoverDelete : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess();
        kestel_->writeProfile();
        kestel_->start();
        std::ofstream(kestel_->file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        passwordRun_ = new ProgramResult(run({"-f", "password"}, {}, kestel_->file("pw")));
        fs::create_directories(kestel_->file("data"));
        std::vector<std::string> lines;
        for (const char* name : {"a", "b", "c"}) {
            files_.push_back(kestel_->file("data") + "/" + name);
            std::ofstream(files_.back()) << std::string(5000, name[0]);
            lines.push_back(files_.back());
        }
        const ProgramResult saved = run({"-f", "backup", "-i", list("backup.lst", lines)});
        backupOutput_ = saved.out;
        const size_t at = saved.out.find("#SAVED ");
        if (at != std::string::npos)
            backupId_ = saved.out.substr(at + 7, saved.out.find(' ', at + 7) - at - 7);
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
        files_.clear();
    }
    void SetUp() override {
        ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err;
        ASSERT_EQ(backupId_.size(), 16u) << backupOutput_;
    }

    // A datamover run with the service's profile; `faults` for the store's fault injection.
    static ProgramResult run(std::vector<std::string> args, const std::string& faults = {},
                             const std::string& input = "") {
        DatamoverCall call;
        call.environment = faultRules(faults);
        call.input = input;
        call.seconds = 0;
        return runDatamover(*kestel_, std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }
    // The stored objects of the suite's backup (file space and id), stubs and data objects alike.
    static std::vector<std::pair<std::string, long long>> backupObjects() {
        std::vector<std::pair<std::string, long long>> objects;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store()))
            if (o.description.rfind(backupId_, 0) == 0) objects.emplace_back(o.filespace, o.id);
        return objects;
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
    static std::vector<std::string> files_;
    static std::string backupId_;
    static std::string backupOutput_;
};

kvztest::KestelProcess* DatamoverDelete::kestel_ = nullptr;
ProgramResult* DatamoverDelete::passwordRun_ = nullptr;
std::vector<std::string> DatamoverDelete::files_;
std::string DatamoverDelete::backupId_;
std::string DatamoverDelete::backupOutput_;

// Each failure ends the run with exit 2 and its cause in the output, and the backup stays whole.
TEST_F(DatamoverDelete, AFailedDeleteFailsTheRunAndLeavesTheBackupWhole) {
    const auto before = backupObjects();
    size_t stubs = 0;
    for (const auto& o : before) stubs += o.first == "kvz";
    ASSERT_EQ(stubs, 3u);
    ASSERT_GT(before.size(), stubs) << "the data objects";
    struct Case {
        const char* name;
        std::string line;
        const char* faults;
        const char* cause;
    };
    const Case cases[] = {
        {"the store refuses every stub deletion", backupId_, "vlqDeleteObj:1+:2900", "5001E"},
        {"every query fails", backupId_, "vlqBeginQuery:*:2", "5001E"},
        {"a wildcard in the backup id", backupId_.substr(0, 6) + "*", "", "9001E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = run({"-f", "delete", "-i", list("delete.lst", {c.line})}, c.faults);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("2003I"), std::string::npos) << r.out;
        EXPECT_EQ(backupObjects(), before)
            << kestel_->store().admin({"list-objects", "--store", kestel_->store().storeDir()});
    }

    // The backup is still listed and still comes back.
    const std::string into = kestel_->file("restored");
    fs::create_directories(into);
    const ProgramResult restored =
        run({"-f", "restore", "-i", list("restore.lst", {backupId_ + " " + files_[1] + " " + into})});
    EXPECT_LE(restored.code, 1) << restored.out;
    EXPECT_NE(restored.out.find("#RESTORED " + backupId_ + " " + files_[1]), std::string::npos)
        << restored.out;
    EXPECT_EQ(kvztest::readFile(into + "/b"), std::string(5000, 'b'));

    // Without faults the same request deletes every object of the backup.
    const ProgramResult deleted = run({"-f", "delete", "-i", list("delete.lst", {backupId_})});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
    EXPECT_NE(deleted.out.find("2003I"), std::string::npos) << deleted.out;
    EXPECT_TRUE(backupObjects().empty());
}

}  // namespace
}  // namespace e2e
