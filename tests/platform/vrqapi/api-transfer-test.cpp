// Send, query, get and delete of archive objects through the C API, and the
// transaction rules that callers rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::objName;
using vrqtest::StoreFixture;

// Gives each test a signed-on session over its own StoreFixture. gtest builds a new fixture object
// for every test, so the counts a test expects include only the objects it sent itself. TearDown
// also runs when an ASSERT has left the test body early, and it ends the session while the store
// fixture still exists. A test that needs a second view of the store opens and ends that session
// itself.
class Transfer : public ::testing::Test {
  protected:
    void SetUp() override {
        h = fx.signOn();
        // A send to a filespace that was not registered is refused with VLQ_RC_FS_NOT_REGISTERED,
        // so both are registered before any test sends. One name is a prefix of the other, so a
        // query that took "kvz" as a prefix would return too many objects.
        ASSERT_EQ(vrqtest::registerFs(h, "kvzmux"), 0);
        ASSERT_EQ(vrqtest::registerFs(h, "kvz"), 0);
    }
    void TearDown() override { vlqTerminate(h); }

    StoreFixture fx;
    // Session handle, 0 until SetUp has signed on.
    uint32_t h = 0;
};

TEST_F(Transfer, RoundTripOfSeveralObjectsInOneTransaction) {
    // The first size is 3145745 bytes, which none of the read sizes used below divides, so every
    // full read of it ends on a short piece. The third object covers the case of no data at all.
    const std::map<std::string, std::string> objects = {
        {"\\KEY_1", vrqtest::randomBytes(3 * 1024 * 1024 + 17, 1)},
        {"\\KEY_2", vrqtest::randomBytes(1000, 2)},
        {"\\KEY_3", ""},
    };
    // The info holds the byte values 0 to 254 and so starts with a zero byte; code that treated it
    // as a C string would lose all of it. 255 bytes are accepted here, while
    // CallSequenceAndArgumentErrors shows 256 being refused.
    std::string info(255, '\0');
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    for (const auto& [ll, data] : objects)
        ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", ll), "SAP___2412151030 #1.COPY 001", data,
                                       info, 100000),
                  0);
    // Starts at a value other than 0, so that the check after the commit proves the call wrote the
    // reason.
    uint16_t reason = 99;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(reason, 0);

    auto found = vrqtest::queryArchive(h, "kvzmux", "", "*", "SAP___2412*");
    ASSERT_EQ(found.size(), 3u);
    std::set<uint64_t> ids;
    for (const auto& f : found) {
        // Collects the ids both to prove that they are distinct, as a duplicate would leave fewer
        // than three in the set, and to delete the objects afterwards.
        ids.insert(f.id);
        ASSERT_TRUE(objects.count(f.ll)) << f.ll;
        EXPECT_EQ(f.fs, "kvzmux");
        EXPECT_EQ(f.hl, "");
        EXPECT_EQ(f.mc, "DEFAULT");
        EXPECT_EQ(f.objInfo, info);
        EXPECT_EQ(f.sizeEstimate, objects.at(f.ll).size());
        // The default class keeps archives 365 days.
        EXPECT_TRUE(f.expDate.year == f.insDate.year + 1 ||
                    (f.expDate.year == f.insDate.year && f.expDate.month == 12 && f.insDate.month == 1));
        // Pieces below, at and above the store's read size, and one that does not divide it.
        for (uint32_t piece : {7u, 4096u, 32788u, 1024u * 1024u, 1536u * 1024u}) {
            int16_t rc = 0;
            std::string back = vrqtest::readArchive(h, f.id, piece, &rc);
            EXPECT_EQ(rc, VLQ_RC_FINISHED);
            // Compares inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data
            // on a mismatch.
            EXPECT_TRUE(back == objects.at(f.ll)) << f.ll << " piece " << piece;
        }
    }
    EXPECT_EQ(ids.size(), 3u);

    ASSERT_EQ(vlqBeginTxn(h), 0);
    for (uint64_t id : ids) {
        // The API takes an id as two 32-bit halves, the high one first: 0x100000002 becomes {1,
        // 2}.
        vlqDelArchive d{1, {static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)}};
        ASSERT_EQ(vlqDeleteObj(h, dtArchive, d), 0);
    }
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    int16_t rc = 0;
    EXPECT_TRUE(vrqtest::queryArchive(h, "kvzmux", "*", "*", "*", &rc).empty());
    EXPECT_EQ(rc, VLQ_RC_ABORT_NO_MATCH);
    // The delete must remove the data files as well as the catalog's entries, and must have done
    // so by the time the commit returns.
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/data").empty());
}

