// The file send stage on a real thread, reading real files into a recording sink.
#include "pipeline/file-send-task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/task/zuq-exception.h"
#include "platform/os/disks.h"
#include "tests/pipeline/file-stage-fixture.h"
#include "tests/support/loop-device.h"

namespace {

using kvztest::describe;

// Each test drives one stage on its own thread: a file description is queued, the stage reads the
// file and passes messages to the sink, and the sink's record is compared with what was expected.
// Members are destroyed in reverse order, so the descriptions in own_ and the scratch folder
// outlast the stage that works on them.
class FileSendTest : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    void TearDown() override { stop(); }

    // The supervisor comes first because sink and stage are built on it, and the successor is set
    // before the stage opens, so its thread has somewhere to send from the start. With
    // keep_payload false the tests look only at counts and totals, which suits large files.
    void start(bool keep_payload) {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
        sink_ = OKR_CountedPtr<Block_Sink>(new Block_Sink(supervisor_.get(), keep_payload));
        ASSERT_EQ(sink_->open(), 0);
        stage_ =
            OKR_CountedPtr<File_Send_Task>(new File_Send_Task("File_Send_Task(0)", supervisor_.get(), 50, 5));
        stage_->set_successor(sink_.get());
        ASSERT_EQ(stage_->open(), 0);
    }
    // The pointers are emptied at the end and tested at the start, so a second call does nothing.
    // Tests rely on this: they call it before a fresh start, and TearDown calls it again.
    void stop() {
        if (stage_) stage_->stop();
        if (sink_) sink_->stop();
        if (supervisor_) supervisor_->stop();
        stage_ = {};
        sink_ = {};
        supervisor_ = {};
    }

    // Writes the file and records its real length in the description. Use add() instead when the
    // path must stay missing or already holds something that must not be overwritten.
    OKR_Object_Description* file(const std::string& name, const std::string& bytes, int32_t block) {
        kvztest::writeFile(dir_.path(name), bytes);
        return add(name, block, static_cast<int64_t>(bytes.size()));
    }
    // The messages carry a bare pointer, so own_ keeps each description until the fixture goes,
    // even across stop() and start(). Holding them by unique_ptr keeps earlier pointers valid when
    // the vector grows.
    OKR_Object_Description* add(const std::string& name, int32_t block, int64_t size = 0) {
        own_.push_back(describe(dir_.path(name), dir_.path(name + ".back"), block, size));
        return own_.back().get();
    }
    // Success means only that the message was queued. The file is read later on the stage's
    // thread, so a test has to wait for an END or a log number before it checks results.
    void put(OKR_Object_Description* od) {
        ASSERT_NE(stage_->put(OKR_Task::make_message(BEGIN_OPERATION, od)), -1);
    }
    // Used where a failure ends the work and no END will arrive to wait for.
    bool wait_log(int32_t number) {
        return supervisor_->events.wait([&] {
            return std::find(supervisor_->numbers.begin(), supervisor_->numbers.end(), number) !=
                   supervisor_->numbers.end();
        });
    }
    // Copies the record under the sink's mutex, so a test can walk the result while the sink may
    // still be adding to its own list.
    std::vector<Block_Sink::Entry> entries() {
        std::lock_guard<std::mutex> lock(sink_->events.mutex);
        return sink_->entries;
    }
    std::vector<OKR_Progress_Info> progress() {
        std::vector<OKR_Progress_Info> out;
        for (const auto& e : entries())
            if (e.kind == "PROGRESS") out.push_back(e.progress);
        return out;
    }
    // The stage's thread ended: a block put now is dropped at once.
    void expect_thread_ended() {
        EXPECT_TRUE(kvztest::poll([&] { return !stage_->is_running(); }));
    }

    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_clock_{clock_};
    kvztest::Scratch dir_;
    std::vector<std::unique_ptr<OKR_Object_Description>> own_;
    OKR_CountedPtr<Progress_Supervisor> supervisor_;
    OKR_CountedPtr<Block_Sink> sink_;
    OKR_CountedPtr<File_Send_Task> stage_;
};

