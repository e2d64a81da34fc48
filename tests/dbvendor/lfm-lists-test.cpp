// The log-file vendor list functions where no storage session is reached or needed: argument checks,
// counters, walks, deletes, and the functions that are not supported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "tests/dbvendor/lfm-library.h"
#include "tests/support/temp-dir.h"

namespace {

using lfmtest::FileList;
using lfmtest::lfmLib;
using lfmtest::message;

// Runs the library's list, query and command functions and reads each outcome from the return
// code, from the list itself and, in some tests, from the trace. A FileList starts every record at
// status -9 and dirtyCounters() sets the counters to 77, so a test can tell what a call wrote from
// what it left alone. The fixture opens session 42 without a storage profile before each test, and
// the calls use that number directly. The trace goes to one log for the whole process, so tests
// that inspect a single call read the log first and cut that prefix off afterwards.
enum class Call { Archive, Retrieve, Delete };

// Lets one loop hold archive, retrieve and delete to the same rules. The archive type reaches
// archive alone; its default of 1 is the type that is not refused with 514.
int run(Call call, int session, LfmVndFileList* files, int archiveType = 1) {
    switch (call) {
        case Call::Archive:
            return lfmLib().archive(session, files, archiveType);
        case Call::Retrieve:
            return lfmLib().retrieve(session, files);
        case Call::Delete:
            return lfmLib().remove(session, files);
    }
    // Reached only by a value outside the enumeration; no test expects -1, so such a call would
    // show up as a failure.
    return -1;
}

// Labels the failure messages, so that a failing pass of a loop tells which function it was
// calling.
const char* name(Call call) {
    return call == Call::Archive ? "archive" : call == Call::Retrieve ? "retrieve" : "delete";
}

class LfmLists : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // function pointer that was not bound.
        ASSERT_TRUE(lfmLib().ok()) << lfmLib().error;
        // Without a profile every storage session fails at once: nothing here may need one.
        ::unsetenv("ZOLT_PROFILE");
        // The tests pass 42 as a literal, so any other handle has to stop them here.
        ASSERT_EQ(lfmtest::lfmSession(), 42);
        dir_ = std::make_unique<kvztest::TempDir>("lfm-lists");
    }
    std::string file(const std::string& name, const std::string& bytes) const {
        kvztest::writeFile(dir_->file(name), bytes);
        return dir_->file(name);
    }
    const std::string& dir() const { return dir_->path(); }
    // Set at the end of SetUp; dir() and file() dereference it and cannot be used earlier. Every
    // test has its own fixture object and folder, so names like a.log can be reused.
    std::unique_ptr<kvztest::TempDir> dir_;
};

TEST_F(LfmLists, ANullListOrANegativeHandleIs64AndTouchesNoFile) {
    const std::string before = "keep me";
    file("a.log", before);
    for (Call call : {Call::Archive, Call::Retrieve, Call::Delete}) {
        // With no list there are no counters to look at; the return code is the whole answer.
        EXPECT_EQ(run(call, 42, nullptr), 64) << name(call);
        FileList files;
        // The size 7 is the length of "keep me", so the record given to retrieve is a plausible
        // one and only the negative handle stands in the way.
        files.add(dir(), "a.log", 7);
        files.dirtyCounters();
        EXPECT_EQ(run(call, -1, files.get()), 64) << name(call);
        // The counters go from 77 to 0 although the call is refused, while the -9 checked below
        // shows that no record was taken up.
        EXPECT_EQ(files.processed() + files.ok() + files.warnings(), 0) << name(call);
        EXPECT_TRUE(files.secondWordsClear());
        EXPECT_EQ(files[0].status[0], -9) << name(call);
        EXPECT_EQ(files[0].status[1], -9) << name(call);
        EXPECT_EQ(files[0].filesize, 7);
    }
    EXPECT_EQ(kvztest::readFile(dir_->file("a.log")), before);
}

