// The end of a run against the scripted service peer, on a fast clock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "engine/control/ctrl-task.h"
#include "engine/control/trap-sender.h"
#include "framework/log/message-format.h"
#include "storage/run/api-setup.h"
#include "storage/run/run-lists.h"
#include "tests/engine/control/control-fixture.h"

namespace ctrltest {
namespace {

using Peer = kvztest::ServicePeer;

// Counts the entries of /proc/self/task, which has one directory for each live thread; the dot
// entries are left out. Returns 0 if the directory cannot be opened.
int threadsOfTheProcess() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// The caller owns the result: fillLists wraps it in a unique_ptr or puts it in an array handed to
// an ObjSetDescr.
OKR_Object_Description* description(const std::u16string& name) {
    return new OKR_Object_Description({0, 0}, u"DEFAULT", name, name, name, {0, 0}, {});
}

class RunShutdown : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        log_.setVerbosity(LOG__DEBUG);  // the drain's trace line
    }
    // Fills every run list the shutdown frees with elements it owns.
    static void fillLists(ZOLT_Control& ctrl) {
        ctrl.inquire_list->insert(std::unique_ptr<OKR_Object_Description>(description(u"inq")), u"SRV1");
        ctrl.file_list->insert(std::make_unique<FileElement>(u"/db/a", u"a"));
        ctrl.notfound_list->insert(std::make_unique<FileElement>(u"/db/b", u"b"));
        ctrl.inquire_set_list->append(
            std::make_unique<ObjSetDescr>(nullptr, 0, u"DEFAULT", u"mux", u"set", 0), u"SRV1");
        // The set is told it has 2 slots but only the first is filled, so code that walks it by
        // its count also meets a null entry.
        auto** objects = new OKR_Object_Description* [2] { description(u"s0"), nullptr };
        ctrl.bkp_list->push_back({new ObjSetDescr(objects, 2, u"DEFAULT", u"mux", u"bkp", 1), 0});
        ctrl.trap_list->push_back(new ZOLT_TrapDestination(0, u"127.0.0.1", u"public", 1));
        ctrl.fs_list->push_back({u"NODE1", u"", u"SRV1"});
    }
    static std::vector<int32_t> types(const Peer& peer) {
        std::vector<int32_t> t;
        for (const kvztest::PeerFrame& f : peer.received()) t.push_back(f.type);
        return t;
    }
};

TEST_F(RunShutdown, EndsTheRunInOrderWithStopOkLast) {
    // The user count belongs to the whole process, so the checks compare with this starting value
    // and not with a fixed number.
    const int usersBefore = setUpvlq_users();
    Peer& peer = startPeer({Peer::collect()});  // its thread collects until the connection ends
    // Taken after startPeer, since the peer's thread still runs at the later check, and before
    // library(6), so that threads started for the run are not part of the baseline.
    const int threadsBefore = threadsOfTheProcess();
    ZOLT_Control& ctrl = library(6);
    setUpvlq(nullptr, 6);
    ASSERT_EQ(setUpvlq_users(), usersBefore + 1);
    fillLists(ctrl);
    // A library backup session whose stage threads the shutdown takes down.
    ctrl.stat_info.type = 1;
    ctrl.stat_info.maxSessions = 1;
    ctrl.stat_info.multiplexing = 1;
    ASSERT_NE(ctrl.kickOffOneSession(), nullptr);

    // Lines queued to the control task before the shutdown are all written by its end.
    for (int i = 0; i < 20; ++i) okr_log_msgid(zuq::ZUQ2015I, LOG_context_, ctrl.originator());
    // Sent before the shutdown, so this must be the first of the two frames the peer collects.
    InfoMessage info;
    info.setText(u"before the end");
    ctrl.sendInfoMessage(info);

    EXPECT_EQ(ctrl.shutdown(), 0);
    EXPECT_EQ(log_.count("ZUQ2015I"), 20u);
    EXPECT_EQ(ctrl.geterror(), 0);
    // The shutdown has to leave the global context pointing at the fixture's log, because the
    // control task is gone by now and can take no more lines.
    EXPECT_EQ(LOG_context_.get(), static_cast<OKR_Log_Context*>(&log_));
    EXPECT_EQ(log_.verbosity(), LOG__DEBUG);
    EXPECT_FALSE(ctrl.ctrl_task);
    EXPECT_FALSE(ctrl.sessions);
    EXPECT_FALSE(ctrl.inquire_list || ctrl.file_list || ctrl.notfound_list || ctrl.inquire_set_list ||
                 ctrl.bkp_list || ctrl.trap_list || ctrl.fs_list || ctrl.task_list);
    EXPECT_EQ(setUpvlq_users(), usersBefore);
    // At most, not equal: a thread counted in the baseline may have ended meanwhile, but none may
    // be left over from the run.
    EXPECT_LE(threadsOfTheProcess(), threadsBefore);

    ctrl_.reset();  // ends the connection, and with it the peer's collection
    EXPECT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());
    // Comparing the whole list checks order and number at once: a second Stop_OK, or any frame
    // after it, fails here too.
    EXPECT_EQ(types(peer), (std::vector<int32_t>{InfoMessage::kType, Stop_OK_Message::kType}));
}

