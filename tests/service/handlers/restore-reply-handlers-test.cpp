// The inquire and restore dialogue after the first InquireMessage: Inquired, Inquire_OK,
// Inquire_Err, Restore_OK and Restore_Err on a job set up as its opening leaves it.
#include "service/handlers/restore-reply-handlers.h"

#include <string>
#include <vector>

#include "framework/text/format.h"
#include "service/handlers/opening-requests.h"
#include "service/handlers/reply-support.h"
#include "tests/service/handlers/reply-dialogue-fixture.h"

using kvztest::LibraryPeer;
using replytest::P;

namespace {

// A backup id of a stored object: backup `backup` (10 characters after the prefix), stored
// object `sequence`, copy `copy` (0: none).
std::u16string storedId(const std::string& backup, int sequence, int copy = 0) {
    const std::string tail = copy == 0 ? kvz::format("#00%04d 00001", sequence)
                                       : kvz::format("#00%04d %d.COPY 00001", sequence, copy);
    return kvz::widen("SAP___" + backup + "_SRV1@DEFAULT" + tail);
}

class RestoreDialogueTest : public replytest::JobTest {
  protected:
    // A restore (or inquiry) job of these entries ("<backup id> <name> [<target>]").
    void restoreJob(const std::string& head, const std::vector<std::string>& entries,
                    const std::vector<replytest::ServerSpec>& servers = {{"SRV1"}},
                    const std::u16string& function = u"restore") {
        std::vector<std::pair<std::string, std::string>> passwords;
        for (const auto& s : servers) passwords.push_back({s.name, kvztest::TempStore::kPassword});
        configFile(0, passwords);
        replytest::Caller caller;
        caller.function = function;
        caller.caller = u"BRRESTORE";
        open(caller, profile(head, servers));
        const std::u16string list = inputList(entries);
        if (function == u"restore")
            ASSERT_EQ(para_->readrestoretargetfile(list), static_cast<int32_t>(entries.size()));
        else
            ASSERT_EQ(para_->readrestorefile(list), static_cast<int32_t>(entries.size()));
    }

    // The first inquiry, as the opening sends it.
    InquireMessage firstInquiry() {
        kestel::dorestore(*para_, para_->portal.fd());
        return peer_->expect<InquireMessage>();
    }

    void inquired(const std::string& name, const std::u16string& bid, double size,
                  const std::u16string& server = u"SRV1") {
        InquiredMessage m;
        m.setServer(server);
        m.setBackupId(bid);
        m.setFilename(kvz::widen(name));
        m.setSize(size);
        reply(m);
    }

    // `mark`: what the reply says of the file (framework/msg/file-outcome.h); true: given up.
    void restoreErr(int32_t index, const std::u16string& file = u"", int32_t mark = 0) {
        Restore_Err_Message m;
        m.setIdx(index);
        m.setInt2(mark);
        m.setFilename(file);
        reply(m);
    }

