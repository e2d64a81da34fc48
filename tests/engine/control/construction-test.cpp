// The controller's construction: settings from the environment, the run status record, the
// queued start-up traces, the control task and its queue marks.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control/ctrl-task.h"
#include "tests/engine/control/control-fixture.h"

namespace ctrltest {
namespace {

using Construction = ControlTest;

// One setting of ZOLT_QUEUE_HIGH, where no value means the variable is unset, with the marks in
// bytes expected from it.
struct QueueCase {
    std::optional<std::string> value;
    int32_t high;
    int32_t low;
};

TEST_F(Construction, QueueMarksFollowZoltQueueHigh) {
    // The value counts units of 1024 bytes: 300 gives 307200. Leading blanks, a plus sign and
    // trailing letters are tolerated, so 12abc counts as 12. Unset, empty, zero, negative and
    // non-numeric values give 1048576. The largest usable value is 2097151, since 2097152 times
    // 1024 no longer fits in 32 signed bits. The low mark is 524288 when the high mark is at least
    // that, otherwise 262144.
    const QueueCase cases[] = {
        {std::nullopt, 1048576, 524288},
        {std::string(""), 1048576, 524288},
        {"2048", 2097152, 524288},
        {"512", 524288, 524288},
        {"300", 307200, 262144},
        {"12abc", 12288, 262144},
        {" +40", 40960, 262144},
        {"-5", 1048576, 524288},
        {"0", 1048576, 524288},
        {"abc", 1048576, 524288},
        {"2097151", 2147482624, 524288},
        {"2097152", 1048576, 524288},
        {"99999999999999999999", 1048576, 524288},
    };
    startPeer({});
    ZOLT_Control& ctrl = library();
    // setQueueMark() reads the environment on each call, so one controller is enough for the whole
    // table.
    for (const QueueCase& c : cases) {
        if (c.value) {
            env_.set("ZOLT_QUEUE_HIGH", *c.value);
        } else {
            env_.unset("ZOLT_QUEUE_HIGH");
        }
        ctrl.setQueueMark();
        EXPECT_EQ(ctrl.stat_info.queue_high_mark, c.high) << (c.value ? *c.value : "unset");
        EXPECT_EQ(ctrl.stat_info.queue_low_mark, c.low) << (c.value ? *c.value : "unset");
    }
}

TEST_F(Construction, StagesTakeTheConfiguredMarksWhileTheControlTaskKeepsItsOwn) {
    startPeer({});
    // Has to be set before library(), because the constructor already works out the marks.
    env_.set("ZOLT_QUEUE_HIGH", "300");
    ZOLT_Control& ctrl = library();
    ASSERT_TRUE(ctrl.ctrl_task);
    // A task created under the control task gets the configured marks in its own queue, 300 times
    // 1024 for the high one. The control task's queue keeps its fixed constants whatever the
    // variable says.
    OKR_Task stage("stage", ctrl.ctrl_task.get(), 50, 1);
    EXPECT_EQ(stage.msg_queue()->high_water_mark(), 307200u);
    EXPECT_EQ(stage.msg_queue()->low_water_mark(), 262144u);
    EXPECT_EQ(ctrl.ctrl_task->msg_queue()->high_water_mark(), ZOLT_CTRL_Task::kOwnHighMark);
    EXPECT_EQ(ctrl.ctrl_task->msg_queue()->low_water_mark(), ZOLT_CTRL_Task::kOwnLowMark);
    EXPECT_EQ(ctrl.ctrl_task->name(), "ZOLT_CTRL_Task");
}

// The comparison is exact: other capitals or a trailing space leave the switch off. The two
// switches are independent, as the last case shows with only the second one on.
TEST_F(Construction, TestSwitchesNeedTheExactWord) {
    const struct {
        const char* disk;
        const char* vorn;
        uint8_t diskOn;
        uint8_t vornOn;
    } cases[] = {{"gRoVeLeD", "MaRsHeLs", 1, 1},
                 {"groveled", "MARSHELS", 0, 0},
                 {"gRoVeLeD ", "", 0, 0},
                 {nullptr, "MaRsHeLs", 0, 1}};
    for (const auto& c : cases) {
        // The switches are read during construction, so each case needs a new controller and a
        // peer for it to connect to.
        startPeer({});
        if (c.disk) {
            env_.set("DISK_DO_NOTHING", c.disk);
        } else {
            // Removes the value left by the previous case.
            env_.unset("DISK_DO_NOTHING");
        }
        env_.set("VORN_DO_NOTHING", c.vorn);
        ZOLT_Control& ctrl = library();
        EXPECT_EQ(ctrl.stat_info.disk_do_nothing, c.diskOn) << (c.disk ? c.disk : "unset");
        EXPECT_EQ(ctrl.stat_info.vorn_do_nothing, c.vornOn) << c.vorn;
        ctrl_.reset();
    }
}

TEST_F(Construction, ZoltDebugRaisesBothVerbositiesEvenWhenEmpty) {
    startPeer({});
    // Being set is what counts: an empty value raises the level as well.
    env_.set("ZOLT_DEBUG", "");
    ZOLT_Control& ctrl = library();
    EXPECT_EQ(ctrl.active_LOG_context_.verbosity(), 80);
    EXPECT_EQ(log_.verbosity(), 80);
    EXPECT_EQ(LOG_context_->verbosity(), 80);  // the routing context takes the raised level
    // Destroying the controller restores both the global context and the level the fixture's log
    // had before.
    ctrl_.reset();
    EXPECT_EQ(log_.verbosity(), 50);  // put back with the original context
    EXPECT_EQ(LOG_context_.get(), &log_);
}

TEST_F(Construction, WithoutZoltDebugTheControlContextIsAt50AndTheCurrentOneUnchanged) {
    startPeer({});
    // A level other than 50 makes it visible that the controller remembers the current level and
    // does not change it.
    log_.setVerbosity(55);
    ZOLT_Control& ctrl = library();
    EXPECT_EQ(ctrl.active_LOG_context_.verbosity(), 50);
    EXPECT_EQ(log_.verbosity(), 55);
    EXPECT_EQ(ctrl.original_verbosity, 55);
    EXPECT_EQ(ctrl.original_LOG_context_, &log_);
    EXPECT_EQ(LOG_context_.get(), ctrl.active_LOG_context.get());
}

TEST_F(Construction, FunctionWordsSetTheTypeExactly) {
    // Words are matched in full and with their capitals, so near misses get type 0. The function
    // text is still stored as given, and a null word becomes an empty text.
    const struct {
        const char* word;
        int32_t type;
    } cases[] = {{"backup", 1}, {"restore", 2}, {"inquire", 3}, {"inquire_detail", 6},  {"password", 4},
                 {"delete", 5}, {"Backup", 0},  {"backup ", 0}, {"inquire_details", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        startPeer({});
        ZOLT_Control& ctrl = backint(c.word);
        EXPECT_EQ(ctrl.stat_info.type, c.type) << (c.word ? c.word : "null");
        EXPECT_EQ(ctrl.stat_info.function, kvz::widen(c.word ? c.word : ""));
        ctrl_.reset();
    }
}

TEST_F(Construction, BackintControllerKeepsItsArgumentsAndQueuesTheStartTraces) {
    startPeer({});
    // The list ends with a null pointer, like the environment of a C program. Two names contain a
    // sensitive word in different capitals, and PLAIN has no equals sign.
    const char* environment[] = {"HOME=/root", "DB_PASSWORD=hunter2", "api_token=abc", "PLAIN", nullptr};
    ZOLT_Control& ctrl = backint("restore", environment);
    EXPECT_EQ(ctrl.stat_info.database, 5);
    EXPECT_EQ(ctrl.stop_value, 2);
    EXPECT_EQ(ctrl.stat_info.profile, u"/etc/initSID.utl");
    EXPECT_EQ(ctrl.stat_info.bitype, u"file");
    EXPECT_EQ(ctrl.stat_info.bicaller, u"brbackup");
    EXPECT_EQ(ctrl.stat_info.bibackup, u"full");
    EXPECT_EQ(ctrl.stat_info.birequest, u"newreq");
    EXPECT_EQ(ctrl.zolt_default_port, 57321);

    // The start traces are held in the backlog, where they can be read in order without going
    // through the log.
    ASSERT_TRUE(ctrl.trace_backlog);
    std::vector<std::string> traces;
    for (const std::u16string& t : *ctrl.trace_backlog) traces.push_back(kvz::narrow(t));
    // Three version lines and one heading, followed by one line for each of the four variables.
    ASSERT_EQ(traces.size(), 8u);
    EXPECT_EQ(traces[0], "\n\n  -- VRQ API Version --");
    EXPECT_EQ(traces[1].rfind("VRQ Library Version: ", 0), 0u);
    // Three dots, so the library version has four parts. The numbers themselves are not checked,
    // as they depend on the installed library.
    EXPECT_EQ(std::count(traces[1].begin(), traces[1].end(), '.'), 3);
    EXPECT_EQ(traces[2], "Program Library Version: 4.2.1.0");
    EXPECT_EQ(traces[3], "\n\n  -- Environment Variables --");
    EXPECT_EQ(traces[4], "Environment Variable 'HOME=/root'");
    // The value is replaced by eight asterisks whatever its length, while the name stays readable.
    // An entry without an equals sign goes out unchanged.
    EXPECT_EQ(traces[5], "Environment Variable 'DB_PASSWORD=********'");
    EXPECT_EQ(traces[6], "Environment Variable 'api_token=********'");
    EXPECT_EQ(traces[7], "Environment Variable 'PLAIN'");
}

TEST_F(Construction, BackintControllerWithoutOptionalTextsOrEnvironment) {
    startPeer({});
    // Calls the constructor directly to pass null where backint() supplies texts. Null texts must
    // become empty strings.
    ctrl_ = std::make_unique<ZOLT_Control>(nullptr, "backup", nullptr, "/p", nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, setup());
    EXPECT_TRUE(ctrl_->stat_info.bitype.empty());
    EXPECT_TRUE(ctrl_->stat_info.bicaller.empty());
    EXPECT_TRUE(ctrl_->stat_info.bibackup.empty());
    EXPECT_TRUE(ctrl_->stat_info.birequest.empty());
    EXPECT_EQ(ctrl_->stat_info.profile, u"/p");
    // The version lines and the environment heading are queued even without an environment, only
    // the variable lines are absent.
    EXPECT_EQ(ctrl_->trace_backlog->size(), 4u);
}

TEST_F(Construction, LibraryControllerStateAfterConstruction) {
    startPeer({});
    // The controller keeps the pointer and not a copy, so a table has to live as long as the
    // controller uses it. An entry with number 0 closes it.
    const ZOLT_HostCallback table[] = {{3, nullptr}, {0, nullptr}};
    ctrl_ = std::make_unique<ZOLT_Control>("obj", nullptr, 1, 0, nullptr, table, setup());
    ZOLT_Control& ctrl = *ctrl_;
    EXPECT_EQ(ctrl.stat_info.database, 2);
    EXPECT_EQ(ctrl.stat_info.blocksize, 0);  // until the configuration supplies one
    EXPECT_EQ(ctrl.stat_info.batch, 1);
    EXPECT_EQ(ctrl.dyn_info.callbacks, table);
    EXPECT_EQ(ctrl.dyn_info.objectCount, 1);
    EXPECT_EQ(ctrl.dyn_info.currSessions, 0);
    EXPECT_EQ(ctrl.stat_info.redolog, 1);
    EXPECT_EQ(ctrl.originator(), 9);
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(ctrl.stat_info.status(), 1);  // connected
    EXPECT_EQ(ctrl.zolt_default_port, 57321);
    EXPECT_TRUE(ctrl.trace_backlog->empty());
    // All eight lists must exist straight after construction, before any work has been given to
    // the controller.
    for (const void* list :
         {static_cast<const void*>(ctrl.inquire_list.get()), static_cast<const void*>(ctrl.file_list.get()),
          static_cast<const void*>(ctrl.notfound_list.get()), static_cast<const void*>(ctrl.task_list.get()),
          static_cast<const void*>(ctrl.inquire_set_list.get()),
          static_cast<const void*>(ctrl.bkp_list.get()), static_cast<const void*>(ctrl.trap_list.get()),
          static_cast<const void*>(ctrl.fs_list.get())})
        EXPECT_NE(list, nullptr);
    const ZOLT_HostCallback other[] = {{7, nullptr}, {0, nullptr}};
    // Swaps the pointer on a running controller; the table passed to the constructor is no longer
    // referred to.
    ctrl.setCallbacks(other);
    EXPECT_EQ(ctrl.dyn_info.callbacks, other);
}

TEST(StatInfo, FreshRecordDefaults) {
    kvz::FastClock clock;
    // Installed before the record is created, because the record takes its start time from the
    // current clock in its constructor.
    kvz::ScopedClock scoped(clock);
    ZOLT_StatInfo s;
    EXPECT_EQ(s.blocksize, 32768);
    EXPECT_EQ(s.filestodo, 0);
    EXPECT_EQ(s.bytestodo, 0.0);
    EXPECT_EQ(s.bytesdone, 0.0);
    EXPECT_TRUE(s.backend.empty() && s.frontend.empty() && s.profile.empty() && s.function.empty());
    EXPECT_EQ(s.disk_do_nothing, 0);
    EXPECT_EQ(s.vorn_do_nothing, 0);
    EXPECT_EQ(s.queue_high_mark, 524288);
    // Differs from both low marks that setQueueMark() can set, so a record still showing 393216
    // has not been through it.
    EXPECT_EQ(s.queue_low_mark, 393216);
    EXPECT_EQ(s.done(), 0);
    EXPECT_EQ(s.status(), 0);
    EXPECT_EQ(s.starttime, clock.wallNow());
}

TEST(StatInfo, WaitDoneAfterSignalReturnsTheStatusAtOnce) {
    ZOLT_StatInfo s;
    s.setStatus(1);
    // The signal comes before anyone waits and must not be lost. If it were not remembered,
    // waitDone() would block here for good.
    s.signalDone();
    EXPECT_EQ(s.waitDone(), 1);
}

TEST(StatInfo, WaitDoneWakesOnSignalFromAnotherThread) {
    ZOLT_StatInfo s;
    s.setStatus(7);
    // The thread may signal before or during the wait, and both orders must return 7. The status
    // is set before the thread starts, so the waiter cannot see an older value.
    std::thread t([&] { s.signalDone(); });
    EXPECT_EQ(s.waitDone(), 7);
    // Needed before the end of the scope: destroying a thread that is still joinable terminates
    // the program, and the lambda uses the record by reference.
    t.join();
}

}  // namespace
}  // namespace ctrltest
