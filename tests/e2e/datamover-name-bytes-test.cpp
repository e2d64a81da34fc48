// A file name is its bytes, through datamover against the real service and store: one backup of a
// table of names (ASCII, blanks, Latin-1 bytes, UTF-8 of two, three and four bytes, bytes that are
// not UTF-8, a backslash, a name of exactly the stored name's byte limit and one byte over), then
// the inquiries by backup id and by #NULL, a restore into a folder and one in place, and the
// deletion. Every name is found under its own bytes and restored byte-exact; "€uro.dat" and
// "\xACuro.dat", "A\x" and "x" each keep their own bytes; the over-long name and one that no list
// line can carry (a double quote) each get their own line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/name-bytes.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

// A stub's low-level name: the device prefix "\\.\" and the path, at most 256 bytes.
constexpr size_t kPathLimit = 256 - 4;

// The names of the table and one with blanks, each a file of the data folder; the last two are
// filled up to the limit.
std::vector<std::string> baseNames() {
    std::vector<std::string> names = kvztest::kNameBytes;
    names.insert(names.begin() + 1, kvztest::kBlankNameBytes.begin(), kvztest::kBlankNameBytes.end());
    return names;
}

// `folder` + "/" + a name of "€" characters and "y" bytes that is `length` bytes long in all.
std::string filledPath(const std::string& folder, size_t length) {
    std::string path = folder + "/long-";
    while (path.size() + 3 <= length) path += "\xE2\x82\xAC";
    path.resize(length, 'y');
    return path;
}

class DatamoverNameBytes : public DatamoverSuite {
  protected:
    static void SetUpTestSuite() {
        DatamoverSuite::SetUpTestSuite();
        writeProfile("names", "MULTIPLEXING 3\n", 1);  // several names in one stored object
        data_ = file("data");
        fs::create_directories(data_);
        for (const std::string& n : baseNames()) files_.push_back(data_ + "/" + n);
        files_.push_back(filledPath(data_, kPathLimit));
        tooLong_ = filledPath(data_, kPathLimit + 1);
        unlisted_ = data_ + "/" + kvztest::kUnlistedNameBytes.front();  // a word holding a quote
        std::vector<std::string> lines;
        for (size_t i = 0; i < files_.size(); ++i) {
            std::ofstream(files_[i], std::ios::binary) << contents(i);
            lines.push_back("\"" + files_[i] + "\"");
        }
        std::ofstream(tooLong_, std::ios::binary) << "too long";
        std::ofstream(unlisted_, std::ios::binary) << "unlisted";
        lines.insert(lines.begin() + 3, "\"" + tooLong_ + "\"");  // among the others
        lines.insert(lines.begin() + 5, unlisted_);
        backup_ = std::make_unique<ProgramResult>(run({"-f", "backup", "-i", list("backup.lst", lines)}));
        ids_ = savedIds(backup_->out);
    }
    static void TearDownTestSuite() {
        backup_.reset();
        files_.clear();
        ids_.clear();
        DatamoverSuite::TearDownTestSuite();
    }
    void SetUp() override {
        DatamoverSuite::SetUp();
        ASSERT_EQ(ids_.size(), files_.size()) << backup_->out;
    }

    static std::string contents(size_t i) { return kvztest::patternBytes(1000 + 37 * i, 11 + i); }

    static ProgramResult run(std::vector<std::string> args) {
        return DatamoverSuite::run("names", std::move(args));
    }
    static std::string id() { return ids_.begin()->second; }

    static inline std::unique_ptr<ProgramResult> backup_;
    static inline std::string data_;
    static inline std::vector<std::string> files_;
    static inline std::string tooLong_;
    static inline std::string unlisted_;
    static inline FileMap ids_;
};

// Every name is saved under its own bytes, in one stub each, also beside the over-long one and the
// one no list line can carry in its stored set; those are refused alone, each with its own line
// and its reason, and fail the run.
TEST_F(DatamoverNameBytes, EveryNameIsSavedAsItsBytesAndTheOverLongAndUnlistedOnesRefused) {
    EXPECT_EQ(backup_->code, 2) << backup_->out;
    const std::map<std::string, int> saved = namedFiles(backup_->out, "#SAVED");
    for (const std::string& f : files_) EXPECT_EQ(saved.count(f), 1u) << f << "\n" << backup_->out;
    const std::map<std::string, int> errors = namedFiles(backup_->out, "#ERROR");
    for (const std::string& refused : {tooLong_, unlisted_}) {
        EXPECT_EQ(saved.count(refused), 0u) << backup_->out;
        EXPECT_EQ(errors.count(refused), 1u) << backup_->out;
    }
    EXPECT_NE(backup_->out.find("File " + tooLong_ + " is not asked for: its name is 253 bytes long"),
              std::string::npos)
        << backup_->out;
    EXPECT_NE(backup_->out.find("File " + unlisted_ + " is not asked for: its name holds a double quote"),
              std::string::npos)
        << backup_->out;
    std::map<std::string, int> stubs;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
        if (o.filespace == "kvz") ++stubs[o.hl + o.ll];
    for (const std::string& f : files_) EXPECT_EQ(stubs["\\\\.\\" + f], 1) << f;
    EXPECT_EQ(stubs.size(), files_.size());
}