TEST_F(Transfer, AnObjectWithoutDataKeepsNoDataFile) {
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\empty"), "d", ""), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\full"), "d", "data"), 0);
    uint16_t reason = 0;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    // Two objects were committed but only one file exists: the one for "\full".
    EXPECT_EQ(vrqtest::filesBelow(fx.storeDir + "/data").size(), 1u);
    auto found = vrqtest::queryArchive(h, "kvz", "", "\\empty", nullptr);
    ASSERT_EQ(found.size(), 1u);
    const uint64_t id = found[0].id;
    int16_t rc = 0;
    EXPECT_EQ(vrqtest::readArchive(h, id, 4096, &rc), "");
    EXPECT_EQ(rc, VLQ_RC_FINISHED);
    // Whatever lies where its data file would be, the catalog says it holds nothing.
    char rel[64];
    // Builds the path a data file has in the store: a directory named by the low byte of the id in
    // two hex digits, then the id in decimal. Id 300 gives 300 & 0xff = 44, hence
    // /data/2c/300.obj. The longest result, with a 20-digit id, is 33 characters and fits the
    // buffer.
    std::snprintf(rel, sizeof rel, "/data/%02x/%llu.obj", static_cast<unsigned>(id & 0xff),
                  static_cast<unsigned long long>(id));
    vrqtest::writeFile(fx.storeDir + rel, "stray");
    EXPECT_EQ(vrqtest::readArchive(h, id, 4096, &rc), "");
    EXPECT_EQ(rc, VLQ_RC_FINISHED);
}

TEST_F(Transfer, ADataFileCutShortFailsTheReadInsteadOfEndingIt) {
    const std::string data = vrqtest::randomBytes(3 * 1024 * 1024, 3);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\cut"), "d", data), 0);
    uint16_t reason = 0;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    auto found = vrqtest::queryArchive(h, "kvz", "", "\\cut", nullptr);
    ASSERT_EQ(found.size(), 1u);
    const std::vector<std::string> files = vrqtest::filesBelow(fx.storeDir + "/data");
    ASSERT_EQ(files.size(), 1u);
    // The larger cut has to come first. The same file is cut twice, and truncating from 0 up to
    // 2097157 would extend it with zero bytes, which would no longer match the start of the data.
    for (const uint64_t cut : {uint64_t{2 * 1024 * 1024 + 5}, uint64_t{0}}) {
        ASSERT_EQ(::truncate(files[0].c_str(), static_cast<off_t>(cut)), 0);
        // With the first cut, both sizes deliver data before the damage is met: a 2 MiB piece ends
        // at byte 2097152, five bytes before the cut, so the failure falls to a later read. With
        // the cut at 0 there is nothing to deliver.
        for (uint32_t piece : {32788u, 2048u * 1024u}) {
            int16_t rc = 0;
            const std::string back = vrqtest::readArchive(h, found[0].id, piece, &rc);
            EXPECT_EQ(rc, VLQ_RC_STORE_ERROR) << cut << " piece " << piece;
            // Data handed out before the failure may be less than what is left in the file, but it
            // must be a true prefix of the object, with no padding for the missing part.
            EXPECT_LE(back.size(), cut);
            EXPECT_TRUE(back == data.substr(0, back.size())) << cut << " piece " << piece;
        }
    }
}

