// Job messages, retries and the end of a job, seen by a scripted library peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"

using kestel::Fileinfo;
using kestel::Para;
using kestel::ParaMessage;

namespace {

// Taken from the catalog's own function, so the expected texts follow whatever prefix the messages
// carry.
const std::string P = okr_message_prefix();

// Connects a Para to a scripted peer over a loopback pair, so the tests can read what the library
// would receive. The job runs on an installed fake clock. Requests are not really sent: the tests
// set a record's state and request_index by hand and then call the method that handles the reply.
class JobMessagesTest : public ::testing::Test {
  protected:
    JobMessagesTest() {
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        peer_ = std::make_unique<kvztest::LibraryPeer>(std::move(peer));
        para_ = std::make_unique<Para>(std::move(serviceEnd));
        // Without this the messages do not reach the peer: they are dropped while the library is
        // not connected.
        para_->connected = 1;
        para_->parameter.db = kestel::DB_BACKINT;
        para_->parameter.bi_caller = kestel::CALLER_BRBACKUP;
        para_->parameter.bi_function = kestel::FUNCTION_BACKUP;
        const std::time_t now = std::chrono::system_clock::to_time_t(clock_.wallNow());
        para_->start_time = now;
    }

    // Appends a record whose server, class and session follow from its position: the first gets
    // SRV0, MC0 and session 1, the second SRV1, MC1 and session 2. That shows which record an out
    // value came from. The returned reference stays valid as the list grows, because the record
    // itself lives on the heap.
    Fileinfo& add(std::vector<std::unique_ptr<Fileinfo>>& list, const std::u16string& name, int32_t state,
                  int32_t index, int32_t copy = 0) {
        auto f = std::make_unique<Fileinfo>();
        f->setfilename(name);
        f->state = state;
        f->request_index = index;
        f->copy = copy;
        f->number = static_cast<int32_t>(list.size()) + 1;
        f->setServer(u"SRV" + std::u16string(1, static_cast<char16_t>(u'0' + list.size())));
        f->setMgmtclass(u"MC" + std::u16string(1, static_cast<char16_t>(u'0' + list.size())));
        f->session = static_cast<int32_t>(list.size()) + 1;
        list.push_back(std::move(f));
        return *list.back();
    }

    // Every frame the library has received so far.
    std::vector<std::string> frames() { return kvztest::describeFrames(peer_->all(200)); }

    // A failed backup request of one object: it is handed out again first.
    int32_t failBackup(Fileinfo& f, int32_t index) {
        // retryFile handles just the records in work under the given index, and a failure puts the
        // record back to waiting, so both fields are set anew for each round.
        f.state = kestel::STATE_IN_BACKUP;
        f.request_index = index;
        std::u16string server, mgmtclass;
        int32_t session = 0;
        return para_->retryFile(index, kestel::STATE_WAITING_BACKUP, server, mgmtclass, session);
    }

    kvz::FastClock clock_;
    // Must stand behind clock_, which it refers to: members are destroyed in reverse order, so the
    // clock outlives its installation.
    kvz::ScopedClock installed_{clock_};
    std::unique_ptr<kvztest::LibraryPeer> peer_;
    std::unique_ptr<Para> para_;
};

// The number is the attempt about to start, so the first failure reports [2].
std::string retried(const std::string& name, int attempt) {
    return "log 154 " + P + "1208W: The object '" + name + "' will be retried [" + std::to_string(attempt) +
           "].\\n";
}

// A lost object brings two frames, the error text under 146 and the bare name under 150.
std::vector<std::string> lost(const std::string& name) {
    return {"log 146 " + P + "1200E: Cannot read/write file: " + name + ".\\n", "log 150 " + name};
}

}  // namespace

// The retry counter starts at 1 and grows with each failure put back: 2, 3, 4. At the fourth
// failure it stands past the three retries allowed, so the object is lost and errors becomes 1.
// retryFile returns 1 in both cases, since it counts the records it handled.
TEST_F(JobMessagesTest, FourFailuresAreRetriedThreeTimesThenLost) {
    Fileinfo& a = add(para_->backup_list, u"/db/a", kestel::STATE_IN_BACKUP, 0);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(failBackup(a, attempt), 1);
        EXPECT_EQ(a.state, kestel::STATE_WAITING_BACKUP);
        EXPECT_EQ(para_->rc, 1);
    }
    EXPECT_EQ(failBackup(a, 4), 1);
    EXPECT_EQ(a.state, kestel::STATE_LOST);
    EXPECT_EQ(para_->errors, 1);
    std::vector<std::string> expected = {retried("/db/a", 2), retried("/db/a", 3), retried("/db/a", 4)};
    for (const auto& l : lost("/db/a")) expected.push_back(l);
    EXPECT_EQ(frames(), expected);  // one loss with EXITONERROR 0: the job goes on
    EXPECT_FALSE(para_->stop_sent);
}