    // A restore of `count` objects stored together, in one request of index 0.
    std::vector<std::u16string> oneRequestOf(int count, const std::string& head = "MAX_SESSIONS 1\n") {
        std::vector<std::string> entries;
        std::vector<std::u16string> names;
        for (int i = 0; i < count; ++i) {
            entries.push_back("#NULL /data/f" + std::to_string(i));
            names.push_back(kvz::widen("/data/f" + std::to_string(i)));
        }
        restoreJob(head, entries);
        firstInquiry();
        for (int i = 0; i < count; ++i)
            inquired("/data/f" + std::to_string(i), storedId("B412020000", 7), 10);
        replyIdx<Inquire_OK_Message>(-1);
        EXPECT_EQ(peer_->expect<RestoreMessage>().getPartCount(), count);
        return names;
    }
    // The retry lines and the one RestoreMessage again that one counted failure sends.
    void expectOneRetry(int count, int tries) {
        const std::vector<LibraryPeer::Frame> got = peer_->all(100);
        ASSERT_EQ(got.size(), static_cast<size_t>(count) + 1)
            << ::testing::PrintToString(kvztest::describeFrames(got));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(kvztest::describeFrame(got[static_cast<size_t>(i)]),
                      "log 154 " + P + "1208W: The object '/data/f" + std::to_string(i) +
                          "' will be retried [" + std::to_string(tries) + "].\\n");
        const RestoreMessage again = LibraryPeer::decode<RestoreMessage>(got.back());
        EXPECT_EQ(again.getIdx(), 0);
        EXPECT_EQ(again.getPartCount(), count);
        EXPECT_EQ(para_->getsessions(), 1);
    }
};

TEST_F(RestoreDialogueTest, AnInquiryAsksEveryServerInTurnThenStops) {
    restoreJob("MAX_SESSIONS 3\n", {"#NULL /data/a", "SAP___B412010000 /data/b"},
               {{"SRV1", 1}, {"SRV2", 1}, {"SRV3", 1}}, u"inquire");
    EXPECT_EQ(firstInquiry().getServer(), u"SRV1");
    for (const char* next : {"SRV2", "SRV3"}) {
        SCOPED_TRACE(next);
        replyIdx<Inquire_OK_Message>(-1);
        const InquireMessage m = peer_->expect<InquireMessage>();
        EXPECT_EQ(m.getServer(), kvz::widen(next));
        EXPECT_EQ(m.getNode(), u"NODE1");
        EXPECT_EQ(m.getPassword(), kvztest::TempStore::kPassword16);
        EXPECT_EQ(m.getIdx(), -1);
        EXPECT_TRUE(m.getDescription().empty());
        EXPECT_TRUE(m.getMgmtClass().empty());
        ASSERT_EQ(m.getPartCount(), 2);
        EXPECT_EQ(m.getParts()[0].getDescription(), u"SAP___");  // any backup: the prefix
        EXPECT_EQ(m.getParts()[1].getIndex(), 1);
        EXPECT_EQ(m.getParts()[1].getFilename(), u"/data/b");
        EXPECT_EQ(m.getParts()[1].getDescription(), u"SAP___B412010000");
    }
    EXPECT_EQ(para_->stream_index, 0);
    replyIdx<Inquire_OK_Message>(-1);
    EXPECT_EQ(frames(), std::vector<std::string>{"stop 0"});
    // The inquiries' dumps show no password.
    EXPECT_EQ(trace().find(kvztest::TempStore::kPassword), std::string::npos);
    EXPECT_NE(trace().find("==============================InquireMessage"), std::string::npos);
}

TEST_F(RestoreDialogueTest, TheNewerBackupAndTheLowestCopyAreRestored) {
    restoreJob("MAX_SESSIONS 1\n", {"#NULL /data/a /target"});
    firstInquiry();
    inquired("/data/a", storedId("B412010000", 3, 1), 10);
    inquired("/data/a", storedId("B412020000", 4, 2), 20);
    inquired("/data/a", storedId("B412020000", 4, 1), 20);
    inquired("/data/a", storedId("B412020000", 4, 1), 20);  // the same again: dropped
    EXPECT_EQ(para_->inquire_list.size(), 2u);
    EXPECT_TRUE(frames().empty());

    replyIdx<Inquire_OK_Message>(-1);  // the only server: the restore starts
    const RestoreMessage m = peer_->expect<RestoreMessage>();
    ASSERT_EQ(m.getPartCount(), 1);
    EXPECT_EQ(m.getParts()[0].getDescription(), storedId("B412020000", 4, 1));
    EXPECT_EQ(m.getParts()[0].getTargetName(), u"/target");
    EXPECT_EQ(m.getIdx(), 0);
    EXPECT_EQ(m.getSize(), 20);
    EXPECT_EQ(m.getServer(), u"SRV1");
    EXPECT_EQ(para_->stream_index, 1);
    EXPECT_EQ(norvista().rfind("stat\n", 0), 0u);

    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 0"}));
}

TEST_F(RestoreDialogueTest, TenObjectsOfOneStoredObjectGoOutAsEightAndTwo) {
    std::vector<std::string> entries;
    for (int i = 0; i < 10; ++i) entries.push_back("#NULL /data/f" + std::to_string(i));
    restoreJob("MAX_SESSIONS 2\n", entries);
    firstInquiry();
    for (int i = 0; i < 10; ++i) inquired("/data/f" + std::to_string(i), storedId("B412020000", 7), 100 + i);
    replyIdx<Inquire_OK_Message>(-1);

    const RestoreMessage first = peer_->expect<RestoreMessage>();
    const RestoreMessage second = peer_->expect<RestoreMessage>();
    EXPECT_EQ(first.getPartCount(), 8);
    EXPECT_EQ(second.getPartCount(), 2);
    EXPECT_EQ(first.getIdx(), 0);
    EXPECT_EQ(second.getIdx(), 1);
    EXPECT_EQ(first.getSize(), 1045);
    EXPECT_EQ(second.getSize(), 1045);
    for (const ZOLT_FilePart& part : second.getParts())
        EXPECT_EQ(part.getDescription(), storedId("B412020000", 7));
    EXPECT_EQ(second.getParts()[1].getIndex(), 1);
    EXPECT_EQ(para_->getsessions(), 2);

    replyIdx<Restore_OK_Message>(1);  // session 2 ends, session 1 still works
    EXPECT_EQ(frames(), std::vector<std::string>{"restore-end "});
    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 0"}));
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 10);
    const std::string records = norvista();
    EXPECT_NE(records.find("agentinfo\n1.0\n2\nstop\n\n"), std::string::npos);
    EXPECT_TRUE(records.ends_with("agentinfo\n1.0\n1\nstop\n\n")) << records;
}

