// Done notices and progress records through the control task's queue.
#include <gtest/gtest.h>

#include "framework/msg/reply-messages.h"
#include "framework/task/block-kinds.h"
#include "storage/run/run-lists.h"
#include "tests/engine/control/ctrl-task-fixture.h"

namespace ctrltest {
namespace {

using DoneHandling = CtrlTaskTest;
using ProgressReports = CtrlTaskTest;

// Session 1, stage 3, with the serial 5 that start() registers; a notice under an unregistered
// serial would be dropped.
constexpr int32_t kDoneId = (CtrlTaskTest::kSession << 24) | (3 << 16) | 5;

// The description stays with its OwnedSet, so a test must settle before that set goes out of
// scope.
void done(ZOLT_Control& ctrl, OKR_Object_Description* od, int32_t id = kDoneId) {
    ASSERT_NE(ctrl.ctrl_task->put(okr_make_done_message(id, od)), -1);
}

// The objects get the sizes 1000, 2000 and 3000 and the numbers 1 to 3; the set's index 11 is what
// the OK message must carry back.
OwnedSet threeObjects() {
    OwnedSet set({{u"/data/a", u"BID0000000000001 a"},
                  {u"/data/b", u"BID0000000000001 b"},
                  {u"/data/c", u"BID0000000000001 c"}},
                 11);
    for (int i = 0; i < 3; ++i) {
        set.at(i)->set_fl_size(1000 * (i + 1), 0);
        set.at(i)->set_objectNumber(i + 1);
    }
    return set;
}

// Cuts off the time at the front, which changes with the clock. A line without the marker is
// returned whole, so a failed comparison shows it.
std::string afterTime(const std::string& line) {
    const size_t at = line.find(" Object: ");
    return at == std::string::npos ? line : line.substr(at);
}

TEST_F(DoneHandling, ABackintBackupSetOfThree) {
    ZOLT_Control& ctrl = start(5, {7, 10});
    ctrl.stat_info.type = 1;
    ctrl.stat_info.filestodo = 3;
    ctrl.stat_info.report = 1;
    OwnedSet set = threeObjects();
    // State 1 with operation index 11, the index of the set: when the set completes, the session
    // must move to state 2.
    sessions_.add(kSession, {1, 11, {}, nullptr});
    // One notice is enough for a backup set: naming the first object reports the three of them.
    done(ctrl, set.at(0));
    settle();
    const std::vector<std::string> lines = host_->lines();
    ASSERT_GE(lines.size(), 9u);
    const char* files[] = {"/data/a", "/data/b", "/data/c"};
    const char* sizes[] = {"1000 Bytes", "2000 Bytes", "3000 Bytes"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[3 * i], std::string("#SAVED BID0000000000001 ") + files[i] + "\n");
        EXPECT_EQ(lines[3 * i + 1].substr(0, 16), "ZUQ0053I: Time: ");
        EXPECT_EQ(afterTime(lines[3 * i + 1]), " Object: " + std::to_string(i + 1) +
                                                   " of 3 done: " + files[i] + " with: " + sizes[i] +
                                                   " saved with description BID0000000000001.\n");
        EXPECT_EQ(lines[3 * i + 2], std::string("ZUQ0055I: Object ") + files[i] + " with " + sizes[i] +
                                        " saved with description BID0000000000001 " + (char)('a' + i) +
                                        ".\n");
    }
    const std::vector<HostCall> calls = host_->calls();
    // The host gets the type 10 call before the result lines, with the three objects in a single
    // call.
    ASSERT_EQ(calls.at(0).type, 10);
    EXPECT_EQ(calls.at(0).count, 3);
    EXPECT_EQ(sessions_.stateOf(kSession), 2);
    // The close signal belongs to library runs; a backint run ends the session through its state.
    EXPECT_EQ(sessions_.count("close 1"), 0u);
    const std::vector<kvztest::PeerFrame> got = frames();
    ASSERT_EQ(letters(got), "b");
    EXPECT_EQ(kvztest::decodeFrame<Backup_OK_Message>(got[0]).getIdx(), 11);
}

TEST_F(DoneHandling, TheHostRefusingTheReportSendsAnErrorAndTheSetStillCounts) {
    ZOLT_Control& ctrl = start(5, {7, 10});
    ctrl.stat_info.type = 1;
    // A result other than 0 from the type 10 call counts as a refusal.
    host_->setResult(10, 5);
    OwnedSet set = threeObjects();
    done(ctrl, set.at(1));
    settle();
    EXPECT_EQ(ctrl.geterror(), 2);
    // The error frame goes out first, and the Backup_OK for the set still follows.
    EXPECT_EQ(letters(frames()), "Eb");
}

TEST_F(DoneHandling, RedoLogCopiesWriteTheLineWithTheLastCopy) {
    ZOLT_Control& ctrl = start(5);
    ctrl.stat_info.type = 1;
    // Two copies are expected of a file, so its result line has to wait for both.
    ctrl.stat_info.redolog = 2;
    {
        // The control task already runs on its own thread, so the list is filled under its mutex.
        // The block ends the lock before the notices are queued.
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/redo/log1", u"BID0000000000001 1"));
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/redo/log1", u"BID0000000000002 2"));
    }
    OwnedSet first({{u"/redo/log1", u"BID0000000000001 1"}}, 1);
    OwnedSet second({{u"/redo/log1", u"BID0000000000002 2"}}, 2);
    done(ctrl, first.at(0));
    settle();
    // The first copy alone writes no result line.
    EXPECT_EQ(hostLines("#SAVED"), 0u);
    done(ctrl, second.at(0));
    settle();
    EXPECT_EQ(hostLines("#SAVED"), 1u);
    // The line names the description of the copy that came last.
    EXPECT_EQ(hostLines("#SAVED BID0000000000002 /redo/log1\n"), 1u);
    // The result line is held back, but the OK messages are not: each of the two sets gets its
    // own.
    EXPECT_EQ(letters(frames()), "bb");
}

// A retried copy is listed again under its description: it still counts once, so the line waits
// for the other copy and comes once.
TEST_F(DoneHandling, ARetriedCopyCountsOnce) {
    ZOLT_Control& ctrl = start(5);
    ctrl.stat_info.type = 1;
    ctrl.stat_info.redolog = 2;
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        // Three entries but only two different descriptions. Counting entries would make the file
        // wait for a third copy that does not come.
        for (const char16_t* d : {u"BID0000000000001 1", u"BID0000000000001 2", u"BID0000000000001 1"})
            ctrl.file_list->insert(std::make_unique<FileElement>(u"/redo/log1", d));
    }
    OwnedSet first({{u"/redo/log1", u"BID0000000000001 1"}}, 1);
    OwnedSet second({{u"/redo/log1", u"BID0000000000001 2"}}, 2);
    done(ctrl, first.at(0));
    settle();
    EXPECT_EQ(hostLines("#SAVED"), 0u);
    done(ctrl, second.at(0));
    settle();
    EXPECT_EQ(hostLines("#SAVED BID0000000000001 /redo/log1\n"), 1u);
    EXPECT_EQ(hostLines("#SAVED"), 1u);
}

