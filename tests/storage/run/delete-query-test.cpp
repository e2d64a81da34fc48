// Finding and deleting stored objects against a real store (3 objects per transaction).
#include "storage/run/delete-query.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/task/backup-id-tools.h"
#include "framework/text/wide.h"
#include "tests/storage/run/run-fixture.h"

namespace {

const std::u16string kRunA = u"ABCDEF0000000001";
const std::u16string kRunB = u"ABCDEF0000000002";

class DeleteQueryTest : public RunFixture {
  protected:
    DeleteMessage request(std::vector<std::pair<std::u16string, std::u16string>> parts,
                          std::u16string prefix = u"ABCDEF") {
        DeleteMessage m = partsRequest<DeleteMessage>(parts);
        m.setBackupIdPrefix(prefix);
        return m;
    }
    // Three files of run A (one data object) and one of run B.
    void storeTwoRuns() {
        storeStub(u"/d/a1", kRunA + u" 1");
        storeStub(u"/d/a2", kRunA + u" 1");
        storeStub(u"/d/a3", kRunA + u" 1");
        storeMux(kRunA);
        storeStub(u"/d/b1", kRunB + u" 2");
        storeMux(kRunB);
    }
    std::vector<std::string> setNames() const {
        std::vector<std::string> out;
        for (const auto& s : sets_.items()) out.push_back(kvz::toMultibyte(s.set->mux_filename()));
        return out;
    }
    ObjIdList everything() const {
        ObjIdList list;
        for (const auto& e : found_.items())
            list.push_back(
                {e.description->object_id(), e.description->description(), e.description->fileName(), 0});
        for (const auto& s : sets_.items())
            list.push_back({s.set->object_id(), s.set->description(), s.set->mux_filename(), 1});
        return list;
    }
    int objectsLeft() const {
        const std::string out = store_.listing("list-objects");
        int n = 0;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            n += out.substr(start, end - start).find("ABCDEF00") != std::string::npos;
            start = end + 1;
        }
        return n;
    }
};

TEST_F(DeleteQueryTest, WithoutPartsEveryStubOfThePrefixAndTheDataOfEachRunInOrder) {
    storeTwoRuns();
    auto m = request({});
    EXPECT_EQ(queryVlq(m, run_), 0);
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_EQ(files_.at(0).filename, u"");
    EXPECT_EQ(files_.at(0).description, u"ABCDEF");
    EXPECT_EQ(found_.size(), 4u);
    // Runs in the order in which they first appear in the stub list (greatest first).
    EXPECT_EQ(setNames(), (std::vector<std::string>{"\\ABCDEF0000000002_0", "\\ABCDEF0000000001_0"}));
}