TEST_F(RestoreDialogueTest, AFailingObjectIsRetriedUnderItsIndexThenFails) {
    restoreJob("MAX_SESSIONS 1\n", {"#NULL /data/a", "#NULL /data/b"});
    firstInquiry();
    inquired("/data/a", storedId("B412020000", 1), 10);
    inquired("/data/b", storedId("B412020000", 2), 10);
    replyIdx<Inquire_OK_Message>(-1);
    ASSERT_EQ(peer_->expect<RestoreMessage>().getIdx(), 0);
    for (int retry = 2; retry <= 4; ++retry) {
        SCOPED_TRACE(retry);
        restoreErr(0);
        const std::vector<LibraryPeer::Frame> got = peer_->all(100);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(kvztest::describeFrame(got[0]), "log 154 " + P +
                                                      "1208W: The object '/data/a' will be retried [" +
                                                      std::to_string(retry) + "].\\n");
        const RestoreMessage again = LibraryPeer::decode<RestoreMessage>(got[1]);
        EXPECT_EQ(again.getIdx(), 0);
        ASSERT_EQ(again.getPartCount(), 1);
        EXPECT_EQ(again.getParts()[0].getFilename(), u"/data/a");
        EXPECT_EQ(para_->stream_index, 1);
    }
    // The fourth failure gives a up; b goes out under the failed request's index.
    restoreErr(0);
    std::vector<LibraryPeer::Frame> got = peer_->all(100);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(kvztest::describeFrame(got[0]), "log 146 " + P + "1200E: Cannot read/write file: /data/a.\\n");
    EXPECT_EQ(kvztest::describeFrame(got[1]), "log 150 /data/a");
    const RestoreMessage b = LibraryPeer::decode<RestoreMessage>(got[2]);
    EXPECT_EQ(b.getParts()[0].getFilename(), u"/data/b");
    EXPECT_EQ(b.getIdx(), 0);

    replyIdx<Restore_OK_Message>(0);
    // /data/a was named when it was given up, and is not named again at the end.
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 2"}));
}

