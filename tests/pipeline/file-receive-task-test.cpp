// The file receive stages on real threads, writing real files in a temporary folder.
#include "pipeline/file-receive-task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "framework/task/aligned-ace-allocator.h"
#include "tests/pipeline/file-stage-fixture.h"
#include "tests/support/loop-device.h"

namespace {

using kvztest::block;
using kvztest::exists;
using kvztest::readFile;

// Runs a file receive stage on its own thread between a supervisor, which collects log messages,
// done notices and progress records, and a sink that stands as the next stage. Tests put
// BEGIN_OPERATION, data blocks and END_OPERATION into the stage, wait for a done notice or for the
// thread to end, and then compare the files in a scratch folder with the bytes sent. SetUp starts
// a File_Get_Task; a test that needs another stage kind, or counts that begin at zero, calls
// stop() and start() again. Messages carry raw pointers to descriptions, so the fixture keeps the
// descriptions for longer than the stages.
class FileReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    // The stages stop before the former allocator comes back, so blocks they still hold are not
    // freed while another allocator is installed. Tests that never called useAlignedBlocks() leave
    // aligned_ null and the allocator as it was.
    void TearDown() override {
        stop();
        if (aligned_) ACE_Allocator::instance(previous_);
    }

    // Blocks from the aligned allocator, as the restore stages get them. The allocator outlives
    // the stages, so a block still queued when a test ends is freed into a live allocator.
    void useAlignedBlocks() {
        // To be called once per test: another call would destroy the allocator that is installed
        // at that moment and lose the one to go back to.
        aligned_ = std::make_unique<OKR_AlignedAceAllocator>(kB, okr_block_header::kLength);
        // ACE_Allocator::instance(p) installs p and returns the one it replaces, which TearDown
        // needs.
        previous_ = ACE_Allocator::instance(aligned_.get());
    }

    // Builds the chain from its far end: the supervisor first, since the sink and the stage take
    // its raw pointer, then the sink, so that it is open before the stage can pass anything on.
    // Must follow stop() when a chain is already running. With with_successor false the sink still
    // runs, but the stage is the last of its chain.
    template <class Stage = File_Get_Task>
    void start(bool with_successor = true) {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
        sink_ = OKR_CountedPtr<Block_Sink>(new Block_Sink(supervisor_.get()));
        ASSERT_EQ(sink_->open(), 0);
        stage_ = OKR_CountedPtr<File_Task>(new Stage(stage_name<Stage>(), supervisor_.get(), 50, 6));
        if (with_successor) stage_->set_successor(sink_.get());
        ASSERT_EQ(stage_->open(), 0);
    }
    // The name turns up in the stage's own messages: the sequence errors in
    // FailuresLeaveNoNewFileAndSendNoDone are matched from "File_Get_Task(0)::" on.
    template <class Stage>
    static std::string stage_name() {
        return std::is_same_v<Stage, File_Get_Task> ? "File_Get_Task(0)" : "File_Fake_Get_Task(0)";
    }
    // Ends the producer first, then the sink it feeds, then the supervisor both report to. The
    // handles are emptied afterwards, so a second call, such as the one from TearDown, does
    // nothing. Logs and done notices go with the supervisor, so a test has to look at them before
    // calling this.
    void stop() {
        if (stage_) stage_->stop();
        if (sink_) sink_->stop();
        if (supervisor_) supervisor_->stop();
        stage_ = {};
        sink_ = {};
        supervisor_ = {};
    }

