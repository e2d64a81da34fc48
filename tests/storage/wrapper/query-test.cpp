// Storage queries against the embedded server: the result mapping, the query records,
// the management-class query and the list functions.
#include "storage/wrapper/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/transaction.h"
#include "tests/storage/wrapper/store-session.h"
#include "tests/support/log-capture.h"

namespace {

using kvztest::LogCapture;

using namespace OKR_Vorn;

class QueryTest : public StoreSessionTest {
  protected:
    void SetUp() override {
        StoreSessionTest::SetUp();
        if (HasFatalFailure()) return;
        // Three stubs of two backups.
        Transaction t(*session_);
        for (const auto& [name, descr] : {std::pair{u"\\\\.\\a.dbf", u"SAP___2601011200 1.1#001"},
                                          std::pair{u"\\\\.\\b.dbf", u"SAP___2601011200 1.1#001"},
                                          std::pair{u"\\\\.\\a.dbf", u"SAP___2601021200 1.1#001"}}) {
            const Object_Attributes a(dsStruct64_t{0, 0}, u"", 0, nullptr, false);
            Archive_Operation op(t, descr, new_file_object_name("kvz", u"", name), a);
        }
        ASSERT_EQ(t.commit(), 0);
    }

    // The low-level names and descriptions an archive query with these patterns finds.
    std::multiset<std::string> archive(const std::u16string& ll, const std::string& descr) {
        auto data = new_archive_query_data(new_file_object_name("kvz", u"", ll), descr);
        Archive_Query q(*session_, *data);
        std::multiset<std::string> found;
        while (q.get_next() == VLQ_RC_MORE_DATA)
            found.insert(std::string(q.response().objName.ll) + " " + q.response().descr);
        return found;
    }
};

TEST_F(QueryTest, ArchiveQueryRecord) {
    auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"x*"), "SAP*");
    const vlqQryArchiveData& r = data->record;
    EXPECT_EQ(r.stVersion, 1);
    EXPECT_STREQ(r.objName->ll, "x*");
    EXPECT_STREQ(r.owner, "");
    EXPECT_EQ(r.insDateLowerBound.year, 0);
    EXPECT_EQ(r.insDateUpperBound.year, 65535);
    EXPECT_EQ(r.expDateLowerBound.year, 0);
    EXPECT_EQ(r.expDateUpperBound.year, 65535);
    EXPECT_STREQ(r.descr, "SAP*");
    auto mc = new_mc_query_data();
    EXPECT_EQ(mc->record.stVersion, 1);
    EXPECT_STREQ(mc->record.mcName, "");
    EXPECT_EQ(mc->record.mcDetail, 1u);
}

TEST_F(QueryTest, PatternsOverNamesWithBackslashes) {
    const struct {
        std::u16string ll;
        std::string descr;
        std::size_t found;
    } cases[] = {
        {u"*", "*", 3},
        {u"\\\\.\\a.dbf", "*", 2},
        {u"\\\\.\\?.dbf", "SAP___2601011200*", 2},
        {u"*", "SAP___2601021200*", 1},
        {u"\\\\.\\c.dbf", "*", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(archive(c.ll, c.descr).size(), c.found) << c.descr;
}

TEST_F(QueryTest, NothingMatchedIsTwoAtTheFirstFetch) {
    auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"none*"), "*");
    Archive_Query q(*session_, *data);
    EXPECT_EQ(q.get_next(), VLQ_RC_ABORT_NO_MATCH);
}

// The tries of one query share what they had: after a try with answers, "nothing matched" as a
// retry's first answer is a broken query (transient), never "nothing stored".
TEST_F(QueryTest, NothingMatchedAfterAnEarlierTrysAnswersIsABrokenQuery) {
    QueryTries tries;
    {
        auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"\\\\.\\b.dbf"), "*");
        Archive_Query q(*session_, *data, &tries);
        EXPECT_FALSE(tries.answered);
        ASSERT_EQ(q.get_next(), VLQ_RC_MORE_DATA);
        EXPECT_TRUE(tries.answered);
    }
    auto none = new_archive_query_data(new_file_object_name("kvz", u"", u"none*"), "*");
    Archive_Query q(*session_, *none, &tries);
    try {
        q.get_next();
        ADD_FAILURE() << "taken for nothing stored";
    } catch (const Exception& e) {
        EXPECT_EQ(e.rc(), VLQ_RC_ABORT_NO_MATCH);
        EXPECT_EQ(e.answer(), StoreAnswer::Transient);
    }
}

TEST_F(QueryTest, MoreDataThenFinished) {
    auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"\\\\.\\b.dbf"), "*");
    Archive_Query q(*session_, *data);
    ASSERT_EQ(q.get_next(), VLQ_RC_MORE_DATA);
    EXPECT_STREQ(q.response().objName.ll, "\\\\.\\b.dbf");
    EXPECT_EQ(q.response().stVersion, Archive_Query_Traits::ResponseVersion);
    EXPECT_EQ(q.get_next(), VLQ_RC_FINISHED);
}