TEST_F(RunShutdown, AnEmptyQueueCostsOnePause) {
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    okr_log_msgid(zuq::ZUQ2015I, LOG_context_, ctrl.originator());
    ASSERT_TRUE(log_.waitFor("ZUQ2015I"));  // the control task's queue is empty again
    EXPECT_EQ(ctrl.shutdown(), 0);
    size_t pauses = 0;
    // Each line adds 0 or 1, the result of the comparison, so the sum is the number of lines that
    // report a pause.
    for (const LoggedLine& l : log_.lines())
        pauses += l.text.find("waited 1 s for the control task's queue") != std::string::npos;
    // Even with nothing queued the drain waits once, and it must not wait a second time.
    EXPECT_EQ(pauses, 1u);
}

TEST_F(RunShutdown, ASecondShutdownDoesNothing) {
    const int usersBefore = setUpvlq_users();
    Peer& peer = startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    setUpvlq(nullptr, 6);
    setUpvlq(nullptr, 6);  // a second user of the API in the process
    EXPECT_EQ(ctrl.shutdown(), 0);
    EXPECT_EQ(ctrl.shutdown(), 0);
    // Two setups gave usersBefore + 2 and the first shutdown took one back. Had the second
    // shutdown released the API again, the count would be usersBefore and the other user would
    // have lost it.
    EXPECT_EQ(setUpvlq_users(), usersBefore + 1);
    // Gives back the remaining user, so the count is where it started for the tests that follow.
    unSetupvlq();
    ctrl_.reset();
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(types(peer), std::vector<int32_t>{Stop_OK_Message::kType});
}

TEST_F(RunShutdown, ClosesAnOpenTraceChannelOnceAndLeavesAFailedOneAlone) {
    // Both rounds must end in the same state: in the first the shutdown closes the channel, in the
    // second it finds the channel already gone.
    for (bool failedBefore : {false, true}) {
        startPeer({Peer::collect()});
        ZOLT_Control& ctrl = library(6);
        ctrl.stat_info.traceflags = 1;
        // Declared before the reader thread, which uses it by reference, and needed here for the
        // port the sender connects to.
        ZOLT_TraceConnection receiver;
        std::thread reader([&] {
            zolt_receiveTrace(
                receiver, [](std::string_view) {}, 10000);
        });
        ASSERT_EQ(ctrl.openTraceChannel(receiver.getPort()), 0);
        if (failedBefore) {
            // What the trace sender leaves after a failed send.
            ctrl.trace_channel.reset();
            ctrl.trace_open = false;
        }
        EXPECT_EQ(ctrl.shutdown(), 0);
        reader.join();  // the sender's end is closed
        EXPECT_FALSE(ctrl.trace_channel);
        EXPECT_FALSE(ctrl.trace_open);
        // Unlike trace_open this flag survives the shutdown, in both rounds.
        EXPECT_TRUE(ctrl.trace_started);
        // The controller goes first, as the end of its connection lets the peer's collection
        // finish; the next round builds both anew.
        ctrl_.reset();
        peer_.reset();
    }
}

TEST_F(RunShutdown, AFailingStopOkIsReportedAndTheShutdownGoesOn) {
    const int usersBefore = setUpvlq_users();
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    setUpvlq(nullptr, 6);
    ::shutdown(ctrl.portal.fd(), SHUT_WR);
    // Only the write side was shut, so the descriptor is still open and sending Stop_OK is what
    // fails. The return value stays 0; the failure shows in the error flag and the log alone.
    EXPECT_EQ(ctrl.shutdown(), 0);
    EXPECT_EQ(ctrl.geterror(), 2);
    // The sender reports its own failure first.
    EXPECT_EQ(log_.count("ZUQ9001E"), 2u) << ::testing::PrintToString(log_.userIds());
    // Of the two ZUQ9001E lines exactly one carries this text, so the other has to be the
    // sender's.
    EXPECT_EQ(log_.count(": Could not send StopOkMessage.\n"), 1u);
    // The API user is released in spite of the failed send.
    EXPECT_EQ(setUpvlq_users(), usersBefore);
}

}  // namespace
}  // namespace ctrltest