TEST_F(FileSendTest, FilesBecomeFullSizeBlocksWithTheirValidLengths) {
    constexpr int32_t B = 4096;
    struct Case {
        size_t size;
        std::vector<uint32_t> valid;
    };
    // An empty file gives no data block at all, and an exact multiple gives no empty block after
    // the last full one. For 2 * B + 1 = 8193 bytes the blocks hold 4096, 4096 and 1 valid bytes.
    const Case cases[] = {
        {0, {}},
        {3 * B, {B, B, B}},
        {2 * B + 1, {B, B, 1}},
        {100, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // SetUp has already started a stage, and a sink keeps all it received, so each case needs
        // a new set or its summary would include the case before.
        stop();
        start(true);
        const std::string bytes = kvztest::pattern(c.size, static_cast<unsigned>(c.size));
        OKR_Object_Description* od = file("f" + std::to_string(c.size), bytes, B);
        put(od);
        ASSERT_TRUE(sink_->wait_kind("END")) << supervisor_->all_logs();
        // The summary folds consecutive data blocks into one count. The 8193 byte file gives
        // "BEGIN DATA*3 PROGRESS END ", the empty one "BEGIN PROGRESS END ", both with the closing
        // space.
        std::string expected = "BEGIN ";
        if (!c.valid.empty()) expected += "DATA*" + std::to_string(c.valid.size()) + " ";
        EXPECT_EQ(sink_->summary(), expected + "PROGRESS END ");
        std::vector<uint32_t> valid;
        for (const auto& e : entries()) {
            if (e.kind != "DATA") continue;
            valid.push_back(e.valid);
            // The message length stays header plus full block even when only one byte is valid.
            // The receiver must go by the valid length, and the rest of the block has to be zero.
            EXPECT_EQ(e.length, okr_block_header::kLength + B);
            EXPECT_TRUE(e.header_zero);
            EXPECT_TRUE(e.tail_zero);
        }
        EXPECT_EQ(valid, c.valid);
        EXPECT_TRUE(sink_->bytes == bytes);
        const auto p = progress();
        // All these files are far below ten mebibytes, so the final report is the only one.
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].getBytes().lo, c.size);
        EXPECT_EQ(p[0].getId(), 5);
        EXPECT_EQ(p[0].getName(), od->fileName());
        EXPECT_EQ(p[0].getTotalSize(), static_cast<double>(c.size));
        // A nonzero end time marks the final report; intermediate ones carry zero, which the ten
        // mebibyte test uses to tell them apart.
        EXPECT_NE(p[0].getEndTime(), 0u);
        EXPECT_GE(p[0].getEndTime(), p[0].getStartTime());
        const auto& front = entries().front();
        EXPECT_EQ(front.description, od);
        EXPECT_EQ(entries().back().description, od);
    }
}

TEST_F(FileSendTest, TheFileStatusIsRecordedInTheObjectInfo) {
    OKR_Object_Description* od = file("f", "abc", 4096);
    const std::string path = dir_.path("f");
    // Sets the mode explicitly, so the expected value does not depend on the umask in force when
    // the file was written.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Access time first, then modification time. They differ so that a swap of the two fields
    // would show. Reading the file can move its access time, so the old value is expected only
    // from a status taken before the first read.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    // The change time cannot be set by hand, and both chmod and utimensat move it, so it is read
    // back after them and before the stage runs.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    put(od);
    ASSERT_TRUE(sink_->wait_kind("END"));
    EXPECT_EQ(od->fl_mode(), static_cast<int32_t>(S_IFREG | 0640));
    EXPECT_EQ(od->fl_atime(), 1000000000);
    EXPECT_EQ(od->fl_mtime(), 1200000000);
    EXPECT_EQ(od->fl_ctime(), static_cast<int32_t>(st.st_ctime));
    // User and group ids pass through a signed 16 bit value: 1000 stays 1000, while 65534 becomes
    // -2. The expectation repeats that narrowing so the test holds under any account.
    EXPECT_EQ(od->fl_uid(), static_cast<int32_t>(static_cast<int16_t>(st.st_uid)));
    EXPECT_EQ(od->fl_gid(), static_cast<int32_t>(static_cast<int16_t>(st.st_gid)));
    EXPECT_EQ(od->fl_dev(), static_cast<uint32_t>(kvz::os::Disks::foldDevice(st.st_dev)));
    EXPECT_EQ(od->fl_size(), 3);  // not the stage's to change
}

