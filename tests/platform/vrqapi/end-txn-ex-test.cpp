// vlqEndTxnEx: a commit answers the ids the store gave the objects it stored, in the order they
// were sent; an abort, a refused end and a transaction that only deletes answer none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::objName;

uint64_t id64(const vlqU64& v) {
    return (uint64_t{v.hi} << 32) | v.lo;
}

struct Ended {
    int16_t rc;
    vlqEndTxnExOut out;
    std::vector<uint64_t> ids;
};

Ended endTxn(uint32_t h, uint8_t vote, uint32_t room) {
    std::vector<vlqU64> ids(room);
    vlqEndTxnExIn in{};
    in.stVersion = 1;
    in.vote = vote;
    in.maxObjId = room;
    in.objIdP = room ? ids.data() : nullptr;
    Ended e{};
    e.out.stVersion = 1;
    e.rc = vlqEndTxnEx(h, &in, &e.out);
    for (uint32_t i = 0; i < e.out.numObjId && i < room; ++i) e.ids.push_back(id64(ids[i]));
    return e;
}

TEST(EndTxnEx, ACommitAnswersTheIdsOfWhatItStoredInTheOrderSent) {
    vrqtest::StoreFixture fx;
    const uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "kvz"), 0);
    const std::vector<std::string> names = {"\\C", "\\A", "\\B"};
    ASSERT_EQ(vlqBeginTxn(h), 0);
    for (const std::string& ll : names)
        ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", ll), "d", "x"), 0);
    const Ended committed = endTxn(h, VLQ_VOTE_COMMIT, 3);
    ASSERT_EQ(committed.rc, 0);
    EXPECT_EQ(committed.out.reason, 0);
    ASSERT_EQ(committed.out.numObjId, 3u);
    const std::vector<vrqtest::Found> found = vrqtest::queryArchive(h, "kvz", "", "*", "d");
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < names.size(); ++i)
        for (const vrqtest::Found& f : found)
            if (f.ll == names[i]) {
                EXPECT_EQ(f.id, committed.ids[i]) << names[i];
            }

    // Less room than objects: the number still, the first ids only.
    ASSERT_EQ(vlqBeginTxn(h), 0);
    for (const std::string& ll : names)
        ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", ll), "e", "x"), 0);
    const Ended short_ = endTxn(h, VLQ_VOTE_COMMIT, 1);
    ASSERT_EQ(short_.rc, 0);
    EXPECT_EQ(short_.out.numObjId, 3u);
    ASSERT_EQ(short_.ids.size(), 1u);
    EXPECT_GT(short_.ids[0], committed.ids[2]);

    // An abort and a transaction that only deletes store nothing.
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("kvz", "", "\\D"), "f", "x"), 0);
    const Ended aborted = endTxn(h, VLQ_VOTE_ABORT, 1);
    EXPECT_EQ(aborted.rc, 0);
    EXPECT_EQ(aborted.out.numObjId, 0u);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    vlqDelArchive del{};
    del.stVersion = 1;
    del.objId = vlqU64{uint32_t(committed.ids[0] >> 32), uint32_t(committed.ids[0])};
    ASSERT_EQ(vlqDeleteObj(h, dtArchive, del), 0);
    const Ended deleted = endTxn(h, VLQ_VOTE_COMMIT, 0);
    EXPECT_EQ(deleted.rc, 0);
    EXPECT_EQ(deleted.out.numObjId, 0u);

    // No records, or room without a buffer: refused.
    EXPECT_EQ(vlqEndTxnEx(h, nullptr, nullptr), VLQ_RC_NULL_ARGUMENT);
    vlqEndTxnExIn in{};
    in.stVersion = 1;
    in.vote = VLQ_VOTE_COMMIT;
    in.maxObjId = 1;
    vlqEndTxnExOut out{};
    EXPECT_EQ(vlqEndTxnEx(h, &in, &out), VLQ_RC_NULL_ARGUMENT);
    vlqTerminate(h);
}

}  // namespace
