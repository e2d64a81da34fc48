// Sending objects and reading them back against the embedded server: partial accepts,
// refused sends, starts that fail, reading in pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "framework/task/assertion-text.h"
#include "storage/wrapper/get-data.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/transaction.h"
#include "tests/storage/wrapper/store-session.h"
#include "tests/support/log-capture.h"

namespace {

using kvztest::LogCapture;

using namespace OKR_Vorn;

// Makes repeatable test bytes: 7, 138, 18 and so on. The sequence repeats only after 251 bytes,
// which divides none of the piece sizes used here, so a lost, doubled or swapped piece changes the
// result.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// Sends all of `data` as one block, re-sending what the server did not take; returns
// the first non-zero code, or 0.
int16_t send_all(Send_Operation& op, std::string data) {
    // data was taken by value because the block needs a writable pointer into it.
    std::size_t offset = 0;
    while (offset < data.size()) {
        // Each pass offers the whole rest: if 100 of 1000 bytes are taken, the next block starts
        // at offset 100 and offers 900. An empty string never enters the loop, so no block is sent
        // for it.
        vlqDataBlk block{1, static_cast<uint32_t>(data.size() - offset),
                         static_cast<uint32_t>(data.size() - offset), data.data() + offset};
        const int16_t rc = op.send_block(block);
        if (rc != 0) return rc;
        if (block.numBytes == 0) return -1;  // no progress: give up rather than loop
        offset += block.numBytes;
    }
    return 0;
}

// The one archive object in "kvz" called `name`.
vlqArchiveResp find_one(Session& s, const std::u16string& name) {
    s.set_filespace("kvz");
    // Declared before the query that is built on it, so it is also destroyed after it.
    auto data = new_archive_query_data(new_file_object_name("kvz", u"", name), "*");
    Archive_Query q(s, *data);
    // The first answer MORE_DATA comes with an object, and FINISHED on the next call shows that it
    // was the only one. No match at all would be answered with ABORT_NO_MATCH.
    EXPECT_EQ(q.get_next(), VLQ_RC_MORE_DATA);
    // The response is copied out before get_next is called again, and so can be returned after the
    // query is gone.
    vlqArchiveResp r = q.response();
    EXPECT_EQ(q.get_next(), VLQ_RC_FINISHED);
    return r;
}

// Reads an object back in pieces of `piece` bytes; counts the 2200 answers.
std::string read_back(Session& s, const dsStruct64_t& id, uint32_t piece, int* more = nullptr) {
    // The bracket must be open before the retrieve starts and is destroyed after it, which the
    // order of these two locals ensures.
    GetData bracket(s, id);
    Retrieve_Operation op(bracket, id);
    std::string out, buffer(piece, '\0');
    int16_t rc;
    int n = 0;
    // The last piece arrives together with the finishing code, so its bytes are appended before
    // the code is tested. Any code other than MORE_DATA ends the loop, and a failed read shows up
    // as a result that differs from the expected data.
    do {
        vlqDataBlk block{1, piece, 0, buffer.data()};
        rc = op.receive_block(block);
        // Only numBytes are valid: 10000 bytes read in pieces of 4096 end with a piece of 1808,
        // and the rest of the buffer still holds older bytes.
        out.append(buffer.data(), block.numBytes);
        n += rc == VLQ_RC_MORE_DATA;
    } while (rc == VLQ_RC_MORE_DATA);
    if (more) *more = n;
    return out;
}

class TransferTest : public StoreSessionTest {};

TEST_F(TransferTest, ObjectRoundTripWithItsAttributes) {
    const std::string data = pattern_bytes(10000);
    // The information holds zero bytes and has no terminator, so its length of 8 has to come from
    // sizeof.
    const char info[] = {'\x1f', 0, 0, 0, 'i', 'n', 'f', 'o'};
    Transaction t(*session_);
    {
        // The last argument marks the object as compressed; the bytes are still expected back
        // exactly as they were sent.
        const Object_Attributes attributes(dsStruct64_t{0, 10000}, u"DEFAULT", sizeof info, info, true);
        Archive_Operation op(t, u"SAP___2601011200 1.1#001",
                             new_file_object_name("kvz", u"", u"\\\\.\\file.dbf"), attributes);
        ASSERT_EQ(send_all(op, data), 0);
    }
    // The block above has destroyed the operation by now, so the object is complete before the
    // commit.
    ASSERT_EQ(t.commit(), 0);

    const vlqArchiveResp r = find_one(*session_, u"\\\\.\\file.dbf");
    EXPECT_STREQ(r.objName.fs, "kvz");
    EXPECT_STREQ(r.objName.hl, "");
    EXPECT_STREQ(r.objName.ll, "\\\\.\\file.dbf");
    EXPECT_STREQ(r.mcName, "DEFAULT");
    EXPECT_STREQ(r.descr, "SAP___2601011200 1.1#001");
    // A wrong length stops the test here, before the next line reads that many bytes.
    ASSERT_EQ(r.objInfolen, sizeof info);
    // Compared by length, since a C string comparison would stop at the zero in the second byte.
    EXPECT_EQ(std::string(r.objInfo, sizeof info), std::string(info, sizeof info));
    EXPECT_EQ(r.sizeEstimate.hi, 0u);
    EXPECT_EQ(r.sizeEstimate.lo, 10000u);

    const dsStruct64_t id{r.objId.hi, r.objId.lo};
    // An object of 10000 bytes takes ten pieces of 1000, nine of them answered with MORE_DATA, and
    // three of 4096, two of them so. A buffer of exactly 10000 is finished at once, without an
    // extra empty read.
    const struct {
        uint32_t piece;
        int more;
    } reads[] = {{1000, 9}, {4096, 2}, {10000, 0}, {65536, 0}};
    for (const auto& c : reads) {
        // Starts at a count that no read can give, so an unset result is noticed.
        int more = -1;
        EXPECT_EQ(read_back(*session_, id, c.piece, &more), data) << c.piece;
        EXPECT_EQ(more, c.more) << c.piece;
    }
}

TEST_F(TransferTest, EmptyObjectReadsAsFinished) {
    Transaction t(*session_);
    {
        const Object_Attributes attributes(dsStruct64_t{0, 0}, u"", 0, nullptr, false);
        // The object is started and the operation destroyed at once, with no block sent between;
        // this must still store an object that can be found and read.
        Archive_Operation op(t, u"stub", new_file_object_name("kvz", u"", u"stub"), attributes);
    }
    ASSERT_EQ(t.commit(), 0);
    const vlqArchiveResp r = find_one(*session_, u"stub");
    // The first receive already ends the loop with no bytes, so the result is empty.
    EXPECT_EQ(read_back(*session_, dsStruct64_t{r.objId.hi, r.objId.lo}, 512), "");
}

TEST_F(TransferTest, FailedStartThrowsAndSendsNoEnd) {
    // Each row fails the start for one reason only: the first has a file space that was never
    // registered, the other two a good file space and a class that cannot take the object.
    const struct {
        const char* name;
        std::string fs;
        std::u16string mc;
        int16_t rc;
    } cases[] = {
        {"unregistered file space", "elsewhere", u"", VLQ_RC_FS_NOT_REGISTERED},
        {"unknown class", "kvz", u"NOSUCHCLASS", VLQ_RC_MC_NOT_FOUND},
        {"class without an archive copy group", "kvz", u"BACKONLY", VLQ_RC_NO_COPY_GROUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Object_Attributes a(dsStruct64_t{0, 1}, c.mc, 0, nullptr, false);
        // Begun anew in each pass, because the commit at the end of the pass before has used up
        // the last one.
        Transaction t(*session_);
        LogCapture log(70);
        try {
            // The constructor itself throws, so op never exists and its destructor does not run.
            Archive_Operation op(t, u"d", new_file_object_name(c.fs, u"", u"x"), a);
            ADD_FAILURE() << "started";
        } catch (const Exception& e) {
            EXPECT_EQ(e.rc(), c.rc);
        }
        // No end of object went out: the API would have answered 2041 to it.
        EXPECT_EQ(log.count("MsgText(2041)"), 0) << log.all();
        // A failed start leaves the transaction live and fit to commit, here with nothing in it.
        EXPECT_EQ(t.commit(), 0);
    }
}

TEST_F(TransferTest, SendAndGetOutsideTheirBracketsThrowOrReturn) {
    // A get of an id that does not exist is refused by the bracket or the retrieve.
    EXPECT_THROW(
        {
            GetData bracket(*session_, dsStruct64_t{0, 424242});
            Retrieve_Operation op(bracket, dsStruct64_t{0, 424242});
        },
        Exception);
    // Misused bracket: end twice.
    Transaction t(*session_);
    {
        const Object_Attributes a(dsStruct64_t{0, 3}, u"", 0, nullptr, false);
        Archive_Operation op(t, u"d", new_file_object_name("kvz", u"", u"y"), a);
        ASSERT_EQ(send_all(op, "abc"), 0);
    }
    ASSERT_EQ(t.commit(), 0);
    const vlqArchiveResp r = find_one(*session_, u"y");
    GetData bracket(*session_, dsStruct64_t{r.objId.hi, r.objId.lo});
    EXPECT_TRUE(bracket.live());
    // The constructor began the bracket, so this first end is the regular one. It comes before the
    // log capture and adds nothing to the counts below.
    EXPECT_EQ(bracket.end(), 0);
    // A misused bracket is our own broken invariant: an internal error, never a store code that a
    // retry would judge transient.
    LogCapture log(50);
    EXPECT_THROW(bracket.end(), OKR_AssertionText);
    EXPECT_EQ(log.count("GetData is not live. "), 1) << log.all();
    // An ended bracket can be begun again, even for the same object; only a second begin without
    // an end between is an error.
    EXPECT_EQ(bracket.begin(dsStruct64_t{r.objId.hi, r.objId.lo}), 0);
    EXPECT_THROW(bracket.begin(dsStruct64_t{r.objId.hi, r.objId.lo}), OKR_AssertionText);
    EXPECT_EQ(log.count("GetData is already live. "), 1) << log.all();
    // One internal error from the second end and one from the second begin; the successful begin
    // logs none.
    EXPECT_EQ(log.count_number(301), 2) << log.all();
}

// Partial accepts and a refused send, as the server's answers to vlqSendData.
TEST_F(TransferTest, PartialAcceptsAndRefusal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the first row the first two sends take 100 bytes each and the next two 400 each, so
    // offsets run 100, 200, 600, 1000. In the second row 400 bytes are taken and the next send is
    // refused, which also decides the commit.
    const struct {
        const char* faults;
        int16_t send;    // what the sending loop ends with
        int16_t commit;  // what the commit answers
        bool stored;
    } cases[] = {
        {"vlqSendData:1-2:0:accept=100", 0, 0, true},
        {"vlqSendData:2:157", VLQ_RC_SEND_REFUSED, VLQ_RC_SEND_REFUSED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const auto sd = store_.description();
        // The child inherits the setting, so the fault is in force when the scenario opens its
        // session.
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            Session s(sd);
            s.set_filespace("kvz", "ZOLTV3", "rr");
            const std::string data = pattern_bytes(1000);
            // -1 means not reached; neither row expects it.
            int16_t send = -1, commit = -1;
            std::vector<uint32_t> taken;
            {
                Transaction t(s);
                {
                    const Object_Attributes a(dsStruct64_t{0, 1000}, u"", 0, nullptr, false);
                    Archive_Operation op(t, u"d", new_file_object_name("kvz", u"", u"part"), a);
                    std::string copy = data;
                    std::size_t offset = 0;
                    // The loop runs only while send is 0, so the start value has to be replaced
                    // first.
                    send = 0;
                    while (offset < copy.size() && send == 0) {
                        // Pieces of 400 bytes; the server may take less.
                        const uint32_t n =
                            static_cast<uint32_t>(std::min<std::size_t>(400, copy.size() - offset));
                        vlqDataBlk block{1, n, n, copy.data() + offset};
                        send = op.send_block(block);
                        if (send == 0) {
                            // Kept so that the check below can tell that the short accepts really
                            // took place.
                            taken.push_back(block.numBytes);
                            offset += block.numBytes;
                        }
                    }
                }
                commit = t.commit();
            }
            bool ok = send == c.send && commit == c.commit;
            if (c.stored) {
                // The size is tested first, as the two elements are read only if they exist.
                // Without this check a run in which the fault did not act would pass as well.
                ok = ok && taken.size() >= 2 && taken[0] == 100 && taken[1] == 100;
                s.set_filespace("kvz");
                auto q = new_archive_query_data(new_file_object_name("kvz", u"", u"part"), "*");
                dsStruct64_t id{0, 0};
                {
                    // The query has its own block so that it is gone before read_back opens a get
                    // on the same session.
                    Archive_Query query(s, *q);
                    ok = ok && query.get_next() == VLQ_RC_MORE_DATA;
                    id = dsStruct64_t{query.response().objId.hi, query.response().objId.lo};
                }
                // 1000 bytes in pieces of 333 need a fourth piece of a single byte.
                ok = ok && read_back(s, id, 333) == data;
            } else {
                s.set_filespace("kvz");
                auto q = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
                Archive_Query query(s, *q);
                // The very first answer is the no-match code, so not even the 400 bytes taken
                // before the refusal have left an object.
                ok = ok && query.get_next() == VLQ_RC_ABORT_NO_MATCH;
            }
            if (!ok) fprintf(stderr, "send=%d commit=%d taken=%zu\n", send, commit, taken.size());
            // The parent sees only the exit code, so all checks are gathered in ok; the line on
            // stderr helps to explain a failure.
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

}  // namespace