TEST_F(JobMessagesTest, LossesStopTheJobAtTheirLimit) {
    struct Case {
        const char* name;
        int32_t exitonerror;
        int32_t caller;
        int stopsAt;  // the loss (1-based) that stops the job
    };
    // The stop comes with loss exitonerror + 2: the second for 0, the fourth for 2. For BRARCHIVE
    // the first loss is enough.
    const std::vector<Case> cases = {
        {"EXITONERROR 0 stops at the second loss", 0, kestel::CALLER_BRBACKUP, 2},
        {"EXITONERROR 2 stops at the fourth", 2, kestel::CALLER_BRBACKUP, 4},
        {"BRARCHIVE stops at the first", 0, kestel::CALLER_BRARCHIVE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        Para para(std::move(serviceEnd));
        para.connected = 1;
        para.parameter.bi_function = kestel::FUNCTION_BACKUP;
        para.parameter.bi_caller = c.caller;
        para.parameter.exitonerror = c.exitonerror;
        // No retries, so each failure is a loss at once.
        para.parameter.file_retries = 0;
        for (int i = 0; i < 6; ++i) add(para.backup_list, u"/f" + std::u16string(1, u'0' + i), 5, -1);
        int loss = 0;
        for (auto& f : para.backup_list) {
            f->state = kestel::STATE_IN_BACKUP;
            f->request_index = 100 + loss;
            std::u16string server, mgmtclass;
            int32_t session = 0;
            const int32_t count = para.retryFile(100 + loss, 5, server, mgmtclass, session);
            ++loss;
            EXPECT_EQ(server, f->getServer());  // out values even on a stop
            if (para.stop_sent) {
                // The return value drops to 0 when the loss stopped the job, although a record was
                // handled.
                EXPECT_EQ(count, 0);
                break;
            }
            EXPECT_EQ(count, 1);
        }
        EXPECT_EQ(loss, c.stopsAt);
        const std::vector<std::string> got = kvztest::describeFrames(peer.all(200));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "stop 2");
        // Every object named once: a lost one at its loss, every other unfinished one at the end.
        int named = 0;
        // rfind with position 0 tests for a prefix. With a stop at the second loss, two names come
        // from the losses and four from the stop.
        for (const auto& l : got) named += l.rfind("log 150 ", 0) == 0;
        EXPECT_EQ(named, 6);
    }
}

// Losses are counted per failed request, not per object. With EXITONERROR 0 the first failure is
// borne and the second stops the job, which also marks the waiting /last as lost.
TEST_F(JobMessagesTest, ARestoreSetLostForGoodCountsOnceAndEachObjectIsNamedOnce) {
    para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
    para_->parameter.file_retries = 0;
    para_->parameter.exitonerror = 0;
    // One stored set of two objects under request 4, and two more sets behind it.
    Fileinfo& big = add(para_->restore_list, u"/big", kestel::STATE_IN_RESTORE, 4);
    Fileinfo& small = add(para_->restore_list, u"/small", kestel::STATE_IN_RESTORE, 4);
    Fileinfo& tiny = add(para_->restore_list, u"/tiny", kestel::STATE_WAITING_RESTORE, -1);
    Fileinfo& last = add(para_->restore_list, u"/last", kestel::STATE_WAITING_RESTORE, -1);
    int32_t session = 0;
    EXPECT_EQ(para_->retryRestoreFile(4, kestel::STATE_WAITING_RESTORE, session), 2);
    EXPECT_EQ(big.state, kestel::STATE_LOST);
    EXPECT_EQ(small.state, kestel::STATE_LOST);
    EXPECT_EQ(para_->stop_sent, 0) << "the set's two losses are one failure: the job goes on";
    std::vector<std::string> want = lost("/big");
    for (const std::string& l : lost("/small")) want.push_back(l);
    EXPECT_EQ(frames(), want);

    // The next set lost too: the second failure stops the job; the lost objects are not named
    // again, the one never tried is.
    tiny.state = kestel::STATE_IN_RESTORE;
    tiny.request_index = 5;
    EXPECT_EQ(para_->retryRestoreFile(5, kestel::STATE_WAITING_RESTORE, session), 1);
    EXPECT_EQ(para_->stop_sent, 1);
    EXPECT_EQ(last.state, kestel::STATE_LOST);
    // Holds the frames since the previous frames() call; /big and /small are not among them.
    std::vector<std::string> got = frames();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.back(), "stop 2");
    got.resize(got.size() - 2);  // the summary and the stop
    want = lost("/tiny");
    want.push_back("log 150 /last");
    EXPECT_EQ(got, want);
}