TEST_F(FileSendTest, ProgressEveryTenMebibytesAndAFinalReport) {
    const std::string bytes = kvztest::pattern(25 * 1048576);
    struct Case {
        int32_t block;
        std::vector<size_t> after;  // data blocks before each intermediate report
    };
    // A report follows the first block that reaches each multiple of ten mebibytes. With 3 MiB
    // blocks that is block 4 (12 MiB) and block 7 (21 MiB). Counting ten from the previous report
    // would instead need 22 MiB and give block 8, so this case pins the rule down.
    const Case cases[] = {{1048576, {10, 20}}, {3145728, {4, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        stop();
        start(false);
        put(file("big", bytes, c.block));
        ASSERT_TRUE(sink_->wait_kind("END"));
        std::vector<size_t> after;
        size_t blocks = 0;
        std::vector<Block_Sink::Entry> reports;
        for (const auto& e : entries()) {
            if (e.kind == "DATA") ++blocks;
            if (e.kind == "PROGRESS") {
                reports.push_back(e);
                // Notes how many data blocks had gone by when an intermediate report arrived,
                // which also proves its place in the message order.
                if (e.progress.getEndTime() == 0) after.push_back(blocks);
            }
        }
        EXPECT_EQ(after, c.after);
        ASSERT_EQ(reports.size(), c.after.size() + 1);
        EXPECT_EQ(reports.back().progress.getBytes().lo, bytes.size());
        // The report tells the bytes really sent, not the round threshold: 4 blocks of 3145728
        // make 12582912, not 10485760.
        EXPECT_EQ(reports[0].progress.getBytes().lo, c.after[0] * static_cast<size_t>(c.block));
        EXPECT_EQ(sink_->total, bytes.size());
    }
}

TEST_F(FileSendTest, ASparseFilePastFourGibibytesIsCountedInSixtyFourBits) {
    stop();
    start(false);
    // Holes read fast from memory; a disk file system zero-fills each page it reads.
    kvztest::Scratch shm("/dev/shm");
    // Falls back to the ordinary scratch folder when none could be had in shared memory; the
    // result is the same, only slower.
    kvztest::Scratch& dir = shm.dir().empty() ? dir_ : shm;
    const std::string path = dir.path("sparse");
    // One byte past 4 GiB, 4294967297, so that both halves of a split 64 bit counter must be
    // right. The shift needs the 64 bit operand, as it would overflow an int.
    const int64_t size = (int64_t{1} << 32) + 1;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing just the last byte sets the file's length and leaves everything before it a hole
        // that takes up no space.
        ASSERT_EQ(::pwrite(fd, "z", 1, size - 1), 1);
        ::close(fd);
    }
    constexpr int32_t B = 8 * 1048576;
    own_.push_back(describe(path, path + ".back", B, size));
    put(own_.back().get());
    ASSERT_TRUE(sink_->wait_kind("END")) << supervisor_->all_logs();
    const auto all = entries();
    size_t blocks = 0;
    for (const auto& e : all) blocks += e.kind == "DATA";
    // 4 GiB in 8 MiB blocks makes 512 full blocks, and the single byte left over makes one more.
    EXPECT_EQ(blocks, 513u);
    EXPECT_EQ(sink_->total, static_cast<uint64_t>(size));
    const auto p = progress();
    ASSERT_FALSE(p.empty());
    // The total is hi * 2^32 + lo, so 4294967297 splits into 1 and 1. A 32 bit counter would have
    // wrapped and left hi at zero.
    EXPECT_EQ(p.back().getBytes().hi, 1u);
    EXPECT_EQ(p.back().getBytes().lo, 1u);
    EXPECT_EQ(p.back().getTotalSize(), static_cast<double>(size));
    // The multiples of ten up to 4096 MiB number 409. A block of 8 MiB is smaller than the
    // interval, so no block passes two multiples and none is skipped.
    EXPECT_EQ(p.size(), 410u);  // 4096 MiB / 10 MiB intermediate reports, then the final one
    // Searched from the back because the final report and END follow the last data block.
    const auto last = std::find_if(all.rbegin(), all.rend(), [](const auto& e) { return e.kind == "DATA"; });
    EXPECT_EQ(last->valid, 1u);
}

TEST_F(FileSendTest, FailuresBeforeTheFileSendNothingAndEndTheThread) {
    std::filesystem::create_directory(dir_.path("dir"));
    // The number is the message the test waits for, the text a part of the log, and sent the
    // summary of what the sink may have received by then.
    struct Case {
        std::string name;
        int32_t block;
        int32_t header;
        int32_t number;
        std::string text;
        std::string sent;
    };
    const std::string missing = dir_.path("missing");
    // A FIFO would hold the open until a writer comes: it is refused before anything is sent.
    ASSERT_EQ(::mkfifo(dir_.path("fifo").c_str(), 0600), 0);
    // A folder can be opened, so BEGIN has gone out before its first read fails; the other cases
    // fail earlier and send nothing. Header length 20 is accepted and 19 is one too short. The
    // 0x7fffffff block is positive and passes the first check, but with its header it exceeds the
    // largest record.
    const Case cases[] = {
        {"missing", 4096, 20, 15, "ZUQ0032E: Error opening file " + missing + ": No such file or directory\n",
         ""},
        {"dir", 4096, 20, 207,
         "ZUQ4007E: File '" + dir_.path("dir") + "' cannot be read Reason:  errno(21)  Is a directory\n",
         "BEGIN "},
        {"fifo", 4096, 20, 16, "ZUQ0033E: Error opening file " + dir_.path("fifo") + ": Invalid argument\n",
         ""},
        {"f", 0, 20, 301, "(block > 0) not satisfied.", ""},
        {"f", -4096, 20, 301, "(block > 0) not satisfied.", ""},
        {"f", 4096, 19, 301, "(header >= static_cast<int64_t>(okr_block_header::kLength)) not satisfied.",
         ""},
        {"f", 0x7fffffff, 20, 301, "(block + header <= kMaxRecord) not satisfied.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        stop();
        start(true);
        // Only these rows need a readable file: they must fail because of their block or header
        // length, not because of the path.
        if (c.name == "f") kvztest::writeFile(dir_.path("f"), "abc");
        OKR_Object_Description* od = add(c.name, c.block);
        // Must come before put(), since the stage's thread may read the description as soon as it
        // is queued.
        od->set_iHeaderLength(c.header);
        put(od);
        ASSERT_TRUE(wait_log(c.number)) << supervisor_->all_logs();
        EXPECT_GE(supervisor_->count_logs(c.text), 1) << supervisor_->all_logs();
        expect_thread_ended();
        // The stage's thread having ended does not mean that the sink has recorded its last
        // message, so BEGIN is waited for before the summary is compared.
        if (!c.sent.empty()) {
            EXPECT_TRUE(sink_->wait_kind("BEGIN"));
        }
        EXPECT_EQ(sink_->summary(), c.sent);
    }
}

TEST_F(FileSendTest, ABlockDeviceIsReadUpToTheSizeItTellsWhichBecomesTheObjectsSize) {
    constexpr int32_t B = 4096;
    // 12800 bytes: a whole number of 512 byte sectors, as a device needs, but not of 4096 byte
    // blocks, so the last block is partly filled.
    constexpr off_t kSize = 3 * B + 512;
    kvztest::LoopDevice loop(dir_.path("image"), kSize);
    // Loop devices are not available everywhere; the test is then skipped rather than failed.
    if (!loop.skipReason().empty()) GTEST_SKIP() << loop.skipReason();
    const std::string bytes = kvztest::pattern(kSize, 9);
    {
        const int fd = ::open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        // Pushes the pattern out to the device before the stage opens it through a descriptor of
        // its own.
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    // The service knows no size for a device.
    own_.push_back(describe(loop.path(), "\\\\.\\" + loop.path(), B, 0));
    OKR_Object_Description* od = own_.back().get();
    put(od);
    ASSERT_TRUE(sink_->wait_kind("END")) << supervisor_->all_logs();
    EXPECT_EQ(sink_->summary(), "BEGIN DATA*4 PROGRESS END ");
    std::vector<uint32_t> valid;
    for (const auto& e : entries())
        if (e.kind == "DATA") valid.push_back(e.valid);
    EXPECT_EQ(valid, (std::vector<uint32_t>{B, B, B, 512}));
    EXPECT_TRUE(sink_->bytes == bytes);
    // Unlike for a regular file, the stage does write the size here: it was described as 0 and
    // must now be 12800, the same value the report gives as total.
    EXPECT_EQ(od->fl_size(), kSize);
    // The top four bits of the mode hold the file type, and 0x6000 is a block device.
    EXPECT_EQ(od->fl_mode() & 0xf000, 0x6000);
    const auto p = progress();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].getBytes().lo, static_cast<uint32_t>(kSize));
    EXPECT_EQ(p[0].getTotalSize(), static_cast<double>(kSize));
    EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
}

TEST_F(FileSendTest, ADeviceThatTellsNoSizeIsRefusedInsteadOfReadWithoutEnd) {
    // /dev/zero never ends a read; a character device tells no size.
    own_.push_back(describe("/dev/zero", dir_.path("zero.back"), 4096, 0));
    put(own_.back().get());
    ASSERT_TRUE(wait_log(16)) << supervisor_->all_logs();
    EXPECT_EQ(
        supervisor_->count_logs("ZUQ0033E: Error opening file /dev/zero: Inappropriate ioctl for device\n"),
        1)
        << supervisor_->all_logs();
    expect_thread_ended();
    // Not even BEGIN may reach the sink, so the refusal has to come before the object is
    // announced.
    EXPECT_EQ(sink_->summary(), "");
}

TEST_F(FileSendTest, AnUnreadableFileIsRefusedBeforeAnythingIsSent) {
    // The check runs as an unprivileged user; as root that needs a child that gives root up.
    const std::string path = dir_.path("secret");
    kvztest::writeFile(path, "secret");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Other users must be able to pass through the folder. Otherwise the same "Permission denied"
    // could come from the folder, and the test would say nothing about the file.
    ASSERT_EQ(::chmod(dir_.dir().c_str(), 0755), 0);
    // The child starts threads of its own; none of the parent's may be copied into it.
    stop();
    // In this style the child runs the test program anew up to the EXPECT_EXIT, instead of
    // carrying on from a plain fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 tells a failure to give up root from a failed check, which is 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        start(true);
        // add() and not file(), which would try to write the file that is now unreadable.
        put(add("secret", 4096));
        const bool ok =
            wait_log(15) &&
            supervisor_->count_logs("Error opening file " + path + ": Permission denied\n") == 1 &&
            sink_->summary().empty();
        if (!ok) fprintf(stderr, "%s", supervisor_->all_logs().c_str());
        // Leaves at once without running destructors or exit handlers, while the stage's and
        // sink's threads are still alive.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileSendTest, AFileChangedWhileTheStageWaitsAtAFullQueueSendsExactlyWhatWasRead) {
    constexpr int32_t B = 4096;
    const std::string bytes = kvztest::pattern(20 * B);
    for (const std::string change : {"truncate", "unlink"}) {
        SCOPED_TRACE(change);
        stop();
        start(true);
        // Room for three messages of 4096 + 20 bytes, 12348 in all. Against a file of 20 blocks
        // this makes the stage wait long before the end. Limit and gate are set before put(), or
        // the file could be through already.
        sink_->msg_queue()->high_water_mark(3 * (B + okr_block_header::kLength));
        sink_->close_gate();
        OKR_Object_Description* od = file("f", bytes, B);
        put(od);
        // The sink holds one block, its queue is full, and the stage waits with one more block.
        ASSERT_TRUE(kvztest::poll([&] { return sink_->msg_queue()->is_full(); }));
        const std::string path = dir_.path("f");
        // Truncating makes the stage's next read meet the end of the file. Unlinking removes only
        // the name: the open descriptor still reaches all the data.
        if (change == "truncate") {
            ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        sink_->open_gate();
        ASSERT_TRUE(sink_->wait_kind("END")) << supervisor_->all_logs();
        const auto p = progress();
        ASSERT_EQ(p.size(), 1u);
        // The report has to match what was sent, not the size the file had when it was described.
        EXPECT_EQ(p[0].getBytes().lo, sink_->bytes.size());
        EXPECT_TRUE(sink_->bytes == bytes.substr(0, sink_->bytes.size()));
        if (change == "truncate") {
            EXPECT_LT(sink_->bytes.size(), bytes.size());
            // The blocks read before the truncation were all full, and nothing partial may follow
            // them.
            EXPECT_EQ(sink_->bytes.size() % B, 0u);
        } else {
            EXPECT_EQ(sink_->bytes.size(), bytes.size());
        }
    }
}

// A read error in the middle of a file: the blocks read so far have gone on, the thread ends with
// ZUQ4007E naming the file (its read error: a fault of that file, which its set tries again), and no
// END_OPERATION commits the object.
TEST_F(FileSendTest, AReadErrorMidFileEndsTheThreadWithThatFilesErrorAndNoEnd) {
    constexpr int32_t B = 4096;
    const std::string bytes = kvztest::pattern(20 * B);
    sink_->msg_queue()->high_water_mark(3 * (B + okr_block_header::kLength));
    sink_->close_gate();
    put(file("f", bytes, B));
    ASSERT_TRUE(kvztest::poll([&] { return sink_->msg_queue()->is_full(); }));
    // The stage waits with a block of the open file: the file's descriptor turns into a folder's,
    // so that its next read fails.
    const std::string path = dir_.path("f");
    int fd = -1;
    // Looks through this process's own descriptors for the one whose link leads to the file; that
    // is the one the stage holds open. The error code form keeps an entry that vanishes during the
    // walk from throwing, and if nothing matches fd stays -1 and the next check stops the test.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) fd = std::stoi(entry.path().filename());
    }
    ASSERT_GE(fd, 0);
    const int folder = ::open(dir_.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // dup3 replaces the descriptor in one step, so the number is never free for another thread to
    // take. The stage keeps using the same number, now a folder, and its next read gives errno 21.
    ASSERT_EQ(::dup3(folder, fd, O_CLOEXEC), fd);
    ::close(folder);
    sink_->open_gate();
    ASSERT_TRUE(wait_log(207)) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs("ZUQ4007E: File '" + path +
                                      "' cannot be read Reason:  errno(21)  Is a directory\n"),
              1)
        << supervisor_->all_logs();
    expect_thread_ended();
    const std::string summary = sink_->summary();
    EXPECT_EQ(summary.rfind("BEGIN DATA*", 0), 0u) << summary;
    EXPECT_EQ(summary.find("END"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("PROGRESS"), std::string::npos) << summary;
    EXPECT_GT(sink_->bytes.size(), 0u);
    EXPECT_LT(sink_->bytes.size(), bytes.size());
    // What did arrive must be an unbroken beginning of the file.
    EXPECT_TRUE(sink_->bytes == bytes.substr(0, sink_->bytes.size()));
}

// An entry checked and then gone or changed before the open: a lasting fault of its own (ZUQ0031W
// gone, ZUQ0032E otherwise), not an internal error of the run.
TEST_F(FileSendTest, AnEntryThatCannotBeOpenedAfterItsCheckIsItsOwnLastingFault) {
    ASSERT_EQ(::mkfifo(dir_.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        int32_t number;
        std::string text;
    };
    const Case cases[] = {
        {"gone", 14, "ZUQ0031W: Object not found or not accessible: " + dir_.path("gone") + " .\n"},
        {"fifo", 15, "ZUQ0032E: Error opening file " + dir_.path("fifo") + ": Invalid argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Called directly on the test's thread, past the queue and the check made there, to
            // stand for an entry that changed in between. The fault therefore arrives as an
            // exception, and a FIFO gives number 15 here where the queued path gives 16.
            stage_->send_file(kvz::widen(dir_.path(c.name)));
            ADD_FAILURE() << "no failure";
        } catch (const ZUQException& e) {
            // The unique_ptr takes over the message handed out by the exception and frees it at
            // the end of the handler.
            std::unique_ptr<ZOLT_LOG_Message> m(e.message());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->getMessageNumber(), c.number);
            EXPECT_EQ(kvz::toMultibyte(m->getText()), c.text);
        }
        EXPECT_EQ(sink_->summary(), "");
    }
}

TEST_F(FileSendTest, AnAbortStopsTheFileAtItsNextBlockAndTheNextFileIsReadWhole) {
    constexpr int32_t B = 4096;
    const std::string bytes = kvztest::pattern(20 * B);
    sink_->msg_queue()->high_water_mark(3 * (B + okr_block_header::kLength));
    sink_->close_gate();
    put(file("first", bytes, B));
    put(file("second", bytes, B));
    ASSERT_TRUE(kvztest::poll([&] { return sink_->msg_queue()->is_full(); }));
    // As the fan-out stage does it, from another thread while the file is read.
    stage_->end_operation(OKR_Task::make_message(END_OPERATION, nullptr));
    EXPECT_TRUE(stage_->aborted());
    sink_->open_gate();
    ASSERT_TRUE(sink_->wait_kind("END", 2)) << supervisor_->all_logs();
    const std::string summary = sink_->summary();
    // The first file: a few blocks, no final report, then its END; the second whole.
    EXPECT_EQ(summary.rfind("BEGIN DATA*", 0), 0u) << summary;
    // This text would also match if the first file had sent a final report before its END; the
    // check for exactly one report rules that out.
    EXPECT_NE(summary.find(" END BEGIN DATA*20 PROGRESS END "), std::string::npos) << summary;
    EXPECT_EQ(progress().size(), 1u);
    EXPECT_LT(sink_->bytes.size(), 2 * bytes.size());
    // The abort holds for one file only, so the flag has to be down again once the next file has
    // gone through.
    EXPECT_FALSE(stage_->aborted());
}

TEST_F(FileSendTest, EndOperationInTheQueueSendsNothing) {
    ASSERT_NE(stage_->put(OKR_Task::make_message(END_OPERATION, nullptr)), -1);
    // The queue keeps its order, so this file's END shows that the earlier message has been dealt
    // with. Had that one been passed on, the summary would start with an END; had it caused an
    // abort, the file's data or report would be missing.
    put(file("f", "abc", 4096));
    ASSERT_TRUE(sink_->wait_kind("END"));
    EXPECT_EQ(sink_->summary(), "BEGIN DATA*1 PROGRESS END ");
}

}  // namespace