// A backup's file gets one result line: a file the service gave up on gets one "#ERROR" however
// often it is named, and no "#SAVED" (nor its done line) when its set arrives after all; a saved
// file gets no "#ERROR" afterwards.
class OneResultPerFile : public CtrlTaskTest {
  protected:
    // Set 11 holds the first copy and set 12 the second. File b is reported lost before its set
    // arrives, and file a only after it was saved, so both orders are covered.
    void run(int32_t copies) {
        ZOLT_Control& ctrl = start(5);
        ctrl.stat_info.type = 1;
        ctrl.stat_info.filestodo = 3;
        ctrl.stat_info.redolog = copies;
        OwnedSet set = threeObjects();
        OwnedSet other({{u"/data/a", u"BID0000000000002 a"},
                        {u"/data/b", u"BID0000000000002 b"},
                        {u"/data/c", u"BID0000000000002 c"}},
                       12);
        // With two copies the list gets six entries, one per file and description, from which the
        // copies of a file are known. With one copy the list stays empty and the results must come
        // out the same.
        if (copies == 2) {
            std::lock_guard lock(ctrl.run_list_mutex);
            for (const OwnedSet* s : {&set, &other})
                for (int i = 0; i < 3; ++i)
                    ctrl.file_list->insert(
                        std::make_unique<FileElement>(s->at(i)->fileName(), s->at(i)->description()));
        }
        handle(150, u"/data/b");
        put(150, u"/data/b");  // named lost once more at the job's end
        done(ctrl, set.at(0));
        if (copies == 2) done(ctrl, other.at(0));
        settle();
        handle(150, u"/data/a");
        // The text "/data/a" may already stand in the log from the done line, in which case
        // handle() returns early; settling makes sure the late loss report was handled.
        settle();
        EXPECT_EQ(hostLines("#ERROR /data/b\n"), 1u);
        // One line each for a and c, also with two copies.
        EXPECT_EQ(hostLines("#SAVED"), 2u);
        EXPECT_EQ(hostLines("/data/b\n"), 1u) << "b's error line only";
        EXPECT_EQ(hostLines("done: /data/b"), 0u);
        // The done line comes with each copy that arrives, unlike "#SAVED", which comes once per
        // file.
        EXPECT_EQ(hostLines("done: /data/a"), static_cast<size_t>(copies));
        EXPECT_EQ(hostLines("#ERROR /data/a"), 0u);
        EXPECT_EQ(ctrl.geterror(), 2);
    }
};