TEST_F(LfmLists, AnArchiveTypeOtherThan1Is514WithNothingTouched) {
    file("a.log", "data");
    for (int type : {0, 2, -1}) {
        FileList files;
        files.add(dir(), "a.log");
        files.dirtyCounters();
        EXPECT_EQ(lfmLib().archive(42, files.get(), type), 514) << type;
        EXPECT_EQ(files.processed() + files.ok() + files.warnings(), 0);
        EXPECT_TRUE(files.secondWordsClear());
        EXPECT_EQ(files[0].status[0], -9);
        // The file holds 4 bytes, yet the size stays 0: the type is refused before the record's
        // file is measured. An archive that gets as far as the storage open does fill the size in.
        EXPECT_EQ(files[0].filesize, 0);
    }
    EXPECT_EQ(message(42, 514), "514: Archive type not supported: processed ok");
}

TEST_F(LfmLists, ARecordWithoutANameOrWithAnOverlongPathFailsWithoutAStorageCall) {
    // The lengths are built around the folder's path. With a path of 20 characters, longName has
    // 236 and fitting 234, giving full paths of 20 + 1 + 236 = 257 and 20 + 1 + 234 = 255. The
    // subtraction is unsigned, so the folder's path must stay shorter than 255 characters.
    const std::string longName(256 - dir().size(), 'n');  // dir + "/" + name: 257 characters
    const std::string fitting(255 - dir().size() - 1, 'f');
    struct Row {
        Call call;
        int status;
    };
    for (const Row& row : {Row{Call::Archive, 86}, Row{Call::Retrieve, 85}, Row{Call::Delete, 87}}) {
        FileList files;
        // The name is cleared after add(), which always stores a text; the record stays chained,
        // so the walk meets it first.
        files.add(dir(), "unused").filename = nullptr;
        files.add(dir(), longName);
        files.add(dir(), fitting);  // a missing file (archive), a failed open (retrieve), removed (delete)
        // The two bad records make the result 64 for all three functions, even for delete, whose
        // third record succeeds. All three records are still processed: a failed one does not end
        // the walk.
        EXPECT_EQ(run(row.call, 42, files.get()), 64) << name(row.call);
        EXPECT_EQ(files.processed(), 3);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(files[i].status[0], row.status) << name(row.call) << " " << i;
            EXPECT_EQ(files[i].status[1], 600);
        }
        // The fitting path passes the length check, so each function gives its own answer: archive
        // warns with 35, delete reports 0. For retrieve the failed open has the same status, 85,
        // as a refused record.
        const int third = row.call == Call::Archive ? 35 : row.call == Call::Retrieve ? 85 : 0;
        EXPECT_EQ(files[2].status[0], third) << name(row.call);
        EXPECT_EQ(files.ok(), row.call == Call::Delete ? 1 : 0);
        EXPECT_EQ(files.warnings(), row.call == Call::Archive ? 1 : 0);
    }
}

TEST_F(LfmLists, TheWalkFollowsNumberGivenAndTheChain) {
    struct Row {
        int given;
        int processed;
        int result;
    };
    // Missing local files: each one taken up ends 35, a warning, before any storage call.
    for (const Row& row : {Row{0, 0, 0}, Row{1, 1, 32}, Row{3, 3, 32}, Row{5, 3, 64}, Row{-2, 0, 64}}) {
        FileList files;
        for (const char* n : {"m1.log", "m2.log", "m3.log"}) files.add(dir(), n);
        // Must follow the add() calls, since each of them sets number_given back to the number of
        // records.
        files.list().number_given = row.given;
        files.dirtyCounters();
        EXPECT_EQ(lfmLib().archive(42, files.get(), 1), row.result) << row.given;
        EXPECT_EQ(files.processed(), row.processed) << row.given;
        EXPECT_EQ(files.warnings(), row.processed) << row.given;
        EXPECT_EQ(files.ok(), 0);
        EXPECT_TRUE(files.secondWordsClear());
        for (int i = 0; i < 3; ++i) {
            const bool taken = i < row.processed;
            EXPECT_EQ(files[i].status[0], taken ? 35 : -9) << row.given << " " << i;
            EXPECT_EQ(files[i].status[1], taken ? 600 : -9) << row.given << " " << i;
        }
        EXPECT_EQ(files.list().number_given, row.given);
    }
}