TEST_F(Transfer, QueriesByPatternsOwnerAndDates) {
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("kvz", "", "\\\\.\\stub1"), "SAP___2412151030 #1.COPY 001", "a"), 0);
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("kvz", "", "\\\\.\\stub2"), "SAP___2412151030 #2.COPY 001", "b"), 0);
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("kvz", "\\oracle", "\\sys.dbf"), "SAP___2501010000 #1.COPY 002", "c"),
        0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\KEY_1"), "SAP___2412151030 #1.COPY 001", "d"),
              0);
    uint16_t reason;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);

    // One query and the number of objects it must find among the four sent above. A null descr and
    // an empty one both leave the description unrestricted.
    struct Case {
        const char *fs, *hl, *ll, *descr;
        size_t count;
    };
    const Case cases[] = {
        {"kvz", "", "*", nullptr, 2},
        {"kvz", "*", "*", nullptr, 3},
        {"kvz", "", "\\\\.\\stub?", nullptr, 2},
        {"kvz", "", "\\\\.\\stub1", nullptr, 1},
        {"kvz", "\\oracle", "\\*", nullptr, 1},
        {"kv?", "*", "*", "*", 3},
        {"*", "*", "*", "SAP___2412151030*", 3},
        {"*", "*", "*", "* #2.*", 1},
        {"*", "*", "*", "", 4},  // empty description pattern: all
        {"kvz", "", "stub1", nullptr, 0},
        {"none", "*", "*", nullptr, 0},
    };
    for (const auto& c : cases) {
        int16_t rc = 0;
        // An empty result has its own code, VLQ_RC_ABORT_NO_MATCH, so a caller can tell it from a
        // list that was read to its end.
        auto found = vrqtest::queryArchive(h, c.fs, c.hl, c.ll, c.descr, &rc);
        EXPECT_EQ(found.size(), c.count) << c.fs << " " << c.hl << " " << c.ll;
        EXPECT_EQ(rc, c.count ? VLQ_RC_FINISHED : VLQ_RC_ABORT_NO_MATCH) << c.ll;
    }

    // Date bounds: an insertion upper bound in the past and an expiration
    // lower bound far in the future both exclude everything.
    vlqObjName n = objName("*", "*", "*");
    n.objType = VLQ_OBJ_ANY;
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &n;
    q.insDateUpperBound = vlqDate{2000, 1, 1, 0, 0, 0};
    // The largest year a 16-bit field holds leaves this bound open, so only the insertion bound
    // can exclude the objects in the first query.
    q.expDateUpperBound.year = 65535;
    ASSERT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
    vlqArchiveResp r{};
    vlqDataBlk b{1, sizeof r, 0, reinterpret_cast<char*>(&r)};
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_ABORT_NO_MATCH);
    // The missing match is reported once; a further fetch on the same query answers that it is
    // finished.
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_FINISHED);
    vlqEndQuery(h);
    // Opens the insertion bound again, so that the expiration lower bound is the only one left to
    // exclude anything.
    q.insDateUpperBound.year = 65535;
    q.expDateLowerBound = vlqDate{9000, 1, 1, 0, 0, 0};
    ASSERT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_ABORT_NO_MATCH);
    vlqEndQuery(h);
    // Clears the expiration bound for the same reason: this time the owner alone must rule out all
    // four objects.
    q.expDateLowerBound = vlqDate{};
    q.owner = "nobody";
    ASSERT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_ABORT_NO_MATCH);
    vlqEndQuery(h);
}

TEST_F(Transfer, ObjectsAreVisibleOnlyAfterCommitAndAbortLeavesNothing) {
    // A second session shows what is committed, independently of what the sending session has
    // staged.
    uint32_t other = fx.signOn();
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\A"), "d", vrqtest::randomBytes(50000, 3)), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\B"), "d", "bb"), 0);
    // Both sends have completed, yet nothing may be seen from outside before the commit.
    EXPECT_TRUE(vrqtest::queryArchive(other, "kvzmux", "", "*", nullptr).empty());
    uint16_t reason = 5;
    // An abort the caller asked for is a success: the call answers 0 and sets the reason to 0,
    // replacing the 5 put there before.
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_ABORT, &reason), 0);
    EXPECT_EQ(reason, 0);
    EXPECT_TRUE(vrqtest::queryArchive(other, "kvzmux", "", "*", nullptr).empty());
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/data").empty());
    // An abort must clear the staged files too, not only keep them out of the data directory.
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/tmp").empty());

    ASSERT_EQ(vlqBeginTxn(h), 0);
    // The names of the aborted objects are used again. The count of two after the commit shows
    // that these are the only copies.
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\A"), "d", "aa"), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\B"), "d", "bb"), 0);
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(vrqtest::queryArchive(other, "kvzmux", "", "*", nullptr).size(), 2u);
    vlqTerminate(other);
}