TEST_F(QueryTest, RefusedBeginThrowsAndLeavesNoQuery) {
    {
        auto first = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
        Archive_Query running(*session_, *first);  // one query at a time per session
        auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
        try {
            Archive_Query q(*session_, *data);
            ADD_FAILURE() << "begun";
        } catch (const Exception& e) {
            EXPECT_EQ(e.rc(), VLQ_RC_INVALID_CALL_SEQUENCE);
        }
        // The refused query ended nothing: the running one goes on.
        EXPECT_EQ(running.get_next(), VLQ_RC_MORE_DATA);
    }
    EXPECT_EQ(archive(u"*", "*").size(), 3u);
}

// The service takes a class for archive objects only when it has an archive copy group.
TEST_F(QueryTest, ManagementClassesWithAndWithoutArchiveCopyGroup) {
    auto data = new_mc_query_data();
    MC_Query q(*session_, *data);
    std::set<std::string> all, archive_classes;
    while (q.get_next() == VLQ_RC_MORE_DATA) {
        all.insert(q.response().mcName);
        if (q.response().archCopyGroupName[0] != '\0') archive_classes.insert(q.response().mcName);
    }
    EXPECT_EQ(all, (std::set<std::string>{"BACKONLY", "DEFAULT"}));
    EXPECT_EQ(archive_classes, (std::set<std::string>{"DEFAULT"}));
}

TEST_F(QueryTest, ListFunctions) {
    Object_List archived;
    EXPECT_EQ(query_archive_files(*session_, archived, u"\\\\.\\a.dbf", u"*"), 0);
    ASSERT_EQ(archived.size(), 2u);
    std::set<std::u16string> descriptions;
    for (const auto& e : archived.entries()) {
        EXPECT_NE(e.id.hi | e.id.lo, 0u);
        EXPECT_EQ(e.text1, u"\\\\.\\a.dbf");
        EXPECT_EQ(e.text3, u"0");
        descriptions.insert(e.text2);
    }
    EXPECT_EQ(descriptions,
              (std::set<std::u16string>{u"SAP___2601011200 1.1#001", u"SAP___2601021200 1.1#001"}));
    archived.remove_first();
    EXPECT_EQ(archived.size(), 1u);

    // No backup objects were sent: the backup query finds none.
    Object_List backups;
    EXPECT_EQ(query_backup_files(*session_, backups, u"*"), 0);
    EXPECT_TRUE(backups.empty());
}

// Every call of a query (begin, an answer, the end) answering a server's code: a refusal throws
// with that code and is never an internal error; an answer without data ends the answers; after
// a refused begin or answer the session takes the next query (a refused end may leave the query
// open there: the caller goes on with a new session).
TEST_F(QueryTest, EveryServerCodeOfEveryCallIsTheCallersAndNeverAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* faults;
        int16_t result;  // the last get_next's answer, or the exception's code
        bool thrown;
        bool sessionGoesOn = true;
    } cases[] = {
        {"vlqBeginQuery:1:-50", VLQ_RC_TCPIP_FAILURE, true},
        {"vlqBeginQuery:1:157", 157, true},
        {"vlqGetNextQObj:1:2200", VLQ_RC_FINISHED, false},
        {"vlqGetNextQObj:1:2900", VLQ_RC_STORE_ERROR, true},
        {"vlqGetNextQObj:1:-50", VLQ_RC_TCPIP_FAILURE, true},
        {"vlqGetNextQObj:2:157", 157, true},
        {"vlqGetNextQObj:3:-50", VLQ_RC_TCPIP_FAILURE, true},
        {"vlqGetNextQObj:4:157", 157, true},  // the answer that ends them
        {"vlqEndQuery:1:-50", VLQ_RC_TCPIP_FAILURE, true, false},
        {"vlqEndQuery:1:2041", VLQ_RC_INVALID_CALL_SEQUENCE, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const auto sd = store_.description();
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            Session s(sd);
            LogCapture log(50);
            int16_t got = 0;
            bool thrown = false;
            int answers = 0;
            try {
                auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
                Archive_Query q(s, *data);
                while ((got = q.get_next()) == VLQ_RC_MORE_DATA) ++answers;
            } catch (const Exception& e) {
                got = e.rc();
                thrown = true;
            }
            Session fresh(sd);
            auto again = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
            Archive_Query next(c.sessionGoesOn ? s : fresh, *again);
            const bool ok = got == c.result && thrown == c.thrown && log.count("ZUQ9001E") == 0 &&
                            answers <= 3 && next.get_next() == VLQ_RC_MORE_DATA;
            if (!ok)
                fprintf(stderr, "got=%d thrown=%d answers=%d\n%s", got, thrown, answers, log.all().c_str());
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

}  // namespace