    // Describes an object stored as /data/<target> that is to be written to <target> in the
    // scratch folder. The fixed mode and times are values a new file would not get by itself, so
    // finding them on the result shows that the stage applied them. The returned pointer stays
    // valid while own_ grows, as only the unique_ptrs move.
    OKR_Object_Description* object(const std::string& target, int32_t B = kB) {
        own_.push_back(kvztest::describe("/data/" + target, dir_.path(target), B));
        OKR_Object_Description* od = own_.back().get();
        od->set_fl_mode(S_IFREG | 0640);
        od->set_fl_atime(1100000000);
        od->set_fl_mtime(1200000000);
        return od;
    }
    // A restore without a target folder: the stored name, device prefix and all, written in place.
    OKR_Object_Description* inPlace(const std::string& path, int64_t size = 0) {
        own_.push_back(kvztest::describe(path, "\\\\.\\" + path, kB, size));
        OKR_Object_Description* od = own_.back().get();
        od->set_fl_mode(S_IFREG | 0640);
        od->set_fl_atime(1100000000);
        od->set_fl_mtime(1200000000);
        return od;
    }
    // A failed ASSERT returns from this helper only; the calling test runs on and fails at a later
    // check.
    void put(OKR_MB_Handle mb) { ASSERT_NE(stage_->put(mb), -1); }
    void begin(OKR_Object_Description* od) { put(OKR_Task::make_message(BEGIN_OPERATION, od)); }
    void end(OKR_Object_Description* od) { put(OKR_Task::make_message(END_OPERATION, od)); }
    // Each size as one block of kB payload bytes; the bytes sent, in order.
    std::string data(const std::vector<uint32_t>& valid, uint32_t B = kB) {
        std::string all;
        // The payload is B bytes long whatever valid[i] says, and only its first valid[i] bytes go
        // into the expected text. For {kB, 10} two blocks of 65536 bytes are sent and 65546 bytes
        // are expected. The pattern's second argument runs 3, 4, 5 and so on, to tell the blocks
        // apart.
        for (size_t i = 0; i < valid.size(); ++i) {
            const std::string p = kvztest::pattern(B, static_cast<unsigned>(i + 3));
            all += p.substr(0, valid[i]);
            put(block(p, B, valid[i]));
        }
        return all;
    }
    // Counts from the last start(), since each start() makes a new supervisor.
    bool wait_done(size_t n = 1) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    // Searches the numbers received so far as well as later ones, so a message that came before
    // the call is found too.
    bool wait_log(int32_t number) {
        return supervisor_->events.wait([&] {
            return std::find(supervisor_->numbers.begin(), supervisor_->numbers.end(), number) !=
                   supervisor_->numbers.end();
        });
    }
    // For objects that fail: they send no done notice, and the end of the stage's thread is what
    // can be waited for.
    bool thread_ended() {
        return kvztest::poll([&] { return !stage_->is_running(); });
    }

    static constexpr uint32_t kB = 65536;
    // Declared ahead of the stage handles at the bottom: members are destroyed in reverse order,
    // which keeps the allocator alive until the stages are gone.
    std::unique_ptr<OKR_AlignedAceAllocator> aligned_;
    ACE_Allocator* previous_ = nullptr;
    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    // Holds on to clock_, so it has to be declared after it.
    kvz::ScopedClock scoped_clock_{clock_};
    kvztest::Scratch dir_;
    // Stages and done notices refer to these by raw pointer. stop() leaves them alone, so a
    // pointer from object() is good until the end of the test.
    std::vector<std::unique_ptr<OKR_Object_Description>> own_;
    OKR_CountedPtr<Progress_Supervisor> supervisor_;
    OKR_CountedPtr<Block_Sink> sink_;
    OKR_CountedPtr<File_Task> stage_;
};