TEST_F(LfmLists, AFailedStorageOpenIs86ForArchiveAnd85ForRetrieveLeavingTheLocalFile) {
    file("a.log", "archived bytes");
    FileList archive;
    archive.add(dir(), "a.log");
    EXPECT_EQ(lfmLib().archive(42, archive.get(), 1), 64);
    EXPECT_EQ(archive[0].status[0], 86);
    // "archived bytes" is 14 characters long: the size is filled in although the storage open then
    // fails.
    EXPECT_EQ(archive[0].filesize, 14);
    EXPECT_EQ(archive.processed(), 1);
    EXPECT_EQ(archive.ok() + archive.warnings(), 0);
    const std::string text = message(42, 86);
    EXPECT_EQ(text,
              "86: Anonymous error code: BLAPI-00010: The environment variable ZOLT_PROFILE is not valid.");

    FileList retrieve;
    retrieve.add(dir(), "a.log", 14);
    EXPECT_EQ(lfmLib().retrieve(42, retrieve.get()), 64);
    EXPECT_EQ(retrieve[0].status[0], 85);
    EXPECT_EQ(retrieve[0].status[1], 600);
    EXPECT_EQ(retrieve.ok() + retrieve.warnings(), 0);
    EXPECT_EQ(kvztest::readFile(dir_->file("a.log")), "archived bytes");
    // Close keeps the last storage text.
    EXPECT_EQ(lfmLib().close(42), 0);
    // The same storage text is also given under the general number 64, and it outlives the close.
    EXPECT_EQ(message(42, 64),
              "64: General KVZ LfmVnd library error: BLAPI-00010: The environment variable "
              "ZOLT_PROFILE is not valid.");
}

TEST_F(LfmLists, TheOpenKeeps16CharactersOfTheInstanceAnd24OfTheDatabaseInTheDescription) {
    const std::string instance = "ABCDEFGHIJKLMNOPQRST";            // 20
    const std::string database = "abcdefghijklmnopqrstuvwxyz0123";  // 30
    int session = 0;
    // A second open with longer names, on top of the one in SetUp; the next test's SetUp opens
    // with the usual names again.
    ASSERT_EQ(
        lfmLib().open(instance.c_str(), database.c_str(), database.c_str(), nullptr, 0, nullptr, &session),
        0);
    file("a.log", "x");
    FileList files;
    files.add(dir(), "a.log");
    const std::string before = kvztest::readFile(lfmtest::lfmLogPath());
    EXPECT_EQ(lfmLib().archive(42, files.get(), 1), 64);
    // Relies on the log only growing: were it shorter than before, substr would throw.
    const std::string added = kvztest::readFile(lfmtest::lfmLogPath()).substr(before.size());
    // The closing quote right after the kept part proves the cut. Sixteen characters end at P and,
    // for the database, 24 end at x; one character more and the text would not be found.
    EXPECT_NE(added.find("->\"" + instance.substr(0, 16) + "\"\n"), std::string::npos)
        << added.substr(0, 3000);
    EXPECT_NE(added.find("->\"" + database.substr(0, 24) + "\"\n"), std::string::npos);
    EXPECT_NE(added.find("->\"NODE1\"\n"), std::string::npos);
    EXPECT_NE(added.find("->\"" + dir() + "/a.log\"\n"), std::string::npos);
    EXPECT_NE(added.find("Call okropen("), std::string::npos);
    EXPECT_NE(added.find("okropen() failed"), std::string::npos);
    EXPECT_NE(added.find("Archive loop left"), std::string::npos);
}