// An inquiry by backup id lists every file once under its bytes; one by #NULL finds each name,
// written between quotes (blanks and all), under its own bytes, and nothing else.
TEST_F(DatamoverNameBytes, InquiriesByIdAndByNullFindEveryNameAsItsBytes) {
    const ProgramResult byId = run({"-f", "inquire", "-i", list("inquire-id.lst", {id()})});
    EXPECT_LE(byId.code, 1) << byId.out;
    std::map<std::string, int> listed;
    for (const std::string& line : tagged(byId.out, "#BACKUP")) ++listed[line];
    for (const std::string& f : files_) EXPECT_EQ(listed[id() + " " + f], 1) << f << "\n" << byId.out;
    EXPECT_EQ(listed.size(), files_.size()) << byId.out;

    std::vector<std::string> lines;
    const std::vector<std::string>& asked = files_;
    for (const std::string& f : files_) lines.push_back("#NULL \"" + f + "\"");
    const ProgramResult byNull = run({"-f", "inquire", "-i", list("inquire-null.lst", lines)});
    EXPECT_LE(byNull.code, 1) << byNull.out;
    std::map<std::string, int> found;
    for (const std::string& line : tagged(byNull.out, "#BACKUP")) ++found[line];
    for (const std::string& f : asked) EXPECT_EQ(found[id() + " " + f], 1) << f << "\n" << byNull.out;
    EXPECT_EQ(found.size(), asked.size()) << byNull.out;
    EXPECT_TRUE(tagged(byNull.out, "#NOTFOUND").empty()) << byNull.out;
}

// A restore into a folder writes each file under the bytes of its own last component (a
// backslash is part of it); a restore in place writes each back to its own path.
TEST_F(DatamoverNameBytes, RestoresIntoAFolderAndInPlaceKeepEveryNamesBytes) {
    const std::string into = file("restored");
    fs::create_directories(into);
    std::vector<std::string> lines;
    for (const std::string& f : files_) lines.push_back(id() + " \"" + f + "\" \"" + into + "\"");
    const ProgramResult folder = run({"-f", "restore", "-i", list("restore-into.lst", lines)});
    EXPECT_LE(folder.code, 1) << folder.out;
    expectRestored(folder, ids_, into);  // each under its own last component, byte-exact
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(into)) entries += e.is_regular_file();
    EXPECT_EQ(entries, files_.size());

    // In place: each original is changed first, then comes back with its stored bytes.
    lines.clear();
    for (const std::string& f : files_) {
        std::ofstream(f, std::ios::binary | std::ios::trunc) << "changed";
        lines.push_back(id() + " \"" + f + "\"");
    }
    const ProgramResult inPlace = run({"-f", "restore", "-i", list("restore-place.lst", lines)});
    EXPECT_LE(inPlace.code, 1) << inPlace.out;
    const std::map<std::string, int> back = namedFiles(inPlace.out, "#RESTORED");
    for (size_t i = 0; i < files_.size(); ++i) {
        SCOPED_TRACE(files_[i]);
        EXPECT_EQ(back.count(files_[i]), 1u) << inPlace.out;
        EXPECT_EQ(readFile(files_[i]), contents(i));
    }
}

// The deletion by backup id removes every object of the backup, whatever the bytes of its names.
// Last in the suite: the other cases read the backup.
TEST_F(DatamoverNameBytes, ZDeleteRemovesEveryObjectOfTheBackup) {
    const ProgramResult deleted = run({"-f", "delete", "-i", list("delete.lst", {id()})});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel().store()))
        EXPECT_NE(o.description.rfind(id(), 0), 0u) << o.filespace << " " << o.hl << o.ll;
    const ProgramResult after = run({"-f", "inquire", "-i", list("inquire-after.lst", {id()})});
    EXPECT_TRUE(tagged(after.out, "#BACKUP").empty()) << after.out;
}

}  // namespace
}  // namespace e2e