// Into a target folder (the name there) or without one (the stored name, device prefix and all):
// an existing file, one behind a symbolic link too, is written in place; a missing one is made.
TEST_F(FileReceiveTest, EitherRestoreWritesTheExistingFileInPlaceAndMakesAMissingOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    useAlignedBlocks();
    struct Row {
        const char* name;
        std::string prefix;
    };
    const Row rows[] = {{"into a folder", ""}, {"without a target folder", "\\\\.\\"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh chain for each row lets wait_done(3) count this row's three objects and no
        // earlier ones.
        stop();
        start();
        const std::string folder = dir_.path(row.prefix.empty() ? "folder" : "stored");
        std::filesystem::create_directories(folder + "/elsewhere");
        const std::string owned = folder + "/owned";
        const std::string real = folder + "/elsewhere/real";
        // Both old files are longer than what replaces them: 500000 bytes against 65536 + 65536 +
        // 1000 = 132072, and 70000 against 65546. The exact comparisons below would fail if an old
        // tail were left behind.
        kvztest::writeFile(owned, std::string(500000, 'o'));
        ASSERT_EQ(::chown(owned.c_str(), 1234, 2345), 0);
        // A second name for the same inode. Had the stage put a new file in place of the old one,
        // this name would still show the old bytes.
        ASSERT_EQ(::link(owned.c_str(), (folder + "/owned-hard").c_str()), 0);
        kvztest::writeFile(real, std::string(70000, 'r'));
        ASSERT_EQ(::chown(real.c_str(), 1234, 2345), 0);
        ASSERT_EQ(::symlink(real.c_str(), (folder + "/link").c_str()), 0);
        struct stat ownedBefore {};
        struct stat realBefore {};
        ASSERT_EQ(::stat(owned.c_str(), &ownedBefore), 0);
        ASSERT_EQ(::stat(real.c_str(), &realBefore), 0);

        std::map<std::string, std::string> expected;
        // One row per name below. The last one, {3, 0}, ends with a block that holds nothing, so
        // "new" gets three bytes.
        const std::vector<std::vector<uint32_t>> sizes = {{kB, kB, 1000}, {kB, 10}, {3, 0}};
        const char* const names[] = {"owned", "link", "new"};
        for (size_t i = 0; i < 3; ++i) {
            own_.push_back(kvztest::describe("/data/" + std::string(names[i]),
                                             row.prefix + folder + "/" + names[i], kB));
            OKR_Object_Description* od = own_.back().get();
            od->set_fl_mode(S_IFREG | 0640);
            od->set_fl_atime(1100000000);
            od->set_fl_mtime(1200000000);
            begin(od);
            expected[names[i]] = data(sizes[i]);
            end(od);
        }
        ASSERT_TRUE(wait_done(3)) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();

        for (const auto& [path, before] :
             {std::pair<std::string, struct stat>{owned, ownedBefore}, {real, realBefore}}) {
            SCOPED_TRACE(path);
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            // The same inode, owner and link count mean the file was written through and not
            // replaced; mode and times come from the description.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, 1234u);
            EXPECT_EQ(after.st_gid, 2345u);
            EXPECT_EQ(after.st_nlink, before.st_nlink);
            EXPECT_EQ(after.st_mode & 07777, 0640u);
            EXPECT_EQ(after.st_atime, 1100000000);
            EXPECT_EQ(after.st_mtime, 1200000000);
        }
        EXPECT_TRUE(readFile(owned) == expected["owned"]);
        EXPECT_TRUE(readFile(folder + "/owned-hard") == expected["owned"]);
        EXPECT_TRUE(readFile(real) == expected["link"]);
        struct stat st {};
        // lstat looks at the link itself, which has to be a link still; stat would follow it to
        // the real file.
        ASSERT_EQ(::lstat((folder + "/link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(::stat((folder + "/new").c_str(), &st), 0);
        // The test runs as root, so a file made by the stage belongs to user 0.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, 1200000000);
        EXPECT_TRUE(readFile(folder + "/new") == expected["new"]);
        // Nothing was made beside them.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "link", "new", "owned", "owned-hard"}));
    }
}

TEST_F(FileReceiveTest, AStubNameWithTheDevicePrefixRestoresToItsLocalPath) {
    // A restore without a target gives the stored name, device prefix and all.
    own_.push_back(kvztest::describe("/data/stub", "\\\\.\\" + dir_.path("stub"), kB));
    OKR_Object_Description* od = own_.back().get();
    od->set_fl_mode(S_IFREG | 0600);
    begin(od);
    const std::string expected = data({1000});
    end(od);
    ASSERT_TRUE(wait_done()) << supervisor_->all_logs();
    EXPECT_TRUE(readFile(dir_.path("stub")) == expected);
    EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
}

TEST_F(FileReceiveTest, ADeviceIsWrittenAsItIsAndOneTooSmallIsRefusedUntouched) {
    // The device has 16 * 65536 = 1048576 bytes, which both halves of the test measure against.
    kvztest::LoopDevice loop(dir_.path("image"), 16 * kB);
    if (!loop.skipReason().empty()) GTEST_SKIP() << loop.skipReason();
    useAlignedBlocks();
    struct stat node {};
    ASSERT_EQ(::stat(loop.path().c_str(), &node), 0);
    // 512 bytes less than the device holds, so that the end of the device can be checked for bytes
    // written past the data.
    OKR_Object_Description* od = inPlace(loop.path(), 16 * kB - 512);
    od->set_fl_mode(S_IFBLK | 0604);
    begin(od);
    // Fifteen full blocks and one of 65024 valid bytes: 983040 + 65024 = 1048064, the size given
    // in the description.
    std::vector<uint32_t> sizes(15, kB);
    sizes.push_back(kB - 512);
    const std::string expected = data(sizes);
    end(od);
    ASSERT_TRUE(wait_done()) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
    struct stat st {};
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, node.st_rdev);
    EXPECT_EQ(st.st_mode, node.st_mode);  // the node is left alone
    // A regular file would have been given the description's time; a device node is not.
    EXPECT_NE(st.st_mtime, 1200000000);
    const std::string back = readFile(loop.path());
    ASSERT_EQ(back.size(), static_cast<size_t>(16 * kB));
    EXPECT_TRUE(back.substr(0, expected.size()) == expected);
    EXPECT_EQ(back.substr(expected.size()), std::string(512, '\0'));  // past the data: as it was

    // The data of a bigger device does not fit: refused before a byte is written.
    stop();
    start();
    // One byte more than the device holds, 1048577 against 1048576. The size in the description is
    // enough for the refusal, as a single block is sent.
    OKR_Object_Description* big = inPlace(loop.path(), 16 * kB + 1);
    big->set_fl_mode(S_IFBLK | 0604);
    begin(big);
    data({kB});
    end(big);
    ASSERT_TRUE(thread_ended());
    const std::string refused = "ZUQ4001E: File '" + loop.path() +
                                "' cannot be created. Reason:  errno(28)  No space left on device\n";
    // The stage's thread may end before its parent has taken the message.
    EXPECT_EQ(supervisor_->count_logs_reaching(refused, 1), 1) << supervisor_->all_logs();
    EXPECT_TRUE(supervisor_->done.empty());
    // Reads the whole device again: the block sent after the refusal must not have changed a byte.
    EXPECT_TRUE(readFile(loop.path()) == back);
}

TEST_F(FileReceiveTest, ObjectsOfNoBytesEmptyBlocksAndStrayBlocks) {
    put(block("stray", kB, 5));  // before any BEGIN_OPERATION: dropped
    OKR_Object_Description* empty = object("empty");
    begin(empty);
    end(empty);
    OKR_Object_Description* small = object("small");
    begin(small);
    // The empty blocks before and after add nothing, so the file is the 1000 bytes of the middle
    // block.
    const std::string expected = data({0, 1000, 0});
    end(small);
    put(block("late", kB, 4));  // after the end: dropped
    ASSERT_TRUE(wait_done(2)) << supervisor_->all_logs();
    EXPECT_TRUE(exists(dir_.path("empty")));
    EXPECT_EQ(readFile(dir_.path("empty")), "");
    EXPECT_TRUE(readFile(dir_.path("small")) == expected);
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"empty", "small"}));
    EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
    EXPECT_TRUE(stage_->is_running());
}