// A query may stay open inside a transaction; the session's own writes must
// still succeed after another session committed in between.
TEST_F(Transfer, WritesOfASessionWhileItsQueryIsOpen) {
    uint32_t other = fx.signOn();
    uint16_t reason = 0;
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\old1"), "d", "one"), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\old2"), "d", "two"), 0);
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);

    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\new"), "d", "three"), 0);
    vlqObjName n = objName("kvz", "*", "*");
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &n;
    q.insDateUpperBound.year = 65535;
    q.expDateUpperBound.year = 65535;
    ASSERT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
    vlqArchiveResp resp{};
    resp.stVersion = 2;
    vlqDataBlk b{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};
    // Fetches one object and leaves the query open, so that the other session commits in the
    // middle of this session's read.
    ASSERT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_MORE_DATA);

    ASSERT_EQ(vlqBeginTxn(other), 0);
    ASSERT_EQ(vrqtest::sendArchive(other, objName("kvz", "", "\\theirs"), "d", "four"), 0);
    ASSERT_EQ(vlqEndTxn(other, VLQ_VOTE_COMMIT, &reason), 0);

    vlqLogInfo event{"while querying", VLQ_LOG_SERVER};
    // The log entry, the registration and the commit below are all writes by the session whose
    // query began before the other session's commit.
    EXPECT_EQ(vlqLogEvent(h, &event), 0);
    EXPECT_EQ(vrqtest::registerFs(h, "kvz2"), 0);
    reason = 1;
    EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(reason, 0);
    // The open query goes on over what it saw when it started.
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_MORE_DATA);
    // The query yields two objects in all, \old1 and \old2. It includes neither \theirs, committed
    // after it began, nor the session's own \new, which was not committed at that point. The fresh
    // query below finds all four.
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_FINISHED);
    EXPECT_EQ(vlqEndQuery(h), 0);
    EXPECT_EQ(vrqtest::queryArchive(other, "kvz", "", "*", nullptr).size(), 4u);
    vlqTerminate(other);
}

// A caller that ends the object and commits after a failed send must not get
// an object with a block missing.
TEST_F(Transfer, ABlockRefusedForItsFieldsRefusesTheTransaction) {
    // bufferLen and numBytes are what the faulty block claims about itself. rc is expected twice:
    // from the refused call, and later as the reason code of the commit.
    struct Case {
        const char* name;
        uint32_t bufferLen, numBytes;
        bool nullBuffer;
        int16_t rc;
    };
    const Case cases[] = {
        {"more bytes than the buffer holds", 4, 5, false, VLQ_RC_INVALID_FIELD},
        {"no buffer", 4, 4, true, VLQ_RC_NULL_ARGUMENT},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(vlqBeginTxn(h), 0);
        vlqSndArchiveData a{1, "d"};
        vlqObjAttr attr{};
        attr.stVersion = 2;
        vlqObjName n = objName("kvzmux", "", "\\short");
        ASSERT_EQ(vlqSendObj(h, stArchiveMountWait, &a, &n, &attr, nullptr), 0);
        char data[8] = "abcdefg";
        vlqDataBlk good{1, 4, 4, data};
        ASSERT_EQ(vlqSendData(h, &good), 0);
        // Points behind the four bytes already sent. In the first case the block claims 5 bytes in
        // a buffer of 4, so the length check must refuse it before any data is used.
        vlqDataBlk bad{1, c.bufferLen, c.numBytes, c.nullBuffer ? nullptr : data + 4};
        EXPECT_EQ(vlqSendData(h, &bad), c.rc) << c.name;
        // numBytes is also an output: 0 tells the caller that nothing of the block was taken.
        EXPECT_EQ(bad.numBytes, 0u) << c.name;
        // Sets the count again because the earlier call may have changed it; the block must be
        // valid, so that only the earlier refusal can explain the next code.
        good.numBytes = 4;
        // Once a block is refused, the object stays refused. Accepting this one would join the
        // data on both sides of the gap.
        EXPECT_EQ(vlqSendData(h, &good), VLQ_RC_SEND_REFUSED) << c.name;
        EXPECT_EQ(vlqEndSendObj(h), VLQ_RC_SEND_REFUSED) << c.name;
        uint16_t reason = 0;
        EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), VLQ_RC_CHECK_REASON_CODE) << c.name;
        // The reason carries the first cause, not the VLQ_RC_SEND_REFUSED that the later calls
        // answered.
        EXPECT_EQ(reason, static_cast<uint16_t>(c.rc)) << c.name;
        int16_t rc = 0;
        EXPECT_TRUE(vrqtest::queryArchive(h, "kvzmux", "*", "*", nullptr, &rc).empty()) << c.name;
        EXPECT_EQ(rc, VLQ_RC_ABORT_NO_MATCH);
        EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/data").empty()) << c.name;
    }
}