// The library answers a failed request once per object, all under the request's index: the
// replies of one failure count once, whatever their order, and the job still ends.
TEST_F(RestoreDialogueTest, TheFailureRepliesOfOneRequestCountOnce) {
    const struct {
        const char* name;
        std::vector<int> order;  // objects named by the replies of the first failure
    } cases[] = {{"in order", {0, 1, 2, 3, 4}}, {"last first", {4, 0, 3, 1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::vector<std::u16string> names = oneRequestOf(5);
        restoreErr(0, names[static_cast<size_t>(c.order[0])]);
        expectOneRetry(5, 2);
        for (size_t i = 1; i < c.order.size(); ++i) restoreErr(0, names[static_cast<size_t>(c.order[i])]);
        EXPECT_TRUE(frames().empty());
        EXPECT_EQ(para_->getsessions(), 1);
        EXPECT_EQ(para_->rc, 1);  // the retry warnings
        EXPECT_NE(trace().find("Restore_Err for request 0, object '/data/f1': the failure of its request is "
                               "counted already"),
                  std::string::npos);

        // The retry fails too: a reply naming an object again is its own failure, counted once.
        for (const std::u16string& n : names) restoreErr(0, n);
        expectOneRetry(5, 3);
        replyIdx<Restore_OK_Message>(0);
        EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 1"}));
        EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 5);
    }
}

// Replies that name no object, or one object only, are each a failure of their own; with the
// retries used up every object is given up once and the job ends.
TEST_F(RestoreDialogueTest, FailureRepliesWithoutEveryNameEachCountAndTheRetriesEnd) {
    const std::vector<std::u16string> names = oneRequestOf(3, "MAX_SESSIONS 1\nFILE_RETRIES 2\n");
    restoreErr(0);  // no name: the only reply of its failure
    expectOneRetry(3, 2);
    restoreErr(0, names[1]);  // one name only (a request the library could not start)
    expectOneRetry(3, 3);
    // The third failure answers once per object and uses up the retries: the objects are given
    // up and named once each; nothing is left, so the job ends.
    for (const std::u16string& n : names) restoreErr(0, n);
    EXPECT_EQ(frames(),
              (std::vector<std::string>{
                  "log 146 " + P + "1200E: Cannot read/write file: /data/f0.\\n", "log 150 /data/f0",
                  "log 146 " + P + "1200E: Cannot read/write file: /data/f1.\\n", "log 150 /data/f1",
                  "log 146 " + P + "1200E: Cannot read/write file: /data/f2.\\n", "log 150 /data/f2",
                  "summary", "stop 2"}));
    EXPECT_EQ(para_->getsessions(), 0);
}

// A reply that names a refused target gives that object up at once, without a retry line; the
// request's other objects are retried as one failure, and the job ends.
TEST_F(RestoreDialogueTest, ARefusedTargetIsGivenUpAtOnceAndTheRestOfItsRequestIsRetried) {
    const std::vector<std::u16string> names = oneRequestOf(3);
    restoreErr(0, names[1], true);
    EXPECT_EQ(frames(), (std::vector<std::string>{"log 150 /data/f1"}));
    restoreErr(0, names[0]);
    const std::vector<LibraryPeer::Frame> got = peer_->all(100);
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(kvztest::describeFrames(got));
    EXPECT_EQ(kvztest::describeFrame(got[0]),
              "log 154 " + P + "1208W: The object '/data/f0' will be retried [2].\\n");
    EXPECT_EQ(kvztest::describeFrame(got[1]),
              "log 154 " + P + "1208W: The object '/data/f2' will be retried [2].\\n");
    const RestoreMessage again = LibraryPeer::decode<RestoreMessage>(got[2]);
    EXPECT_EQ(again.getIdx(), 0);
    ASSERT_EQ(again.getPartCount(), 2);
    restoreErr(0, names[2]);  // the failure's last reply
    EXPECT_TRUE(frames().empty());
    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 2"}));
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 2);
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_LOST), 1);

    // A request of one object whose target is refused: given up, and nothing is left.
    fresh();
    const std::vector<std::u16string> one = oneRequestOf(1);
    restoreErr(0, one[0], true);
    EXPECT_EQ(frames(), (std::vector<std::string>{"log 150 /data/f0", "summary", "stop 2"}));
    EXPECT_EQ(para_->getsessions(), 0);
}

// A failure after one object of the request was restored: that one keeps its outcome and is not
// sent again; only the object at fault counts a try, its unfinished partner goes again uncounted.
TEST_F(RestoreDialogueTest, AFinishedObjectIsNotRetriedAndOnlyTheObjectAtFaultCountsATry) {
    using namespace kvz::outcome;
    const std::vector<std::u16string> names = oneRequestOf(3);
    restoreErr(0, names[0], kObjectFinished);
    EXPECT_TRUE(frames().empty());
    restoreErr(0, names[2], kObjectAtFault);
    const std::vector<LibraryPeer::Frame> got = peer_->all(100);
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(kvztest::describeFrames(got));
    EXPECT_EQ(kvztest::describeFrame(got[0]),
              "log 154 " + P + "1208W: The object '/data/f1' will be retried [2].\\n");
    EXPECT_EQ(kvztest::describeFrame(got[1]),
              "log 154 " + P + "1208W: The object '/data/f2' will be retried [2].\\n");
    const RestoreMessage again = LibraryPeer::decode<RestoreMessage>(got[2]);
    EXPECT_EQ(again.getIdx(), 0);
    ASSERT_EQ(again.getPartCount(), 2);
    EXPECT_EQ(again.getParts()[0].getFilename(), names[1]);
    EXPECT_EQ(again.getParts()[1].getFilename(), names[2]);
    restoreErr(0, names[1], kObjectUncounted);  // passed over: the failure is counted
    EXPECT_TRUE(frames().empty());
    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 3);
    EXPECT_EQ(para_->errors, 0);
    // Only the file at fault counted its try.
    for (const auto& r : para_->restore_list) EXPECT_EQ(r->retry, r->getfilename() == names[2] ? 2 : 1);
}