TEST_F(FileReceiveTest, FailuresLeaveNoNewFileAndSendNoDone) {
    // "busy" becomes a folder with something in it, which cannot be opened as a file for writing.
    // It is also the one name that may remain after each case.
    std::filesystem::create_directories(dir_.path("busy/inside"));
    struct Case {
        std::string target;
        std::vector<std::string> steps;  // begin, data, bad-length, too-long, end
        std::string text;
        bool givenUp = false;  // a lasting cause of the target's own: not to be tried again
    };
    const std::string missing = dir_.path("nodir/target");
    // The first two cases fail at BEGIN_OPERATION because of the target and mark the description;
    // the others fail on a bad block or a bad order of messages and leave it unmarked. For "busy"
    // the data and the end are sent regardless, and put() still expects them to be accepted.
    const Case cases[] = {
        {"nodir/target",
         {"begin"},
         "ZUQ4001E: File '" + missing + "' cannot be created. Reason:  errno(2)  No such file or directory\n",
         true},
        {"busy",
         {"begin", "data", "end"},
         "ZUQ4001E: File '" + dir_.path("busy") + "' cannot be created. Reason:  errno(21)  Is a directory\n",
         true},
        {"t", {"begin", "data", "bad-length"}, "where the object's blocks have"},
        {"t", {"begin", "too-long"}, "a block says it holds"},
        {"t",
         {"begin", "begin"},
         "File_Get_Task(0)::begin_operation(mb):\n Invalid event sequence (file_.get() == NULL not "
         "satisfied)."},
        {"t",
         {"end"},
         "File_Get_Task(0)::end_operation(mb):\n Invalid event sequence (file_.get() != NULL not "
         "satisfied)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        stop();
        start();
        // A new description for each case, since the refusal mark is kept on the description and
        // would carry over.
        OKR_Object_Description* od = object(c.target);
        for (const std::string& s : c.steps) {
            if (s == "begin") begin(od);
            if (s == "data") data({kB, 10});
            if (s == "end") end(od);
            // One byte short of the stage's block length: 65535 where the earlier blocks had
            // 65536.
            if (s == "bad-length") put(block("x", kB - 1, 1));
            // The length is right, but the block claims 65537 valid bytes out of 65536.
            if (s == "too-long") put(block("x", kB, kB + 1));
        }
        ASSERT_TRUE(thread_ended());
        EXPECT_TRUE(supervisor_->events.wait([&] { return supervisor_->count_logs_locked(c.text) >= 1; }))
            << supervisor_->all_logs();
        EXPECT_TRUE(supervisor_->done.empty());
        // Nothing went on to the next stage, not even an END for the object that failed.
        EXPECT_EQ(sink_->summary(), "");
        EXPECT_EQ(od->targetRefused(), c.givenUp);
        // A second BEGIN_OPERATION leaves the open file as it is, until the stage goes.
        stop();
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"busy"});
    }
}