TEST_F(Transfer, CallSequenceAndArgumentErrors) {
    vlqObjName n = objName("kvzmux", "", "\\X");
    uint16_t reason = 0;
    // No transaction, send, get or query is open yet, so each of the calls up to vlqEndQuery must
    // be refused for its order.
    EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_EQ(vrqtest::sendArchive(h, n, "d", "x"), VLQ_RC_INVALID_CALL_SEQUENCE);  // no transaction
    char buf[10];
    vlqDataBlk b{1, sizeof buf, 0, buf};
    EXPECT_EQ(vlqSendData(h, &b), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_EQ(vlqGetData(h, &b), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_EQ(vlqEndQuery(h), VLQ_RC_INVALID_CALL_SEQUENCE);

    ASSERT_EQ(vlqBeginTxn(h), 0);
    EXPECT_EQ(vlqBeginTxn(h), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("unregistered", "", "\\X"), "d", "x"),
              VLQ_RC_FS_NOT_REGISTERED);
    // One byte more than the 255 that the round trip stores.
    EXPECT_EQ(vrqtest::sendArchive(h, n, "d", "x", std::string(256, 'i')), VLQ_RC_INVALID_FIELD);
    EXPECT_EQ(vrqtest::sendArchive(h, n, std::string(256, 'd'), "x"), VLQ_RC_INVALID_FIELD);
    EXPECT_EQ(vrqtest::sendArchive(h, n, "d", "x", "", 10, "NOSUCH"), VLQ_RC_MC_NOT_FOUND);
    vlqObjName unterminated = n;
    // Fills the whole array and leaves no terminating zero, so the name must be refused rather
    // than read past its end.
    std::memset(unterminated.ll, 'x', sizeof unterminated.ll);
    EXPECT_EQ(vrqtest::sendArchive(h, unterminated, "d", "x"), VLQ_RC_INVALID_FIELD);
    vlqDelArchive d{1, {0, 999999}};
    EXPECT_EQ(vlqDeleteObj(h, dtArchive, d), VLQ_RC_ABORT_NO_MATCH);
    // The refusals above do not spoil the transaction: the commit still answers 0, unlike after a
    // refused data block.
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);

    // Reading an id outside the get list, and an object that does not exist.
    vlqU64 id{0, 42};
    vlqGetList list{2, 1, &id, nullptr};
    ASSERT_EQ(vlqBeginGetData(h, 1, gtArchive, &list), 0);
    vlqU64 other{0, 43};
    // 43 is not in the list and is refused as a bad argument, while 42 is in the list but has no
    // object. Starting the bracket succeeded all the same, so a missing object shows up only when
    // it is fetched.
    EXPECT_EQ(vlqGetObj(h, &other, nullptr), VLQ_RC_INVALID_FIELD);
    EXPECT_EQ(vlqGetObj(h, &id, nullptr), VLQ_RC_ABORT_NO_MATCH);
    // A transaction cannot begin while a get bracket is open.
    EXPECT_EQ(vlqBeginTxn(h), VLQ_RC_INVALID_CALL_SEQUENCE);
    EXPECT_EQ(vlqEndGetData(h), 0);
}

