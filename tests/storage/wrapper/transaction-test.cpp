// Storage transactions against the embedded server: the objects-per-transaction limit,
// votes and reasons, misuse, deletion.
#include "storage/wrapper/transaction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "framework/task/assertion-text.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "tests/storage/wrapper/store-session.h"
#include "tests/support/log-capture.h"

namespace {

using kvztest::LogCapture;
using kvztest::TempStore;

using namespace OKR_Vorn;

// Sends one small archive object named `name` in "kvz" inside `t`.
void send_object(Transaction& t, const std::u16string& name, const std::string& data = "payload") {
    // The size estimate is built from the data itself with a high half of 0, so the default
    // "payload" gives {0, 7}.
    const Object_Attributes attributes(dsStruct64_t{0, static_cast<uint32_t>(data.size())}, u"", 0, nullptr,
                                       false);
    // op is a local, so it is destroyed when the helper returns and no operation is still open
    // when the caller commits or aborts.
    Archive_Operation op(t, u"SAP___2601011200 1.1#001", new_file_object_name("kvz", u"", name), attributes);
    // The block takes a writable char pointer, which the const data cannot give, hence a local
    // copy that lives as long as the send.
    std::string bytes = data;
    vlqDataBlk block{1, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                     bytes.data()};
    // A fatal assertion in a helper leaves only the helper; the calling test runs on after a
    // failure here.
    ASSERT_EQ(op.send_block(block), 0);
    // numBytes goes in as the full length and comes back as what was taken, so a partial accept
    // fails the helper.
    ASSERT_EQ(block.numBytes, bytes.size());
}

// The object ids of the archive objects in "kvz" matching `pattern`.
std::vector<dsStruct64_t> find_objects(Session& s, const std::u16string& pattern = u"*") {
    // The query call names no file space, so the one to search has to be set on the session before
    // it.
    Object_List list;
    s.set_filespace("kvz");
    query_archive_files(s, list, pattern, u"*");
    std::vector<dsStruct64_t> ids;
    for (const auto& e : list.entries()) ids.push_back(e.id);
    return ids;
}

class TransactionTest : public StoreSessionTest {};

// The constructor has already begun the transaction. The query runs on the same session while it
// is open and must not see the two objects until commit has returned.
TEST_F(TransactionTest, CommitMakesObjectsVisible) {
    Transaction t(*session_);
    EXPECT_TRUE(t.live());
    EXPECT_EQ(t.max_operations(), TempStore::kMaxObjectsPerTxn);
    send_object(t, u"one");
    send_object(t, u"two");
    EXPECT_TRUE(find_objects(*session_).empty());
    EXPECT_EQ(t.commit(), 0);
    EXPECT_FALSE(t.live());
    EXPECT_EQ(find_objects(*session_).size(), 2u);
}

TEST_F(TransactionTest, DestroyedWhileLiveAborts) {
    {
        Transaction t(*session_);
        send_object(t, u"lost");
    }
    EXPECT_TRUE(find_objects(*session_).empty());
    // The session is free for the next transaction.
    Transaction again(*session_);
    send_object(again, u"kept");
    EXPECT_EQ(again.commit(), 0);
    EXPECT_EQ(find_objects(*session_).size(), 1u);
}

TEST_F(TransactionTest, ExplicitAbortDropsTheObjects) {
    Transaction t(*session_);
    send_object(t, u"dropped");
    // On a live transaction abort returns 0 and leaves it dead; on a dead one it returns a code
    // instead.
    EXPECT_EQ(t.abort(), 0);
    EXPECT_FALSE(t.live());
    EXPECT_TRUE(find_objects(*session_).empty());
}

// Nothing to abort calls nothing; nothing to commit is our own broken invariant: an internal error,
// never a store code that a retry would judge transient.
TEST_F(TransactionTest, EndOnADeadTransactionCallsNothing) {
    Transaction t(*session_);
    // A transaction without any operation still commits with 0. From here on t is dead, the state
    // both calls below meet.
    ASSERT_EQ(t.commit(), 0);
    LogCapture log(70);
    EXPECT_EQ(t.abort(), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_THROW(t.commit(), OKR_AssertionText);
    // Both calls log the text, but only the commit raises the internal error, hence two texts and
    // one 301.
    EXPECT_EQ(log.count("Transaction is not live. "), 2) << log.all();
    EXPECT_EQ(log.count_number(301), 1) << log.all();
}

TEST_F(TransactionTest, BeginOnALiveTransactionIsAnInternalError) {
    Transaction t(*session_);
    LogCapture log(50);
    EXPECT_THROW(t.begin(), OKR_AssertionText);
    // The refused begin leaves the transaction begun by the constructor running.
    EXPECT_TRUE(t.live());
    EXPECT_EQ(log.count("Transaction is already live. "), 1) << log.all();
    EXPECT_EQ(log.count_number(301), 1);
}

// With a limit of 3, the fourth counted operation commits the three before it, begins
// anew and counts itself; the server would refuse a fourth deletion in one transaction.
TEST_F(TransactionTest, LimitRestartsTheTransaction) {
    // Four objects are needed but one transaction takes three, so they go in as two pairs. Indexes
    // 0 and 2 skip the blank: "a b" sends "a" and "b".
    for (const auto* names : {u"a b", u"c d"}) {
        Transaction t(*session_);
        send_object(t, std::u16string(1, names[0]));
        send_object(t, std::u16string(1, names[2]));
        ASSERT_EQ(t.commit(), 0);
    }
    const std::vector<dsStruct64_t> ids = find_objects(*session_);
    ASSERT_EQ(ids.size(), 4u);

    LogCapture log(70);
    Transaction t(*session_);
    std::vector<int32_t> counts;
    for (const dsStruct64_t& id : ids) {
        // next_operation has to come before the deletion it counts, since it is the call that may
        // commit and begin anew. delete_object adds nothing to the count: after one full pass the
        // next call gives 2, not 3.
        ASSERT_EQ(t.next_operation(), 0);
        counts.push_back(t.operations());
        t.delete_object(id);
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 1}));
    EXPECT_EQ(log.count("max_operations reached, restarting transaction..."), 1);
    EXPECT_EQ(log.count("registered for deletion."), 4);
    // The first three deletions are committed already.
    EXPECT_EQ(find_objects(*session_).size(), 1u);
    // Only the fourth deletion is still open here, the one counted as 1 after the restart.
    EXPECT_EQ(t.commit(), 0);
    EXPECT_TRUE(find_objects(*session_).empty());
}