// Another user's link as the target folder, in a folder that everybody can write: ZUQ4001E, and
// the description says the target was refused (so the service gives it up at once).
TEST_F(FileReceiveTest, ARefusedTargetIsReportedAndMarkedOnItsDescription) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted link belongs to another user";
    std::filesystem::create_directories(dir_.path("open"));
    std::filesystem::create_directories(dir_.path("elsewhere"));
    // World-writable with the sticky bit, like a shared temporary folder.
    ASSERT_EQ(::chmod(dir_.path("open").c_str(), 01777), 0);
    // The link leads to a folder that exists, so following it would succeed. The refusal therefore
    // comes from the link, not from a missing folder.
    ASSERT_EQ(::symlink("../elsewhere", dir_.path("open/rest").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change "elsewhere".
    ASSERT_EQ(::lchown(dir_.path("open/rest").c_str(), 1234, 1234), 0);
    OKR_Object_Description* od = object("open/rest/t");
    begin(od);
    ASSERT_TRUE(thread_ended());
    const std::string refused = "ZUQ4001E: File '" + dir_.path("open/rest/t") +
                                "' cannot be created. Reason:  errno(13)  Permission denied\n";
    EXPECT_EQ(supervisor_->count_logs_reaching(refused, 1), 1) << supervisor_->all_logs();
    EXPECT_TRUE(od->targetRefused());
    EXPECT_TRUE(supervisor_->done.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path("elsewhere/t")));
}