TEST(TransferLimits, ObjectsPerTransactionAndDeletePermission) {
    // Sets the limit to two objects, so that the third send below is the first one over it.
    StoreFixture fx({"--max-txn-objects", "2"});
    fx.adm({"add-node", "--node", "keeper", "--password-file", fx.passwordFile, "--no-archive-delete"});
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "fs"), 0);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "\\1"), "d", "1"), 0);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "\\2"), "d", "2"), 0);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "\\3"), "d", "3"), VLQ_RC_TXN_OBJECT_LIMIT);
    uint16_t reason;
    // Going over the limit refuses only the object concerned; the two accepted before it are still
    // committed.
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    auto found = vrqtest::queryArchive(h, "fs", "", "*", nullptr);
    ASSERT_EQ(found.size(), 2u);
    vlqTerminate(h);

    uint32_t k = 0;
    // The node was added as "keeper" and signs on as "KEEPER", so the case of a node name does not
    // matter here.
    ASSERT_EQ(fx.signOn("KEEPER", StoreFixture::kPassword, "-se=SRV1", k), 0);
    vlqSessInfo info{};
    info.stVersion = 2;
    ASSERT_EQ(vlqQuerySessInfo(k, &info), 0);
    EXPECT_EQ(info.archDel, VLQ_ARCHDEL_NO);
    // Another node sees none of NODE1's objects and cannot delete them.
    EXPECT_TRUE(vrqtest::queryArchive(k, "*", "*", "*", nullptr).empty());
    ASSERT_EQ(vlqBeginTxn(k), 0);
    vlqDelArchive d{1, {static_cast<uint32_t>(found[0].id >> 32), static_cast<uint32_t>(found[0].id)}};
    // The refusal names the missing permission rather than answering VLQ_RC_ABORT_NO_MATCH,
    // although the object belongs to another node.
    EXPECT_EQ(vlqDeleteObj(k, dtArchive, d), VLQ_RC_DELETE_NOT_ALLOWED);
    vlqEndTxn(k, VLQ_VOTE_ABORT, &reason);
    vlqTerminate(k);
}

TEST_F(Transfer, OneGetBracketOverSeveralObjectsWithDataOnTheFirstCall) {
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\one"), "d", "first object"), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvzmux", "", "\\two"), "d", std::string(10000, 'z')), 0);
    uint16_t reason;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    auto found = vrqtest::queryArchive(h, "kvzmux", "", "*", nullptr);
    ASSERT_EQ(found.size(), 2u);
    std::vector<vlqU64> ids;
    // Keeps the order of the query's result, so that ids[i] and found[i] mean the same object in
    // the loop below.
    for (const auto& f : found)
        ids.push_back({static_cast<uint32_t>(f.id >> 32), static_cast<uint32_t>(f.id)});
    vlqGetList list{2, 2, ids.data(), nullptr};
    ASSERT_EQ(vlqBeginGetData(h, 1, gtArchive, &list), 0);
    // Smaller than both objects, so each needs several pieces. "first object" has 12 bytes and
    // comes as 8 and 4; the other has 10000, which is 1250 full pieces with no short one to mark
    // the end.
    char buf[8];
    for (size_t i = 0; i < ids.size(); ++i) {
        vlqDataBlk b{1, sizeof buf, 0, buf};
        int16_t rc = vlqGetObj(h, &ids[i], &b);  // the first piece comes with the start
        std::string got(buf, b.numBytes);
        while (rc == VLQ_RC_MORE_DATA) {
            rc = vlqGetData(h, &b);
            // Appends the piece whatever the code was, because the call that answers
            // VLQ_RC_FINISHED can still carry the last bytes.
            got.append(buf, b.numBytes);
        }
        EXPECT_EQ(rc, VLQ_RC_FINISHED);
        EXPECT_EQ(got, found[i].ll == "\\one" ? std::string("first object") : std::string(10000, 'z'));
        // After the end only empty pieces follow.
        EXPECT_EQ(vlqGetData(h, &b), VLQ_RC_FINISHED);
        EXPECT_EQ(b.numBytes, 0u);
        // Each object is closed before the next one is started, while the bracket around them
        // stays open until all are read.
        EXPECT_EQ(vlqEndGetObj(h), 0);
    }
    EXPECT_EQ(vlqEndGetData(h), 0);
}