TEST_F(OneResultPerFile, OneCopy) {
    run(1);
}

TEST_F(OneResultPerFile, TwoCopiesOfTheLogs) {
    run(2);
}

TEST_F(DoneHandling, ARestoreSetOfTwoEndsWithOneOk) {
    ZOLT_Control& ctrl = start(5);
    ctrl.stat_info.type = 2;
    ctrl.stat_info.filestodo = 2;
    OwnedSet set({{u"/data/a", u"BID0000000000003 a"}, {u"/data/b", u"BID0000000000003 b"}}, 21);
    sessions_.add(kSession, {1, 21, {}, nullptr});
    // A restore notice stands for its own object only, so the set of two needs two notices, unlike
    // a backup set.
    done(ctrl, set.at(0));
    settle();
    EXPECT_EQ(hostLines("#RESTORED BID0000000000003 /data/a\n"), 1u);
    EXPECT_EQ(hostLines("ZUQ0054I: Time: "), 1u);
    EXPECT_EQ(hostLines("ZUQ0056I"), 0u);  // report level 0
    // One object is still missing, so the session keeps its state.
    EXPECT_EQ(sessions_.stateOf(kSession), 1);
    done(ctrl, set.at(1));
    settle();
    EXPECT_EQ(hostLines("#RESTORED BID0000000000003 /data/b\n"), 1u);
    EXPECT_EQ(sessions_.stateOf(kSession), 2);
    const std::vector<kvztest::PeerFrame> got = frames();
    // One Restore_OK for the whole set, sent with the last object.
    ASSERT_EQ(letters(got), "r");
    EXPECT_EQ(kvztest::decodeFrame<Restore_OK_Message>(got[0]).getIdx(), 21);
}