// A restore request that loses objects counts once against EXITONERROR, however many of its
// targets are given up and whether its other objects are lost later by retries used up.
TEST_F(JobMessagesTest, ALostRestoreRequestCountsOnceAgainstExitOnError) {
    // GiveUp drops one named target through giveUpRefusedTarget, Retry passes the whole request to
    // retryRestoreFile.
    enum Kind { GiveUp, Retry };
    struct Step {
        Kind kind;
        int32_t index;
        const char16_t* file;  // GiveUp only
        int32_t stopAfter;     // stop_sent afterwards
    };
    struct Case {
        const char* name;
        int32_t exitonerror;
        int32_t retries;  // file_retries: 0 loses a retried object, 5 retries it
        std::vector<Step> steps;
        int32_t requestsCounted;
    };
    // The stop comes when the counted requests reach exitonerror + 2. With limit 0, requests 4 and
    // 5 make two and stop the job; with limit 1, requests 4 and 5 are borne and 6 is the third.
    // Three targets of request 4 count once and do not stop it.
    const std::vector<Case> cases = {
        {"two given-up targets of one request",
         0,
         5,
         {{GiveUp, 4, u"/a", 0}, {GiveUp, 4, u"/b", 0}, {Retry, 4, nullptr, 0}},
         1},
        {"a given-up target, its partners lost later",
         0,
         0,
         {{GiveUp, 4, u"/a", 0}, {Retry, 4, nullptr, 0}},
         1},
        {"three given-up targets of one request, limit 0",
         0,
         5,
         {{GiveUp, 4, u"/a", 0}, {GiveUp, 4, u"/b", 0}, {GiveUp, 4, u"/c", 0}},
         1},
        {"given-up targets of two requests, limit 0",
         0,
         5,
         {{GiveUp, 4, u"/a", 0}, {GiveUp, 5, u"/x", 1}},
         2},
        {"one given up, one request lost by retries, limit 1",
         1,
         0,
         {{GiveUp, 4, u"/a", 0}, {Retry, 5, nullptr, 0}, {GiveUp, 6, u"/z", 1}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These cases look at counters, not frames, so a Para without a peer will do.
        para_ = std::make_unique<Para>(kvz::os::Socket());
        para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
        para_->parameter.file_retries = c.retries;
        para_->parameter.exitonerror = c.exitonerror;
        for (const char16_t* f : {u"/a", u"/b", u"/c"})
            add(para_->restore_list, f, kestel::STATE_IN_RESTORE, 4);
        for (const char16_t* f : {u"/x", u"/y"}) add(para_->restore_list, f, kestel::STATE_IN_RESTORE, 5);
        add(para_->restore_list, u"/z", kestel::STATE_IN_RESTORE, 6);
        add(para_->restore_list, u"/later", kestel::STATE_WAITING_RESTORE, -1);
        // A record is lost when its counter is above file_retries: 1 is above 0, so Retry loses
        // it, while 0 against 5 puts it back to waiting.
        for (auto& r : para_->restore_list) r->retry = c.retries == 0 ? 1 : 0;
        for (const Step& step : c.steps) {
            int32_t session = 0;
            if (step.kind == GiveUp)
                EXPECT_TRUE(para_->giveUpRefusedTarget(step.index, step.file, session));
            else
                para_->retryRestoreFile(step.index, kestel::STATE_WAITING_RESTORE, session);
            EXPECT_EQ(para_->stop_sent, step.stopAfter) << step.index;
        }
        EXPECT_EQ(para_->failed_restore_requests, c.requestsCounted);
    }
}

// One failed request puts back each of its records with its own counter: /b goes from 3 to 4 while
// /a and /c go from 1 to 2. The out values come from the first record of the request, and /other
// under request 8 is left alone.
TEST_F(JobMessagesTest, AFailedRequestOfThreeObjectsPutsAllBackWithTheirOwnCounters) {
    Fileinfo& a = add(para_->backup_list, u"/a", kestel::STATE_IN_BACKUP, 7);
    Fileinfo& b = add(para_->backup_list, u"/b", kestel::STATE_IN_BACKUP, 7);
    Fileinfo& c = add(para_->backup_list, u"/c", kestel::STATE_IN_BACKUP, 7);
    Fileinfo& other = add(para_->backup_list, u"/other", kestel::STATE_IN_BACKUP, 8);
    b.retry = 3;
    std::u16string server, mgmtclass;
    int32_t session = 0;
    EXPECT_EQ(para_->retryFile(7, 5, server, mgmtclass, session), 3);
    EXPECT_EQ(server, a.getServer());
    EXPECT_EQ(mgmtclass, a.getMgmtclass());
    EXPECT_EQ(session, a.session);
    for (Fileinfo* f : {&a, &b, &c}) EXPECT_EQ(f->state, kestel::STATE_WAITING_BACKUP);
    EXPECT_EQ(a.retry, 2);
    EXPECT_EQ(b.retry, 4);
    EXPECT_EQ(c.retry, 2);
    EXPECT_EQ(other.state, kestel::STATE_IN_BACKUP);
    EXPECT_EQ(frames(), (std::vector<std::string>{retried("/a", 2), retried("/b", 4), retried("/c", 2)}));
}

TEST_F(JobMessagesTest, OnlyRecordsInWorkUnderTheIndexAreMarked) {
    // b was put back under request 7 and not sent again: 7's late reply is not b's.
    Fileinfo& a = add(para_->backup_list, u"/a", kestel::STATE_IN_BACKUP, 7);
    Fileinfo& b = add(para_->backup_list, u"/b", kestel::STATE_WAITING_BACKUP, 7);
    b.retry = 2;
    std::u16string server, mgmtclass;
    int32_t session = 0;
    EXPECT_EQ(para_->retryFile(7, kestel::STATE_SAVED, server, mgmtclass, session), 1);
    EXPECT_EQ(a.state, kestel::STATE_SAVED);
    EXPECT_EQ(b.state, kestel::STATE_WAITING_BACKUP);
    EXPECT_EQ(b.retry, 2);
    // After the first call /a is saved and /b is waiting, so no record is in work under 7 and the
    // count is 0.
    EXPECT_EQ(para_->retryFile(7, kestel::STATE_WAITING_BACKUP, server, mgmtclass, session), 0);
    EXPECT_EQ(b.retry, 2);  // not charged either

    para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
    Fileinfo& r = add(para_->restore_list, u"/r", kestel::STATE_WAITING_RESTORE, 9);
    Fileinfo& s = add(para_->restore_list, u"/s", kestel::STATE_IN_RESTORE, 9);
    EXPECT_EQ(para_->retryRestoreFile(9, kestel::STATE_RESTORED, session), 1);
    EXPECT_EQ(r.state, kestel::STATE_WAITING_RESTORE);
    EXPECT_EQ(s.state, kestel::STATE_RESTORED);
    // The session comes from /s, the record marked, not from /r, which shares the index.
    EXPECT_EQ(session, s.session);
}

// Two records of one name are copies of the same file, and copy 2 stays parked while copy 1 is
// tried. When copy 1 is lost for good, copy 2 moves to waiting and neither errors nor a message
// records the loss.
TEST_F(JobMessagesTest, ALostRestoreCopySwitchesToTheParkedCopy) {
    para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
    para_->parameter.file_retries = 0;
    Fileinfo& one = add(para_->restore_list, u"/log1", kestel::STATE_IN_RESTORE, 3, 1);
    Fileinfo& two = add(para_->restore_list, u"/log1", kestel::STATE_PARKED, 40, 2);
    int32_t session = 0;
    EXPECT_EQ(para_->retryRestoreFile(3, kestel::STATE_WAITING_RESTORE, session), 1);
    EXPECT_EQ(one.state, kestel::STATE_LOST);
    EXPECT_EQ(two.state, kestel::STATE_WAITING_RESTORE);
    EXPECT_EQ(para_->errors, 0);
    EXPECT_TRUE(frames().empty());  // no loss reported: the other copy is on its way

    // Copy 2 restored: the failed copy is parked at the end and the job ends with 0.
    two.state = kestel::STATE_RESTORED;
    para_->sendStop(0);
    // With the other copy restored, the lost one must not count as unfinished, or the job would
    // end with 2.
    EXPECT_EQ(one.state, kestel::STATE_PARKED);
    const std::vector<std::string> got = frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.back(), "stop 0");
}

// The exit code is the largest of rc, the code passed to sendStop and 2 if an object is
// unfinished. A waiting object beside a saved one gives 2 though rc and code are 0. An unsaved
// second copy does not count when the first is saved, so {7, 1}, {5, 2}, {6, 2} ends with 0.
TEST_F(JobMessagesTest, ExitCodeAtTheEndOfTheJob) {
    struct Case {
        const char* name;
        int32_t rc;
        int32_t code;
        std::vector<std::pair<int32_t, int32_t>> records;  // state, copy
        int32_t exit;
        int named;
    };
    const std::vector<Case> cases = {
        {"all saved", 0, 0, {{7, 0}, {7, 0}}, 0, 0},
        {"warnings give 1", 1, 0, {{7, 0}}, 1, 0},
        {"the code given wins when larger", 0, 2, {{7, 0}}, 2, 0},
        {"a missing object then warnings", 2, 0, {{7, 0}}, 2, 0},
        {"one still waiting", 0, 0, {{7, 0}, {5, 0}}, 2, 1},
        {"handed out and lost", 1, 0, {{6, 1}, {2, 0}}, 2, 2},
        {"an unsaved copy 2 leaves it to copy 1", 0, 0, {{7, 1}, {5, 2}, {6, 2}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        Para para(std::move(serviceEnd));
        para.connected = 1;
        para.parameter.bi_function = kestel::FUNCTION_BACKUP;
        para.rc = c.rc;
        for (const auto& [state, copy] : c.records) add(para.backup_list, u"/o", state, 1, copy);
        // Runs before the stop with rc already at 2; had the warning set rc to 1, the expected
        // exit of 2 would be missed.
        if (c.rc == 2) para.warning(zuq::ZUQ1208W, u"/o", 2);  // a warning never lowers an error
        para.sendStop(c.code);
        const std::vector<std::string> got = kvztest::describeFrames(peer.all(200));
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.back(), "stop " + std::to_string(c.exit));
        EXPECT_EQ(got[got.size() - 2].rfind("log 161 ", 0), 0u);  // the summary
        int named = 0;
        for (const auto& l : got) named += l.rfind("log 150 ", 0) == 0;
        EXPECT_EQ(named, c.named);
        // The job's code follows its exit, so that a failed job keeps its configuration file.
        EXPECT_EQ(para.rc, std::max(c.rc, c.exit));
    }
}

// The first sendStop sends the summary and stop 1, the larger of rc 1 and code 0. The second sends
// nothing, and abortJob after the stop still delivers its error text but no further stop.
TEST_F(JobMessagesTest, ASecondStopSendsNothing) {
    para_->rc = 1;
    para_->sendStop(0);
    para_->sendStop(2);
    para_->abortJob(u"late", 2, true);
    const std::vector<std::string> got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "stop 1");
    EXPECT_EQ(got[2], "errorp 2 late");
}

TEST_F(JobMessagesTest, SummaryOverTheTimeOfTheJob) {
    // 1 GB in zero seconds: the printed 4000 GB/h means the time was taken as 0.00025 h, or 0.9 s,
    // and 1024 MB / 0.9 s gives 1137.778 MB/sec. A division by zero is avoided that way.
    para_->total_bytes = 1073741824.0;
    para_->sendStop(0);  // start and end in the same second
    EXPECT_EQ(frames(),
              (std::vector<std::string>{
                  "log 161 " + P + "1215I: Average transmission rate was 4000.000 GB/h (1137.778 MB/sec).\\n",
                  "stop 0"}));
}

// For an inquiry or a deletion no rate is sent. The record still in its new state is neither named
// nor raises the exit code, unlike an unfinished one in a backup.
TEST_F(JobMessagesTest, InquiryAndDeletionEndWithoutSummary) {
    for (int32_t function : {kestel::FUNCTION_INQUIRE, kestel::FUNCTION_DELETE}) {
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        Para para(std::move(serviceEnd));
        para.connected = 1;
        para.parameter.bi_function = function;
        add(para.backup_list, u"#NULL", kestel::STATE_NEW, -1);
        para.sendStop(0);
        EXPECT_EQ(kvztest::describeFrames(peer.all(200)), std::vector<std::string>{"stop 0"});
    }
}

// Info, Warning and Syntax go as log frames under their catalog number, and the latter two raise
// rc to 1 and 2. Error goes as errorp and lets the job run on; Stop sends errorp and then ends the
// job with summary and stop 2.
TEST_F(JobMessagesTest, ReportedKindsReachTheLibrary) {
    using Kind = ParaMessage::Kind;
    para_->report({Kind::Info, "ZUQ1015I", 74, u"info"});
    para_->report({Kind::Warning, "ZUQ1004W", 63, u"warn"});
    EXPECT_EQ(para_->rc, 1);
    para_->report({Kind::Syntax, "ZUQ1000E", 59, u"syntax"});
    EXPECT_EQ(para_->rc, 2);
    para_->report({Kind::Error, "ZUQ1006E", 65, u"error"});
    EXPECT_FALSE(para_->stop_sent);
    para_->report({Kind::Stop, "ZUQ1013E", 72, u"stop"});
    EXPECT_EQ(frames(), (std::vector<std::string>{
                            "log 74 info", "log 63 warn", "log 59 syntax", "errorp 2 error", "errorp 2 stop",
                            "log 161 " + P +
                                "1215I: Average transmission rate was 0.000 GB/h (0.000 "
                                "MB/sec).\\n",
                            "stop 2"}));
}

TEST_F(JobMessagesTest, NothingButTheEndWhileTheLibraryIsNotConnected) {
    // The message and the error are dropped, but the warning still raises rc to 1. abortJob leaves
    // no trace here: rc stays below the 2 it was given and no stop is marked as sent.
    para_->connected = 0;
    para_->logMessage(u"dropped", 150);
    para_->warning(zuq::ZUQ1223W);
    para_->abortJob("an error", 2, true);
    EXPECT_EQ(para_->rc, 1);
    EXPECT_FALSE(para_->stop_sent);
    EXPECT_TRUE(frames().empty());
}

// Objects are found by name, so an update reaches both copies of /a, the first and third record.
// /b keeps size 0, and an unknown name gives session 0.
TEST_F(JobMessagesTest, ProgressByObjectName) {
    add(para_->backup_list, u"/a", kestel::STATE_IN_BACKUP, 1);
    add(para_->backup_list, u"/b", kestel::STATE_IN_BACKUP, 1);
    add(para_->backup_list, u"/a", kestel::STATE_IN_BACKUP, 2, 2);
    para_->updateFile(u"/a", 500);
    para_->updateFile(u"/a", 300);  // replaces, not adds
    para_->setFileStartTime(u"/a", 10);
    para_->setFileEndTime(u"/a", 20);
    EXPECT_EQ(para_->backup_list[0]->size, 300);
    EXPECT_EQ(para_->backup_list[2]->size, 300);
    EXPECT_EQ(para_->backup_list[1]->size, 0);
    EXPECT_EQ(para_->backup_list[2]->end_time, 20);
    EXPECT_EQ(para_->getFileSession(u"/b"), 2);
    EXPECT_EQ(para_->getFileSession(u"/none"), 0);
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_IN_BACKUP), 3);
}