TEST_F(Transfer, SessionsOfSeveralThreadsSendAtOnce) {
    constexpr int kThreads = 3, kEach = 5;
    std::vector<std::thread> threads;
    // One counter for each thread. Each thread writes only its own element and the vector is read
    // after the joins, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint32_t s = 0;
            // Every thread signs on for itself; no session handle is shared between threads.
            if (fx.signOn(StoreFixture::kNode, StoreFixture::kPassword, "-se=SRV1", s)) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                uint16_t reason;
                // Thread and loop number make each name unique, for example \t2\4, so the final
                // count of 3 * 5 = 15 shows any lost object.
                std::string ll = "\\t" + std::to_string(t) + "\\" + std::to_string(i);
                // Stops at the first call that fails, so a round adds at most one to the counter.
                if (vlqBeginTxn(s) ||
                    vrqtest::sendArchive(s, objName("kvzmux", "", ll), "d", std::string(5000, 'x')) ||
                    vlqEndTxn(s, VLQ_VOTE_COMMIT, &reason))
                    ++failures[t];
            }
            vlqTerminate(s);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(vrqtest::queryArchive(h, "kvzmux", "", "*", nullptr).size(), size_t(kThreads * kEach));
}

TEST_F(Transfer, BackupObjectsKeepOneActiveVersion) {
    // Sends the same name twice in separate transactions. The second commit makes "v2" the active
    // version and "v1" an inactive one.
    for (const char* content : {"v1", "v2"}) {
        ASSERT_EQ(vlqBeginTxn(h), 0);
        vlqObjName n = objName("kvz", "\\dir", "\\file");
        vlqObjAttr attr{};
        attr.stVersion = 2;
        // A backup send passes no archive data, hence the null argument where the archive sends
        // give a description.
        ASSERT_EQ(vlqSendObj(h, stBackupMountWait, nullptr, &n, &attr, nullptr), 0);
        std::string data = content;
        vlqDataBlk b{1, 2, 2, data.data()};
        ASSERT_EQ(vlqSendData(h, &b), 0);
        ASSERT_EQ(vlqEndSendObj(h), 0);
        uint16_t reason;
        ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    }
    vlqObjName n = objName("kvz", "*", "*");
    n.objType = VLQ_OBJ_ANY;
    // state is used only with qtBackup; the qtBackupActive query has no such field, so its row
    // holds 0.
    struct Case {
        uint32_t type;
        uint8_t state;
        int count;
    };
    for (const Case& c : {Case{qtBackup, VLQ_STATE_ANY, 2}, Case{qtBackup, VLQ_STATE_ACTIVE, 1},
                          Case{qtBackup, VLQ_STATE_INACTIVE, 1}, Case{qtBackupActive, 0, 1}}) {
        vlqQryBackupData qb{2, &n, "", c.state, {}};
        vlqQryABackupData qa{1, &n};
        // The two query types need different structures. The cast gives both branches of the
        // conditional the common type const void*, without which it would not compile.
        ASSERT_EQ(vlqBeginQuery(h, c.type, c.type == qtBackup ? static_cast<const void*>(&qb) : &qa), 0);
        vlqBackupResp r{};
        vlqDataBlk b{1, sizeof r, 0, reinterpret_cast<char*>(&r)};
        int count = 0;
        while (vlqGetNextQObj(h, &b) == VLQ_RC_MORE_DATA) ++count;
        vlqEndQuery(h);
        EXPECT_EQ(count, c.count) << c.type << "/" << int(c.state);
    }
    // Archive queries do not see backup objects.
    EXPECT_TRUE(vrqtest::queryArchive(h, "kvz", "*", "*", nullptr).empty());
}

}  // namespace