TEST_F(DeleteQueryTest, UnmatchedPartIsNoErrorAndLaterPartsAreStillQueried) {
    storeTwoRuns();
    auto m = request({{u"/d/b1", kRunB}, {u"/d/none", kRunA}, {u"/d/a1", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(files_.size(), 3u);
    EXPECT_EQ(stubFiles(), (std::vector<std::string>{"/d/b1", "/d/a1"}));
    // Run B is deleted whole; run A keeps its data for a2 and a3.
    EXPECT_EQ(setNames(), std::vector<std::string>{"\\ABCDEF0000000002_0"});
    EXPECT_EQ(log_.count("kept: a stub that stays names it"), 1) << log_.all();
}

TEST_F(DeleteQueryTest, EveryFileOfARunTakesItsData) {
    storeTwoRuns();
    auto m = request({{u"/d/a1", kRunA}, {u"/d/a2", kRunA}, {u"/d/a3", kRunA}});
    EXPECT_EQ(queryVlq(m, run_), 0);
    EXPECT_EQ(setNames(), std::vector<std::string>{"\\ABCDEF0000000001_0"});
}

// A delete by backup id takes the data objects of the id that no stub staying names: those of
// stubs found, those whose stubs are gone, never the one a library backup's stub of the same id
// names (its stub is not a file of the request).
TEST_F(DeleteQueryTest, ADeleteByIdTakesTheIdsDataObjectsThatNoStubStayingNames) {
    storeTwoRuns();
    ObjInfo info;
    info.imuxIndex = 40000;
    const auto bytes = info.encode();
    storeObject("kvz", u"\\inst1.SAMPLE.NODE0000.1", kRunA + u" image", bytes.data(), bytes.size());
    storeMux(kRunA, 40000);
    storeMux(kRunA, 3);  // a file backup's data object whose stub is gone
    auto m = request({{u"", kRunA}});
    ASSERT_EQ(queryVlq(m, run_), 0) << log_.all();
    EXPECT_EQ(stubFiles(), (std::vector<std::string>{"/d/a1", "/d/a2", "/d/a3"}));
    EXPECT_EQ(setNames(), (std::vector<std::string>{"\\ABCDEF0000000001_0", "\\ABCDEF0000000001_3"}));
    ASSERT_EQ(deleteObjects(everything(), m), 0);
    // Run B, the library's stub and its data object stay.
    EXPECT_EQ(objectsLeft(), 4) << store_.listing("list-objects");

    // A backup id that holds nothing finds nothing, and no error.
    found_.clear();
    sets_.clear();
    auto gone = request({{u"", kRunA.substr(0, 15) + u"9"}});
    EXPECT_EQ(queryVlq(gone, run_), 0);
    EXPECT_TRUE(found_.empty());
    EXPECT_TRUE(sets_.empty());
}

TEST_F(DeleteQueryTest, PatternsInRequestsAreRefused) {
    storeTwoRuns();
    // A part without file name and backup id would name every object of the node.
    DeleteMessage cases[] = {request({}, u""),
                             request({}, u"ABC*"),
                             request({{u"/d/*", kRunA}}),
                             request({{u"/d/a1", u"ABCDEF?"}}),
                             request({{u"", u""}}),
                             request({{u"/d/a1", kRunA}, {u"", u""}})};
    for (auto& m : cases) {
        log_.clear();
        EXPECT_EQ(queryVlq(m, run_), 2);
        EXPECT_TRUE(found_.empty());
        EXPECT_TRUE(files_.empty());
        EXPECT_EQ(log_.count("ZUQ9001E"), 1) << log_.all();
    }
    // A part with only a backup id names every file of that backup.
    auto wholeBackup = request({{u"", kRunB}});
    EXPECT_EQ(queryVlq(wholeBackup, run_), 0);
    EXPECT_EQ(stubFiles(), std::vector<std::string>{"/d/b1"});
}

TEST_F(DeleteQueryTest, AFailedQueryIsReportedAndFindsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeTwoRuns();
    setenv("VRQ_FAULTS", "vlqBeginQuery:*:2", 1);
    auto scenario = [&] {
        LogCapture log(50);
        auto m = request({});
        const int rc = queryVlq(m, run_);
        const bool ok = rc == 2 && log.count("ZUQ5001E") == 1 && found_.empty() && sets_.empty();
        if (!ok) fprintf(stderr, "rc=%d\n%s", rc, log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    unsetenv("VRQ_FAULTS");
}

TEST_F(DeleteQueryTest, ObjectsAreDeletedInTransactionsOfTheServersSize) {
    storeTwoRuns();
    storeStub(u"/d/b2", kRunB + u" 2");
    auto m = request({});
    ASSERT_EQ(queryVlq(m, run_), 0);
    const ObjIdList list = everything();
    ASSERT_EQ(list.size(), 7u);
    log_.clear();
    EXPECT_EQ(deleteObjects(list, m), 0);
    EXPECT_EQ(log_.count("ZUQ2003I: File "), 7) << log_.all();
    EXPECT_EQ(log_.count("ZUQ2003I: File ABCDEF0000000001 1 /d/a1 deleted."), 1) << log_.all();
    EXPECT_EQ(objectsLeft(), 0) << store_.listing("list-objects");

    EXPECT_EQ(deleteObjects({}, m), 0) << "an empty list deletes nothing";
}

// A transaction refused once (a deletion of it, its commit or its begin) is asked again on a new
// session: every object goes and each name is said deleted once. Refused for good, what the
// transactions before it committed stays deleted (stubs first: each file whole or gone), nothing
// later is tried, each name left gets its line, and the next delete of the prefix removes all that
// is left, also the data object whose stub is gone.
TEST_F(DeleteQueryTest, ARefusedTransactionIsAskedAgainOnceAndTheNextDeleteEndsWhatStayed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeTwoRuns();
    auto m = request({});
    ASSERT_EQ(queryVlq(m, run_), 0);
    const ObjIdList list = everything();
    ASSERT_EQ(list.size(), 6u);
    // b1, a3, a2 | a1, B's data, A's data
    ASSERT_EQ(list[0].text2, u"/d/b1");
    ASSERT_EQ(list[4].kind, 1);
    struct Case {
        const char* faults;
        int rc;
        int deleted;  // ZUQ2003I lines, the objects gone
        int stubsLeft;
    };
    const Case cases[] = {
        {"vlqDeleteObj:2:157", 0, 6, 0},
        {"vlqDeleteObj:4:-50", 0, 6, 0},  // the second transaction's first deletion
        // The fixture stores its six objects in a transaction each first: the deletion's
        // transactions begin and end as the seventh and later.
        {"vlqEndTxn:7:2302:reason=157", 0, 6, 0},
        {"vlqBeginTxn:8:157", 0, 6, 0},
        {"vlqDeleteObj:4-5:-50", 2, 3, 1},  // the second transaction, and its retry
        {"vlqDeleteObj:5-6:2900", 2, 3, 1},
        {"vlqEndTxn:7-8:2302:reason=157", 2, 0, 4},
        {"vlqBeginTxn:7-8:157", 2, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            std::string why;
            {
                LogCapture log(50);
                const int rc = deleteObjects(list, m);
                const int left = objectsLeft();
                if (rc != c.rc || log.count("ZUQ2003I") != c.deleted || left != 6 - c.deleted ||
                    log.count("ZUQ9001E") != 0 || log.count("ZUQ5001E") != (c.rc == 0 ? 0 : 1) ||
                    log.count("ZUQ5012E") != c.stubsLeft || log.count("ZUQ5013E") != (c.rc == 0 ? 0 : 2))
                    why = "rc=" + std::to_string(rc) + " left=" + std::to_string(left) + "\n" + log.all();
            }
            // The next delete, as the handler runs it: stubs, then data objects.
            found_.clear();
            sets_.clear();
            auto next = request({});
            LogCapture log(50);
            const int query = queryVlq(next, run_);
            const int rc = deleteObjects(everything(), next);
            if (why.empty() &&
                (query != 0 || rc != 0 || objectsLeft() != 0 || log.count("ZUQ2003I") != 6 - c.deleted))
                why = "next delete: " + std::to_string(query) + " " + std::to_string(rc) + "\n" + log.all();
            if (!why.empty()) fprintf(stderr, "%s", why.c_str());
            std::exit(why.empty() ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

// An object that is gone when its deletion comes (another delete at the same time, one killed
// before) is what the delete wanted: it counts as deleted, the transaction goes on, every name is
// said deleted once, exit 0, nothing is said to stay. Rows: which of the listed objects the other
// delete took first (three objects a transaction).
TEST_F(DeleteQueryTest, AnObjectGoneAtItsDeletionCountsAsDeleted) {
    const struct {
        const char* name;
        std::vector<size_t> gone;  // indexes into the list: b1, a3, a2 | a1, B's data, A's data
    } cases[] = {
        {"the first stub", {0}},
        {"a stub in the middle of a transaction", {1}},
        {"a whole transaction", {0, 1, 2}},
        {"a data object", {4}},
        {"every object", {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        found_.clear();
        sets_.clear();
        files_.clear();
        storeTwoRuns();
        auto m = request({});
        ASSERT_EQ(queryVlq(m, run_), 0) << log_.all();
        const ObjIdList list = everything();
        ASSERT_EQ(list.size(), 6u);
        ObjIdList other;
        for (const size_t i : c.gone) other.push_back(list[i]);
        ASSERT_EQ(deleteObjects(other, m), 0) << log_.all();
        log_.clear();
        EXPECT_EQ(deleteObjects(list, m), 0) << log_.all();
        EXPECT_EQ(log_.count("ZUQ2003I"), 6) << log_.all();
        for (const char* stays : {"ZUQ5001E", "ZUQ5012E", "ZUQ5013E", "ZUQ9001E"})
            EXPECT_EQ(log_.count(stays), 0) << stays << "\n" << log_.all();
        EXPECT_EQ(objectsLeft(), 0) << store_.listing("list-objects");
    }
}

TEST_F(DeleteQueryTest, WrongPasswordDeletesNothing) {
    storeTwoRuns();
    auto m = request({});
    ASSERT_EQ(queryVlq(m, run_), 0);
    m.setPassword(u"wrong");
    EXPECT_EQ(deleteObjects(everything(), m), 2);
    EXPECT_EQ(log_.count("ZUQ5001E"), 1);
    EXPECT_EQ(log_.count("ZUQ2003I"), 0);
    EXPECT_EQ(objectsLeft(), 6) << store_.listing("list-objects");
}

// Twin stubs of one file and backup id (a retried set, two backups in one minute) and twin data
// objects: the delete finds them all, with parts and without, and removes them all; two parts that
// find the same stub delete it once; a file is said deleted once, when all of it is gone.
TEST_F(DeleteQueryTest, TwinStubsAreFoundAndDeletedAndEachFileIsNamedOnce) {
    const struct {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> parts;
    } cases[] = {
        {"without parts", {}},
        {"with the backup id", {{u"", kRunA}}},
        {"with each file, and the id besides", {{u"/d/a1", kRunA}, {u"/d/a2", kRunA}, {u"", kRunA}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        found_.clear();
        sets_.clear();
        files_.clear();
        storeStub(u"/d/a1", kRunA + u" 1");
        storeStub(u"/d/a2", kRunA + u" 1");
        storeMux(kRunA);
        storeStub(u"/d/a1", kRunA + u" 1");
        storeMux(kRunA);
        auto m = request(c.parts);
        ASSERT_EQ(queryVlq(m, run_), 0) << log_.all();
        log_.clear();
        EXPECT_EQ(deleteObjects(everything(), m), 0) << log_.all();
        EXPECT_EQ(objectsLeft(), 0) << store_.listing("list-objects");
        EXPECT_EQ(log_.count("ZUQ2003I: File ABCDEF0000000001 1 /d/a1 deleted."), 1) << log_.all();
        EXPECT_EQ(log_.count("ZUQ2003I: File ABCDEF0000000001 1 /d/a2 deleted."), 1) << log_.all();
        EXPECT_EQ(log_.count("ZUQ2003I: File "), 3) << log_.all();
    }
}

// A twin whose deletion is refused keeps its file from being said deleted.
TEST_F(DeleteQueryTest, AFileIsNotSaidDeletedWhileATwinStays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeStub(u"/d/a1", kRunA + u" 1");
    storeStub(u"/d/a2", kRunA + u" 1");
    storeStub(u"/d/a3", kRunA + u" 1");
    storeStub(u"/d/a1", kRunA + u" 1");
    auto m = request({});
    ASSERT_EQ(queryVlq(m, run_), 0);
    const ObjIdList list = everything();
    ASSERT_EQ(list.size(), 4u);
    // a1 in the first transaction of three, its twin alone in the second, which stays refused.
    ASSERT_EQ(list[0].text2, u"/d/a1");
    ASSERT_EQ(list[3].text2, u"/d/a1");
    setenv("VRQ_FAULTS", "vlqDeleteObj:4+:2900", 1);
    auto scenario = [&] {
        LogCapture log(50);
        const int rc = deleteObjects(list, m);
        const bool ok =
            rc == 2 && log.count("ZUQ2003I") == 2 && log.count("/d/a1 deleted") == 0 && objectsLeft() == 1;
        if (!ok) fprintf(stderr, "rc=%d\n%s", rc, log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    unsetenv("VRQ_FAULTS");
}

// The check whether every stub of a run goes answers nothing: the run's data is not taken, the
// query fails with the server's text.
TEST_F(DeleteQueryTest, AFailedCompletenessCheckKeepsTheRunsData) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeTwoRuns();
    // The part's query takes two answers (a1, the end); the check's first answer is "no match".
    setenv("VRQ_FAULTS", "vlqGetNextQObj:3:2", 1);
    auto scenario = [&] {
        LogCapture log(50);
        auto m = request({{u"/d/a1", kRunA}});
        const int rc = queryVlq(m, run_);
        const bool ok = rc == 2 && log.count("ZUQ5001E") == 1 && sets_.empty();
        if (!ok) fprintf(stderr, "rc=%d sets=%zu\n%s", rc, sets_.size(), log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    unsetenv("VRQ_FAULTS");
}

// A failure that is not the server's (here the server's text for a refused deletion cannot be
// had) still names its cause.
TEST_F(DeleteQueryTest, ADeletionFailingOtherwiseNamesItsCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storeTwoRuns();
    auto m = request({});
    ASSERT_EQ(queryVlq(m, run_), 0);
    const ObjIdList list = everything();
    setenv("VRQ_FAULTS", "vlqDeleteObj:1:2900;vlqRCMsg:*:2002", 1);
    auto scenario = [&] {
        LogCapture log(50);
        const int rc = deleteObjects(list, m);
        const bool ok = rc == 2 && log.count("deleteObjects(): No memory in Session::MsgText") == 1 &&
                        log.count("ZUQ2003I") == 0;
        if (!ok) fprintf(stderr, "rc=%d\n%s", rc, log.all().c_str());
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    unsetenv("VRQ_FAULTS");
}

TEST(OldVersions, SequenceNumbersChooseWhatABackupRunDeletes) {
    // What the backup run's handler selects with version 2: 0 < number <= 2.
    const struct {
        const char16_t* description;
        bool selected;
    } rows[] = {{u"ABCDEF0000000001 0", false},
                {u"ABCDEF0000000001 1", true},
                {u"ABCDEF0000000001 2", true},
                {u"ABCDEF0000000001 3", false},
                {u"ABCDEF0000000001", false}};
    for (const auto& r : rows) {
        const int32_t seq = GetBIDSeq(r.description);
        EXPECT_EQ(seq > 0 && seq <= 2, r.selected) << kvz::toMultibyte(r.description);
    }
}

}  // namespace