// A set fails after one of its objects was restored; its retry comes back in the same set: the
// retry's own objects complete it, with one Restore_OK.
TEST_F(DoneHandling, ARestoreSetRetriedAfterAFailureCountsItsObjectsAnew) {
    ZOLT_Control& ctrl = start(5);
    ctrl.stat_info.type = 2;
    ctrl.stat_info.batch = 1;
    OwnedSet set = threeObjects();
    ScriptedSessions::Session s;
    s.state = 1;
    s.operationIndex = 11;
    // The session is busy with the set's first object when the failure comes, which ties the error
    // message to this set.
    s.storage = set.at(0);
    sessions_.add(kSession, s);
    // This object is restored before the failure and must not count for the retry.
    done(ctrl, set.at(0));
    handle(210, u"ZUQ5002E: refused read");
    // Puts the session back to state 1 on the same set, as a retry would find it.
    sessions_.add(kSession, s);
    done(ctrl, set.at(0));
    done(ctrl, set.at(1));
    settle();
    // Two objects of the retry have come. If the one from before the failure still counted, the
    // total would be 1 + 2 = 3 and the set would have ended here, without c.
    EXPECT_EQ(sessions_.stateOf(kSession), 1) << "one object of the retry is still outstanding";
    done(ctrl, set.at(2));
    settle();
    EXPECT_EQ(sessions_.stateOf(kSession), 2);
    const std::vector<kvztest::PeerFrame> got = frames();
    // The only r is the last frame, so the attempt that failed sent no Restore_OK of its own.
    ASSERT_EQ(letters(got), "RRRIr");
    EXPECT_EQ(kvztest::decodeFrame<Restore_OK_Message>(got.back()).getIdx(), 11);
}

TEST_F(DoneHandling, LibraryRunsSignalTheSessionAndWriteToTheFirstEntry) {
    ZOLT_Control& ctrl = start(6, {3});
    ctrl.stat_info.type = 2;
    OwnedSet set({{u"\\stream", u"BID0000000000004 a"}, {u"\\stream2", u"BID0000000000004 b"}}, 3);
    done(ctrl, set.at(0));
    done(ctrl, set.at(1));
    settle();
    // In a library run a restored object leaves no result or done line at the host.
    EXPECT_EQ(hostLines("#RESTORED"), 0u);
    EXPECT_EQ(hostLines("ZUQ0054I"), 0u);
    // The close signal comes once per restored object, while the set still gets a single
    // Restore_OK.
    EXPECT_EQ(sessions_.count("close 1"), 2u);

    // Changing the run's type here is in order because settle() left the control task with an
    // empty queue.
    ctrl.stat_info.type = 1;
    OwnedSet backup({{u"\\stream", u"BID0000000000005 a"}}, 4);
    done(ctrl, backup.at(0));
    settle();
    EXPECT_EQ(sessions_.count("close 1"), 3u);
    const std::vector<HostCall> calls = host_->calls();
    bool saved = false;
    for (const HostCall& c : calls) {
        // The host table has only one entry, of type 3, and the "#SAVED" line must reach it too.
        EXPECT_EQ(c.entry, 0);
        if (c.narrow == "#SAVED BID0000000000005 \\stream\n") saved = true;
    }
    EXPECT_TRUE(saved);
    // The r is for the restore set of two objects, the b for the backup set.
    EXPECT_EQ(letters(frames()), "rb");
}

TEST_F(DoneHandling, FailuresOfTheNotice) {
    ZOLT_Control& ctrl = start(6, {3});
    // An unknown function: only the internal error.
    ctrl.stat_info.type = 3;
    OwnedSet set({{u"/data/a", u"BID0000000000006 a"}}, 5);
    done(ctrl, set.at(0));
    settle();
    ASSERT_EQ(log_.count("ZUQ9001E"), 1u);
    EXPECT_NE(log_.textOf("ZUQ9001E").find("Unknown zolt_ctrl->stat_info.type:3"), std::string::npos);
    EXPECT_EQ(ctrl.geterror(), 0);
    // A description of 10 characters: the notice fails, the service and the caller are told.
    ctrl.stat_info.type = 1;
    OwnedSet shortId({{u"/data/s", u"BID0000001"}}, 6);
    done(ctrl, shortId.at(0));
    settle();
    EXPECT_EQ(log_.count("in handle_done()"), 1u);
    EXPECT_EQ(ctrl.geterror(), 2);
    // The session is closed even though its notice failed, so it is not left waiting.
    EXPECT_EQ(sessions_.count("close 1"), 1u);
    // A notice without description.
    ctrl.setError(0);
    done(ctrl, nullptr);
    settle();
    EXPECT_EQ(log_.count("received done_msg with invalid od = 0."), 1u);
    EXPECT_EQ(ctrl.geterror(), 2);
    // The same after the run failed: a session its failure ended before its object came.
    done(ctrl, nullptr);
    settle();
    // The count is still 1: with the error flag set, the second empty notice is passed over in
    // silence.
    EXPECT_EQ(log_.count("received done_msg with invalid od = 0."), 1u);
    // From an unknown session: nothing; from id 9: handled without registration.
    done(ctrl, set.at(0), (1 << 24) | 77);
    ctrl.stat_info.type = 2;
    done(ctrl, set.at(0), ZOLT_CTRL_Task::kTaskId);
    settle();
    // One E for the short description, one for the first empty notice, and the r for the notice
    // from the control task's own id.
    EXPECT_EQ(letters(frames()), "EEr");
}