// A failure's mark decides each record of the request by the rule of framework/msg/file-outcome.h:
// given up alone, counted, or again without a try; on backup and restore alike. Request 3 holds
// /a (first), /b (middle, the named one) and /c (last); FILE_RETRIES 1, so a counted try still
// leaves a retry.
TEST_F(JobMessagesTest, AFailuresMarkDecidesEachFilesFateAlone) {
    using namespace kvz::outcome;
    using kestel::STATE_LOST;
    // A 0 in named or others stands for the waiting state, whose value depends on the direction
    // and is filled in by the checks.
    struct Case {
        const char* name;
        int32_t mark;
        int32_t named;   // state of /b afterwards
        int32_t others;  // of /a and /c
        int32_t namedTries;
        int32_t otherTries;
    };
    // All three records start with one try. Giving up or blaming /b charges /b alone, so it goes
    // to 2 and the others stay at 1; a plain failure charges all three.
    const Case cases[] = {
        {"given up", kObjectGivenUp, STATE_LOST, 0, 2, 1},
        {"at fault", kObjectAtFault, 0, 0, 2, 1},
        {"plain", kPlainFailure, 0, 0, 2, 2},
    };
    for (const bool restore : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(restore ? "restore " : "backup ") + c.name);
            para_ = std::make_unique<Para>(kvz::os::Socket());
            para_->parameter.file_retries = 1;
            para_->parameter.exitonerror = 10;
            para_->parameter.bi_function = restore ? kestel::FUNCTION_RESTORE : kestel::FUNCTION_BACKUP;
            auto& list = restore ? para_->restore_list : para_->backup_list;
            const int32_t inWork = restore ? kestel::STATE_IN_RESTORE : kestel::STATE_IN_BACKUP;
            const int32_t waiting = restore ? kestel::STATE_WAITING_RESTORE : kestel::STATE_WAITING_BACKUP;
            Fileinfo& a = add(list, u"/a", inWork, 3);
            Fileinfo& b = add(list, u"/b", inWork, 3);
            Fileinfo& c3 = add(list, u"/c", inWork, 3);
            for (Fileinfo* f : {&a, &b, &c3}) f->retry = 1;
            int32_t session = -1;
            // A backup reply settles the whole request in one call with the mark and the name. On
            // restore the given-up target is settled first, by giveUpRefusedTarget, and
            // retryRestoreFile handles what is left.
            if (restore) {
                if (c.mark == kObjectGivenUp) {
                    EXPECT_TRUE(para_->giveUpRefusedTarget(3, u"/b", session));
                }
                // The given-up file's reply comes first; the next one counts the failure.
                const int32_t counting = c.mark == kObjectGivenUp ? kObjectUncounted : c.mark;
                para_->retryRestoreFile(3, waiting, session, counting,
                                        c.mark == kObjectGivenUp ? u"/a" : u"/b");
                if (c.mark == kObjectGivenUp) b.retry = 2;  // given up at once, no try counted
            } else {
                std::u16string server, mgmtclass;
                para_->retryFile(3, waiting, server, mgmtclass, session, c.mark, u"/b");
            }
            EXPECT_EQ(b.state, c.named == 0 ? waiting : c.named);
            EXPECT_EQ(a.state, c.others == 0 ? waiting : c.others);
            EXPECT_EQ(c3.state, c.others == 0 ? waiting : c.others);
            EXPECT_EQ(b.retry, c.namedTries);
            EXPECT_EQ(a.retry, c.otherTries);
            EXPECT_EQ(c3.retry, c.otherTries);
            // Just a given-up file is a loss; files put back add nothing to errors.
            EXPECT_EQ(para_->errors, c.mark == kObjectGivenUp ? 1 : 0);
        }
    }
}

// A restore file whose stage finished before its set failed is restored and not tried again.
TEST_F(JobMessagesTest, AFinishedRestoreFileKeepsItsOutcome) {
    para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
    Fileinfo& a = add(para_->restore_list, u"/a", kestel::STATE_IN_RESTORE, 4);
    Fileinfo& b = add(para_->restore_list, u"/b", kestel::STATE_IN_RESTORE, 4);
    int32_t session = -1;
    // Marks /a as restored at once, so the failure of request 4 that follows finds just /b in work
    // and returns 1. A name the request does not hold gives false.
    EXPECT_TRUE(para_->keepFinishedFile(4, u"/a", session));
    EXPECT_EQ(session, a.session);
    EXPECT_FALSE(para_->keepFinishedFile(4, u"/none", session));
    EXPECT_EQ(para_->retryRestoreFile(4, kestel::STATE_WAITING_RESTORE, session, kvz::outcome::kObjectAtFault,
                                      u"/b"),
              1);
    EXPECT_EQ(a.state, kestel::STATE_RESTORED);
    EXPECT_EQ(b.state, kestel::STATE_WAITING_RESTORE);
    EXPECT_EQ(para_->errors, 0);
}