TEST_F(LfmLists, DeleteMarksEveryFileDoneAndRemovesNothing) {
    file("a.log", "a");
    FileList files;
    files.add(dir(), "a.log");
    files.add("", "b.log", 0, true);  // no directory: the name alone
    // Neither b.log nor c.log was ever created, so a delete reports success without a local file.
    files.add(dir(), "c.log");
    files.dirtyCounters();
    EXPECT_EQ(lfmLib().remove(42, files.get()), 0);
    EXPECT_EQ(files.processed(), 3);
    EXPECT_EQ(files.ok(), 3);
    EXPECT_EQ(files.warnings(), 0);
    EXPECT_TRUE(files.secondWordsClear());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].status[0], 0) << i;
        EXPECT_EQ(files[i].status[1], 600) << i;
    }
    EXPECT_TRUE(std::filesystem::exists(dir_->file("a.log")));
    const std::string log = kvztest::readFile(lfmtest::lfmLogPath());
    EXPECT_NE(log.find("File " + dir() + "/a.log has has been deleted"), std::string::npos);
    EXPECT_NE(log.find("File b.log has has been deleted"), std::string::npos);

    files.list().number_given = 5;
    EXPECT_EQ(lfmLib().remove(42, files.get()), 64);
    // Three again and not six: the counters restart with each call. The two records missing from
    // the chain change the result only.
    EXPECT_EQ(files.processed(), 3);
    EXPECT_EQ(files.ok(), 3);
}

TEST_F(LfmLists, QueriesAndCommandsAnswer71AndWriteNothing) {
    int marker = 0;
    LfmVndProperty result = lfmtest::property("LF NAME", &marker);
    const LfmVndProperty q = lfmtest::property("LF NAME", "x");
    // Not a handle the library gave out; the value only has to be recognisable, so that a write by
    // queryOpen would show.
    int queryHandle = 1234;
    EXPECT_EQ(lfmLib().querySingle(42, q, q, q, q, &result), 71);
    EXPECT_EQ(lfmLib().queryOpen(42, q, q, q, q, "LF STRUCT", &queryHandle), 71);
    EXPECT_EQ(lfmLib().queryOpen(-1, q, q, q, q, nullptr, nullptr), 71);
    EXPECT_EQ(lfmLib().queryNext(queryHandle, &result), 71);
    EXPECT_EQ(lfmLib().queryNext(7, nullptr), 71);
    EXPECT_EQ(lfmLib().queryClose(queryHandle), 71);
    // The cast gives all three elements the type const char*; a bare nullptr would leave the list
    // without a common type.
    for (const char* operation : {"", "DELETE", static_cast<const char*>(nullptr)})
        EXPECT_EQ(lfmLib().doCommand(42, operation, &result), 71);
    EXPECT_EQ(queryHandle, 1234);
    EXPECT_STREQ(result.name, "LF NAME");
    EXPECT_EQ(result.value.pointer, &marker);
    EXPECT_EQ(marker, 0);
    EXPECT_EQ(message(-1, 71), "71: Command not supported");
}