// Builds a record whose times and double are fixed, so that the test can find them again in the
// frame. A total of 0 stands for a stream of unknown size.
OKR_Progress_Info* record(const std::u16string& name, uint32_t bytes, double total, int32_t id = kDoneId) {
    auto* r = new OKR_Progress_Info();
    r->setName(name);
    r->setBytes(0, bytes);
    r->setTotalSize(total);
    r->setId(id);
    r->setDouble1(1.5);
    r->setStartTime(100);
    r->setEndTime(200);
    return r;
}

void progress(ZOLT_Control& ctrl, OKR_Progress_Info* r) {
    ASSERT_NE(ctrl.ctrl_task->put(OKR_Task::make_message(OKR_Task::PROGRESS_MESSAGE, r)), -1);
}

TEST_F(ProgressReports, OneLinePerObjectAndEveryRecordToTheService) {
    ZOLT_Control& ctrl = start(5);
    // The total that the percentage and the estimated end are worked out from.
    ctrl.stat_info.bytestodo = 1000;
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/a", u"BID0000000000001 a"));
    }
    // No line is written without elapsed time, so the clock is moved ten seconds past the start.
    clock_.setWall(ctrl.stat_info.starttime + std::chrono::seconds(10));
    // Of the three records only the second brings a line: the first has 100 of 250 bytes and is
    // incomplete, and the third repeats an object that was already counted.
    progress(ctrl, record(u"/data/a", 100, 250));
    progress(ctrl, record(u"/data/a", 250, 250));
    progress(ctrl, record(u"/data/a", 250, 250));
    settle();
    EXPECT_DOUBLE_EQ(ctrl.stat_info.bytesdone, 250.0);
    ASSERT_EQ(hostLines("ZUQ0023I: Time: "), 1u);
    std::string line;
    for (const std::string& l : host_->lines())
        if (l.rfind("ZUQ0023I", 0) == 0) line = l;
    const std::string now = zolt_localDateTime(clock_.wallNow());
    // 250 bytes in 10 s are 25 bytes a second; the remaining 750 bytes take 30 s more.
    const std::string end = zolt_localDateTime(clock_.wallNow() + std::chrono::seconds(30));
    EXPECT_EQ(line, "ZUQ0023I: Time: " + now +
                        " Done: 250 Bytes (25.0 %) of 1000 Bytes. Estimated end time: " + end + ".\n");
    const std::vector<kvztest::PeerFrame> got = frames();
    // The service gets the three records, also the two that wrote no line.
    ASSERT_EQ(letters(got), "PPP");
    const ProgressMessage first = kvztest::decodeFrame<ProgressMessage>(got[0]);
    EXPECT_EQ(first.getMarker(), 12345);
    // The session number is the top byte of the record's id, here 1.
    EXPECT_EQ(first.getIdByte(), kSession);
    EXPECT_DOUBLE_EQ(first.getBytes(), 100.0);
    EXPECT_EQ(first.getFilename(), u"/data/a");
    // What the record holds as its first double arrives as the message's second.
    EXPECT_DOUBLE_EQ(first.getDouble2(), 1.5);
    EXPECT_DOUBLE_EQ(first.getTotalSize(), 250.0);
    EXPECT_EQ(first.getStartTime(), 100u);
    EXPECT_EQ(first.getEndTime(), 200u);
}