// Each object of a request finished or given up: nothing of it is tried again, and the session
// goes on with the next stored object (under the failed request's index).
TEST_F(RestoreDialogueTest, ARequestLeftWithNothingToTryHandsTheSessionTheNextOne) {
    using namespace kvz::outcome;
    restoreJob("MAX_SESSIONS 1\n", {"#NULL /data/f0", "#NULL /data/f1", "#NULL /data/f2"});
    firstInquiry();
    inquired("/data/f0", storedId("B412020000", 7), 10);
    inquired("/data/f1", storedId("B412020000", 7), 10);
    inquired("/data/f2", storedId("B412020000", 8), 10);
    replyIdx<Inquire_OK_Message>(-1);
    EXPECT_EQ(peer_->expect<RestoreMessage>().getPartCount(), 2);
    restoreErr(0, u"/data/f0", kObjectFinished);
    restoreErr(0, u"/data/f1", kObjectGivenUp);
    const std::vector<LibraryPeer::Frame> got = peer_->all(100);
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(kvztest::describeFrames(got));
    EXPECT_EQ(kvztest::describeFrame(got[0]), "log 150 /data/f1");
    const RestoreMessage next = LibraryPeer::decode<RestoreMessage>(got[1]);
    EXPECT_EQ(next.getIdx(), 0);
    ASSERT_EQ(next.getPartCount(), 1);
    EXPECT_EQ(next.getParts()[0].getFilename(), u"/data/f2");
    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 2"}));
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 2);
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_LOST), 1);
}

TEST_F(RestoreDialogueTest, AFailedCopyHandsTheFileToItsOtherCopy) {
    restoreJob("MAX_SESSIONS 1\nFILE_RETRIES 0\n", {"#NULL /data/a"});
    firstInquiry();
    inquired("/data/a", storedId("B412020000", 5, 1), 10);
    inquired("/data/a", storedId("B412020000", 5, 2), 10);
    replyIdx<Inquire_OK_Message>(-1);
    EXPECT_EQ(peer_->expect<RestoreMessage>().getParts()[0].getDescription(), storedId("B412020000", 5, 1));

    restoreErr(0);  // copy 1 is given up: copy 2 goes out, no error
    const std::vector<LibraryPeer::Frame> got = peer_->all(100);
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(kvztest::describeFrames(got));
    const RestoreMessage other = LibraryPeer::decode<RestoreMessage>(got[0]);
    EXPECT_EQ(other.getParts()[0].getDescription(), storedId("B412020000", 5, 2));
    EXPECT_EQ(other.getIdx(), 0);

    replyIdx<Restore_OK_Message>(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"restore-end ", "summary", "stop 0"}));
}

TEST_F(RestoreDialogueTest, NothingFoundStopsTheJobAfterTheStatRecord) {
    for (bool error : {false, true}) {
        SCOPED_TRACE(error);
        if (error) fresh();
        restoreJob("MAX_SESSIONS 2\n", {"#NULL /data/a"});
        firstInquiry();
        if (error) {
            Inquire_Err_Message m;
            reply(m);
        } else {
            replyIdx<Inquire_OK_Message>(-1);
        }
        EXPECT_EQ(frames(), (std::vector<std::string>{"summary", "stop 0"}));
        EXPECT_EQ(norvista().find("stat\n") != std::string::npos, !error);
    }
}

TEST_F(RestoreDialogueTest, ARestoreErrThatNoObjectInWorkCarriesChangesNothing) {
    restoreJob("MAX_SESSIONS 1\n", {"#NULL /data/a"});
    firstInquiry();
    inquired("/data/a", storedId("B412020000", 1), 10);
    replyIdx<Inquire_OK_Message>(-1);
    peer_->expect<RestoreMessage>();
    restoreErr(7);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(para_->getsessions(), 1);
    EXPECT_EQ(para_->rc, 0);
    EXPECT_NE(trace().find("Restore_Err for request 7, which no object in work carries: ignored"),
              std::string::npos);
}

}  // namespace