TEST_F(TransactionTest, RefusedDeletionThrowsAndStaysLive) {
    Transaction t(*session_);
    try {
        // A deletion reports refusal by exception, with the code in rc(), and does not end the
        // transaction.
        t.delete_object(dsStruct64_t{0, 987654});
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.rc(), VLQ_RC_ABORT_NO_MATCH);
    }
    EXPECT_TRUE(t.live());
}

// The end of a transaction answered with 2302 reports the reason instead.
TEST_F(TransactionTest, CommitAnsweredWithAReason) {
    // In this style the child process runs the test again from its start, up to the death test it
    // was started for, so it builds a fixture of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the second row the fault hits the send, not the end, and commit must still answer with
    // that refusal.
    const struct {
        const char* faults;
        int16_t commit;
    } cases[] = {
        {"vlqEndTxn:1:2302:reason=2901", VLQ_RC_STORE_FULL},
        {"vlqSendData:1:157", VLQ_RC_SEND_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const auto sd = store_.description();
        // Set before the child starts and before its session opens; removed after each case so
        // that no later test inherits the fault.
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            Session s(sd);
            s.set_filespace("kvz", "ZOLTV3", "rr");
            // Both start values are ones that fail the check, so they cannot pass for a result.
            int16_t commit = -1;
            bool live = true;
            {
                Transaction t(s);
                {
                    const Object_Attributes a(dsStruct64_t{0, 4}, u"", 0, nullptr, false);
                    Archive_Operation op(t, u"d", new_file_object_name("kvz", u"", u"x"), a);
                    char bytes[] = "data";
                    vlqDataBlk block{1, 4, 4, bytes};
                    // The code is not looked at because the second case refuses this block; the
                    // outcome is judged by the commit.
                    op.send_block(block);
                }
                commit = t.commit();
                live = t.live();
            }
            const bool nothing = find_objects(s).empty();
            if (commit != c.commit || live || !nothing) fprintf(stderr, "commit=%d\n", commit);
            // The exit code carries the verdict to the parent: 0 only if the commit code matches,
            // the transaction is dead and nothing was stored.
            std::exit(commit == c.commit && !live && nothing ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

TEST(TransactionPrinterTest, Form) {
    // Store, session and transaction are declared in this order so that they are destroyed in
    // reverse, the live transaction first and the store last.
    TempStore store;
    Session s(store.description());
    Transaction t(s);
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), "Transaction[handle=" + std::to_string(s.handle()) + ", live, operations=0 ]");
}

}  // namespace