// A write that fails mid-way is reported with the file's error; the existing file keeps its bytes,
// its inode and its links, and nothing else is left in the folder.
TEST_F(FileReceiveTest, AFullDiskFailsTheObjectWithTheFilesError) {
    stop();  // the child starts threads of its own
    // The threadsafe style runs the test program anew for the child, which goes through this test
    // up to the EXPECT_EXIT. That avoids forking a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Files may grow to 3 * 65536 = 196608 bytes. With SIGXFSZ ignored, a write past that
        // fails with errno 27 instead of killing the child, which stands in for a disk that runs
        // full.
        struct rlimit limit {
            3 * kB, 3 * kB
        };
        // Codes 2, 3 and 4 tell which step of the preparation failed, and 1 means that a check
        // below did. _Exit ends the child without running destructors or TearDown.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        start();
        kvztest::writeFile(dir_.path("target"), "old");
        if (::link(dir_.path("target").c_str(), dir_.path("hard").c_str()) != 0) std::_Exit(3);
        struct stat before {};
        if (::stat(dir_.path("target").c_str(), &before) != 0) std::_Exit(4);
        OKR_Object_Description* od = object("target");
        begin(od);
        // Three full blocks reach the limit exactly, and the fourth goes over it.
        const std::string sent = data({kB, kB, kB, kB, 7});
        end(od);
        struct stat after {};
        // The order matters: the conditions run from left to right, so the message is awaited
        // before the logs are counted, and the thread has ended before the files are looked at.
        const bool ok = wait_log(202) &&
                        supervisor_->count_logs(
                            "ZUQ4002E: Error during restore of file ' /data/target'. Reason:  "
                            "errno(27)  File too large\n") == 1 &&
                        supervisor_->done.empty() && thread_ended() &&
                        ::stat(dir_.path("target").c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                        readFile(dir_.path("hard")) == "old" &&
                        dir_.names() == std::vector<std::string>{"hard", "target"};
        if (!ok) fprintf(stderr, "%s", supervisor_->all_logs().c_str());
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileReceiveTest, AnEndWithoutABlockMakesOneOnlyForASuccessor) {
    for (bool with_successor : {true, false}) {
        SCOPED_TRACE(with_successor);
        stop();
        start(with_successor);
        // With the thread gone, the direct calls below cannot run at the same time as the stage's
        // own work.
        stage_->stop();  // the test thread calls the operations itself
        OKR_Object_Description* od = object(with_successor ? "a" : "b");
        stage_->begin_operation(OKR_Task::make_message(BEGIN_OPERATION, od));
        // An empty handle means there is no END message to pass on. With a successor the stage has
        // to make one, which carries no description; without one the done notice is enough.
        stage_->end_operation(OKR_MB_Handle());
        ASSERT_TRUE(wait_done());
        EXPECT_TRUE(
            exists(od->savename() == kvz::fromMultibyte(dir_.path("a")) ? dir_.path("a") : dir_.path("b")));
        if (with_successor) {
            ASSERT_TRUE(sink_->wait_kind("END"));
            EXPECT_EQ(sink_->entries[0].description, nullptr);
        } else {
            EXPECT_EQ(sink_->summary(), "");
        }
    }
}

TEST_F(FileReceiveTest, ProgressReachesTheParentUnderTheObjectsName) {
    for (bool fake : {false, true}) {
        SCOPED_TRACE(fake);
        stop();
        fake ? start<File_Fake_Get_Task>() : start<File_Get_Task>();
        OKR_Object_Description* od = object(fake ? "fake" : "real");
        begin(od);
        // Sent under a name that is not the object's, to show that the stage puts the object's
        // name in its place and keeps the byte count.
        auto* p = new OKR_Progress_Info;
        p->setName(u"storage name");
        p->setBytes(0, 77);
        put(OKR_Task::make_message(PROGRESS_MESSAGE, p));
        end(od);
        ASSERT_TRUE(wait_done());
        ASSERT_EQ(supervisor_->records.size(), 1u);
        EXPECT_EQ(supervisor_->records[0].getName(), u"/data/" + kvz::fromMultibyte(fake ? "fake" : "real"));
        EXPECT_EQ(supervisor_->records[0].getBytes().lo, 77u);
        ASSERT_TRUE(sink_->wait_kind("END"));
        // The progress record went to the supervisor alone; the sink saw just the END.
        EXPECT_EQ(sink_->summary(), "END ");
    }
}

TEST_F(FileReceiveTest, TheTestModeWritesNothingAndStillReportsEachObject) {
    stop();
    start<File_Fake_Get_Task>();
    // Exists beforehand so the test can show that the test mode neither changes a file that is
    // there nor makes "new".
    kvztest::writeFile(dir_.path("kept"), "kept");
    for (const char* name : {"kept", "new"}) {
        OKR_Object_Description* od = object(name);
        begin(od);
        data({kB, 100});
        end(od);
    }
    ASSERT_TRUE(wait_done(2)) << supervisor_->all_logs();
    // The notices come in the order the objects were sent, and each points to the very description
    // that was put.
    EXPECT_EQ(supervisor_->done[0].description(), own_[0].get());
    EXPECT_EQ(supervisor_->done[1].description(), own_[1].get());
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(dir_.path("kept")), "kept");
    ASSERT_TRUE(sink_->wait_kind("END", 2));
    EXPECT_EQ(sink_->summary(), "END END ");
}

}  // namespace