// A retried set (or a second request of a file) adds an entry of the same name after the object
// was counted: its complete records count no more, and the done bytes never pass the total.
TEST_F(ProgressReports, AnObjectTransferredAgainCountsOnce) {
    ZOLT_Control& ctrl = start(5);
    ctrl.stat_info.bytestodo = 500;
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/a", u"BID0000000000001 a"));
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/b", u"BID0000000000001 a"));
    }
    clock_.setWall(ctrl.stat_info.starttime + std::chrono::seconds(10));
    progress(ctrl, record(u"/data/a", 250, 250));
    settle();
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        // The new entry of the same name is not finished yet; looking at it alone would let the
        // file count again.
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/a", u"BID0000000000001 a"));
    }
    progress(ctrl, record(u"/data/a", 250, 250));
    // File b has not been counted, so it must still add its bytes after the repeat of a.
    progress(ctrl, record(u"/data/b", 250, 250));
    settle();
    // 250 for a and 250 for b; counting the repeat would give 750 of 500 bytes.
    EXPECT_DOUBLE_EQ(ctrl.stat_info.bytesdone, 500.0);
    EXPECT_EQ(hostLines("ZUQ0023I: Time: "), 2u);
    EXPECT_EQ(letters(frames()), "PPP");
}

TEST_F(ProgressReports, TheEndIsCutToWholeSeconds) {
    ZOLT_Control& ctrl = start(5);
    // 100 of 390 bytes after 1 s: 290 bytes at 100 bytes a second remain, 2.9 s.
    ctrl.stat_info.bytestodo = 390;
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/a", u"BID0000000000001 a"));
    }
    clock_.setWall(ctrl.stat_info.starttime + std::chrono::seconds(1));
    progress(ctrl, record(u"/data/a", 100, 100));
    settle();
    // The 2.9 s are cut to 2; rounding would have given 3.
    const std::string end = zolt_localDateTime(clock_.wallNow() + std::chrono::seconds(2));
    EXPECT_EQ(hostLines("Estimated end time: " + end + ".\n"), 1u);
}

TEST_F(ProgressReports, NoLineWithoutEntryOrElapsedTime) {
    ZOLT_Control& ctrl = start(6, {3});
    ctrl.stat_info.bytestodo = 1000;
    {
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/data/early", u"BID0000000000001 a"));
    }
    // The clock stands at the start of the run, so the elapsed time is zero and no rate can be
    // worked out.
    clock_.setWall(ctrl.stat_info.starttime);
    progress(ctrl, record(u"\\stream", 4096, 0));    // a library stream: no entry names it
    progress(ctrl, record(u"/data/early", 10, 10));  // within the run's first second
    settle();
    EXPECT_EQ(hostLines("ZUQ0023I"), 0u);
    // The listed file adds its 10 bytes and is marked finished although no line is written. The
    // stream's 4096 bytes do not count, since no entry has its name.
    EXPECT_DOUBLE_EQ(ctrl.stat_info.bytesdone, 10.0);
    EXPECT_TRUE(ctrl.file_list->at(0).finished);
    EXPECT_EQ(letters(frames()), "PP");
}

TEST_F(ProgressReports, QueueStatisticsAboveReportLevelTen) {
    for (int32_t level : {10, 11}) {
        SCOPED_TRACE(level);
        // Clears the recorded calls, so that the count below belongs to this level alone.
        sessions_.reset();
        ZOLT_Control& ctrl = start(5);
        ctrl.stat_info.report = level;
        // No list entry names /x, so the request for statistics does not depend on a file being
        // counted.
        progress(ctrl, record(u"/x", 1, 2));
        progress(ctrl, record(u"/x", 1, 2));
        settle();
        // Level 10 is still too low; at 11 each of the two records asks for the statistics once.
        EXPECT_EQ(sessions_.count("statistics"), level > 10 ? 2u : 0u);
        // The next start() replaces the peer before the controller, so the old controller has to
        // go first, while its peer still exists. TearDown keeps the same order.
        ctrl_.reset();
        peer_.reset();
    }
}

}  // namespace
}  // namespace ctrltest
