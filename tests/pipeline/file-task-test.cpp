// The file stage base: the abort flag, end_session, the start position and the attributes of a
// restored file.
#include "pipeline/file-task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/pipeline/file-stage-fixture.h"

namespace {

// Drives one File_Task directly on the test thread, between a supervisor and a sink that have been
// opened. Blocks the task sends on are recorded in the sink's entries and its messages in the
// supervisor, so tests wait on those two before comparing. The description in od_ is the shared
// input: a test sets mode and times there, then calls the task. Each test gets a fresh fixture, so
// the abort flag starts out false.
class FileTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
        sink_ = OKR_CountedPtr<Block_Sink>(new Block_Sink(supervisor_.get()));
        ASSERT_EQ(sink_->open(), 0);
        // Not started: the test thread calls the operations as the stage's thread would.
        task_ = OKR_CountedPtr<File_Task>(new File_Task("File_Task", supervisor_.get(), 70, 3));
        task_->set_successor(sink_.get());
        od_ = kvztest::describe(dir_.path("src"), dir_.path("dst"), 4096);
        // The task works on od_ itself, not a snapshot, so later changes to od_ in a test take
        // effect.
        task_->set_current_description(od_.get());
    }
    void TearDown() override {
        sink_->stop();
        supervisor_->stop();
    }
    // Returns once at least n matching messages are there. A test that needs exactly n checks the
    // count again afterwards.
    bool wait_logs(const std::string& part, int n) {
        return supervisor_->events.wait([&] { return supervisor_->count_logs_locked(part) >= n; });
    }

    // Members are destroyed in reverse order, so the context outlives the supervisor built on it,
    // and the supervisor outlives its sink and task.
    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_clock_{clock_};
    kvztest::Scratch dir_;
    OKR_CountedPtr<Progress_Supervisor> supervisor_;
    OKR_CountedPtr<Block_Sink> sink_;
    OKR_CountedPtr<File_Task> task_;
    std::unique_ptr<OKR_Object_Description> od_;
};

TEST_F(FileTaskTest, EndOperationSetsTheAbortFlagAndForwardsAnyBlock) {
    EXPECT_FALSE(task_->aborted());
    // An empty handle sets the flag but sends nothing on, hence two ENDs below for three calls.
    task_->end_operation(OKR_MB_Handle());
    EXPECT_TRUE(task_->aborted());
    task_->end_operation(OKR_Task::make_message(END_OPERATION, nullptr));
    task_->end_operation(OKR_Task::make_message(END_OPERATION, od_.get()));
    task_->end_session();
    // EOS is sent last, so once it is recorded both ENDs are too.
    ASSERT_TRUE(sink_->wait_kind("EOS"));
    EXPECT_EQ(sink_->summary(), "END END EOS ");
    EXPECT_TRUE(task_->aborted());
}

TEST_F(FileTaskTest, StartPositionIsZeroAndACharacterOrBlockDeviceIsTraced) {
    const char kLine[] = "Raw device will be completly overwritten.";
    // Two of these five types are devices, which gives the two expected lines. The handle of -1
    // shows that the result needs no open file.
    for (const mode_t type : {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFDIR}) {
        od_->set_fl_mode(static_cast<int32_t>(type | 0600));
        EXPECT_EQ(task_->setFilePosition(-1, u"f"), 0);
    }
    ASSERT_TRUE(wait_logs(kLine, 2));
    EXPECT_EQ(supervisor_->count_logs(kLine), 2);
}

TEST_F(FileTaskTest, AttributesArePermissionBitsAndTheTwoTimes) {
    const std::string path = dir_.path("f");
    kvztest::writeFile(path, "x");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    struct Case {
        int32_t mode;
        mode_t applied;
    };
    // Set-id and sticky bits are not restored: owners are not.
    const Case cases[] = {
        {S_IFREG | 0640, 0640}, {S_IFREG | 06755, 0755}, {S_IFREG | 01777, 0777}, {S_IFREG, 0}};
    // Mode 0 has to come last: without owner write permission, the next round's open would fail
    // for an ordinary user.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        od_->set_fl_mode(c.mode);
        od_->set_fl_atime(1000000000);
        od_->set_fl_mtime(1300000000);
        od_->set_fl_ctime(5);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(task_->setFileAttrib(fd, path), 0);
        ::close(fd);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.applied);
        EXPECT_EQ(st.st_atime, 1000000000);
        EXPECT_EQ(st.st_mtime, 1300000000);
        // The system sets the change time itself, so the 5 from the description cannot appear.
        EXPECT_NE(st.st_ctime, 5);
    }
    EXPECT_EQ(supervisor_->count_logs("ZUQ4000W"), 0);
}

TEST_F(FileTaskTest, AttributesReachTheOpenFileWhateverItsNameNamesByThen) {
    const std::string path = dir_.path("f");
    kvztest::writeFile(path, "x");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now names another file, as a planted link would make it.
    ASSERT_EQ(::rename(path.c_str(), dir_.path("moved").c_str()), 0);
    kvztest::writeFile(path, "other");
    // 0600 differs from the 0444 to be restored, so a change applied through the name would show.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    od_->set_fl_mode(S_IFREG | 0444);  // read-only: the times still reach it
    od_->set_fl_atime(1000000000);
    od_->set_fl_mtime(1300000000);
    EXPECT_EQ(task_->setFileAttrib(fd, path), 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.path("moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_mtime, 1300000000);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_mtime, 1300000000);
    EXPECT_EQ(supervisor_->count_logs("ZUQ4000W"), 0);
}

TEST_F(FileTaskTest, EachFailureIsWarnedAboutUnderTheShownName) {
    // The invalid handle alone causes the failure; the path only supplies the name in the text.
    EXPECT_EQ(task_->setFileAttrib(-1, "/the/target"), -1);
    const std::string text =
        "ZUQ4000W: The attributes of file '/the/target' cannot be restored. Reason:  errno(9)  Bad file "
        "descriptor\n";
    // One call gives two warnings, so the first failure does not keep the second step from being
    // tried.
    ASSERT_TRUE(wait_logs(text, 2)) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs("ZUQ4000W"), 2);
}

}  // namespace