TEST_F(LfmLists, TheTraceDumpsAListOfTwelveRecordsTenDeep) {
    FileList files;
    for (int i = 0; i < 12; ++i) files.add(dir(), "chain" + std::to_string(i) + ".log");
    const std::string before = kvztest::readFile(lfmtest::lfmLogPath());
    EXPECT_EQ(lfmLib().remove(42, files.get()), 0);
    const std::string added = kvztest::readFile(lfmtest::lfmLogPath()).substr(before.size());
    const size_t entry = added.find("LfmVndDelete(): pFiles=0x");
    ASSERT_NE(entry, std::string::npos) << added.substr(0, 2000);
    // Lines inside an entry end with a bare \n and the entry itself with \r\n, so this cuts out
    // the one dump. Without the cut, the lines that delete logs for each file could supply
    // chain10.log.
    const std::string dump = added.substr(entry, added.find("\r\n", entry) - entry);
    EXPECT_NE(dump.find("   number_given=12\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("   number_processed=0x"), std::string::npos);
    EXPECT_NE(dump.find("->[0,0]\n"), std::string::npos);
    EXPECT_NE(dump.find("chain9.log"), std::string::npos);
    // Records 0 to 9 are dumped and 10 and 11 are not, while number_given above still shows 12.
    EXPECT_EQ(dump.find("chain10.log"), std::string::npos) << "ten records deep";
    EXPECT_NE(dump.find("status=0x"), std::string::npos);
    EXPECT_NE(dump.find("filesize=0.000000\n"), std::string::npos);
}

// The property's name decides how its value is read: as a number, a text, a record chain or a
// qualifier. A name in lower case or a null name matches none of them, and the value is shown as a
// bare address.
TEST_F(LfmLists, TheTraceShowsEachKindOfPropertyValue) {
    FileList chain;
    for (int i = 0; i < 12; ++i) chain.add(dir(), "p" + std::to_string(i) + ".log");
    LfmVndQueryQualifier qualifier{};
    qualifier.filePattern = lfmtest::property("LF NAME", "*.log");
    int other = 0;
    struct Row {
        LfmVndProperty property;
        std::string expected;  // a piece of the value line
        std::string absent;
    };
    // The rows keep pointers to chain, qualifier and other, which therefore have to outlive the
    // loop. The record chain is cut after ten here too, so p10.log is the first name that must be
    // absent.
    const Row rows[] = {
        {lfmtest::numberProperty("COUNT", 4294967295u), "   value=4294967295\n", "->"},
        {lfmtest::numberProperty("LF SIZE", 17), "   value=17\n", "->"},
        {lfmtest::property("LF NAME", "arch.log"), "->\"arch.log\"\n", "->{"},
        {lfmtest::property("LF STRUCT", &chain[0]), "filename=", "p10.log"},
        {lfmtest::property("EMERG RESTORE STRUCT", &qualifier), "   &filePattern=0x", "p0.log"},
        {lfmtest::property("lf name", &other), "   value=0x", "->"},
        {lfmtest::property(nullptr, &other), "   value=0x", "->"},
    };
    for (const Row& row : rows) {
        const std::string before = kvztest::readFile(lfmtest::lfmLogPath());
        // A copy, because the rows are const and doCommand takes a pointer it could write through.
        LfmVndProperty info = row.property;
        EXPECT_EQ(lfmLib().doCommand(42, "TEST", &info), 71);
        const std::string added = kvztest::readFile(lfmtest::lfmLogPath()).substr(before.size());
        const size_t at = added.find("LfmVndDoCommand(): info=0x");
        ASSERT_NE(at, std::string::npos) << added;
        const std::string dump = added.substr(at, added.find("\r\n", at) - at);
        EXPECT_NE(dump.find(row.expected), std::string::npos) << dump;
        // The absent piece is searched from the value line on, so that nothing printed before it
        // can match.
        const std::string value = dump.substr(dump.find("   value="));
        EXPECT_EQ(value.find(row.absent), std::string::npos) << dump;
        EXPECT_EQ(dump.back(), '}');
    }
}

TEST_F(LfmLists, ANegativeCountDumpsTheChainAsAnAddressOnly) {
    FileList files;
    files.add(dir(), "neg.log");
    files.list().number_given = -3;
    const std::string before = kvztest::readFile(lfmtest::lfmLogPath());
    EXPECT_EQ(lfmLib().archive(42, files.get(), 1), 64);
    const std::string added = kvztest::readFile(lfmtest::lfmLogPath()).substr(before.size());
    const size_t at = added.find("LfmVndArchive(): pFiles=0x");
    ASSERT_NE(at, std::string::npos);
    const std::string dump = added.substr(at, added.find("\r\n", at) - at);
    // The count is printed as unsigned 32 bits: -3 becomes 4294967296 - 3 = 4294967293.
    EXPECT_NE(dump.find("   number_given=4294967293\n"), std::string::npos) << dump;
    const size_t data = dump.find("   data=0x");
    ASSERT_NE(data, std::string::npos);
    // Only the data line is searched, because the counter lines of the same dump carry "->"
    // themselves.
    EXPECT_EQ(dump.substr(data, dump.find('\n', data) - data).find("->"), std::string::npos) << dump;
    EXPECT_EQ(files[0].status[0], -9);
}

}  // namespace
