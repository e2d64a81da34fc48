// A restore whose store refuses the first read while the library's open of it still waits for the
// stream: the open returns its failure, the run ends (the service gets Stop_OK) and the next restore
// of the object reads it whole. The opening thread is held where it took the stream's first block
// until the run has failed and the read task's queue is full, so that the control task's end of the
// run waits for room in that queue while the open fails: the open must not wait for it in turn.
#include <ace/Message_Queue.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blapi/blapi.h"
#include "engine/control/engine-entries.h"
#include "engine/control/zolt-control.h"
#include "framework/log/log-context.h"
#include "framework/task/okr-task.h"
#include "framework/text/wide.h"
#include "tests/support/okr-host.h"
#include "tests/support/program-run.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace {

constexpr const char* kStopOk = "==============================Stop_OK_Message";
constexpr int kBlocks = 8;
constexpr int kBlockSize = 65536;

std::string selfPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The run the library opened last.
std::atomic<ZOLT_Control*> currentRun{nullptr};
void observe(ZOLT_Control& ctrl) {
    currentRun.store(&ctrl);
}

// Whether the run failed and its read task's queue is full (nobody takes a block from it now).
bool failedWithTheQueueFull() {
    ZOLT_Control* run = currentRun.load();
    if (!run || run->geterror() != 2 || !run->task_list || run->task_list->empty()) return false;
    return run->task_list->front()->msg_queue()->is_full();
}

// The process's log while the faulted open runs: the read task built then traces into it, and the
// opening thread stops at the first block it takes until failedWithTheQueueFull.
class HoldAtTheFirstBlock : public OKR_Log_Context {
  public:
    HoldAtTheFirstBlock() : OKR_Log_Context(LOG__DEBUG) {}
    void transport(std::unique_ptr<LOG_Message> message) override {
        if (std::this_thread::get_id() != opener_ || held_.load()) return;
        if (kvz::toMultibyte(message->getText()).find("got a block BEGIN_OPERATION") == std::string::npos)
            return;
        held_.store(true);
        filled_.store(kvztest::waitUntil(failedWithTheQueueFull));
    }
    bool held() const { return held_.load(); }
    bool filled() const { return filled_.load(); }

  private:
    const std::thread::id opener_ = std::this_thread::get_id();
    std::atomic<bool> held_{false};
    std::atomic<bool> filled_{false};
};

class OpenReadFault : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("blapi-open-fault-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        zolt_setRunObserver(observe);
    }
    void TearDown() override {
        zolt_setRunObserver(nullptr);
        std::filesystem::remove_all(dir_);
    }

    int open(Return& err, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return BLAPI::instance().open(&err, "obj", mode, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE",
                                      "FULL", "NEW");
    }

    std::filesystem::path dir_;
    char sid_[4] = "QX4";
};

// Runs in a child process of its own (the store reads its fault rules once per process) with the
// second read of the store refused: the object is stored, its restore fails at the open, the next
// restore reads it whole.
TEST_F(OpenReadFault, Child) {
    if (!std::getenv("KVZ_OPEN_FAULT_CHILD")) GTEST_SKIP() << "runs as the child of ARefusedReadFailsTheOpen";
    BLAPI& library = BLAPI::instance();
    std::string trace = (dir_ / "okr.log").string();
    OkrInitInput in{};
    in.trace_file = trace.data();
    Return err{};
    ASSERT_EQ(library.init(&err, in, nullptr), 0) << err.desc;

    int h = open(err, 2);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc;
    const std::vector<char> stored(kBlockSize, 'y');
    for (int i = 0; i < kBlocks; ++i)
        ASSERT_EQ(library.write(&err, h, stored.data(), kBlockSize), 0) << err.desc;
    ASSERT_EQ(library.close(&err, h), 0) << err.rc << " " << err.desc;

    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    {
        static HoldAtTheFirstBlock hold;  // the failed run's read task may trace into it until exit
        OKR_Log_Context* const previous = LOG_context_.exchange(&hold);
        Return failed{};
        const int refused = open(failed, 1);
        LOG_context_.exchange(previous);
        ASSERT_TRUE(hold.held()) << "the opening thread took no first block";
        EXPECT_TRUE(hold.filled()) << "the run did not fail with the read task's queue full";
        EXPECT_EQ(refused, -1);
        EXPECT_EQ(failed.rc, 7011) << failed.desc;
        EXPECT_EQ(std::string(failed.desc).rfind("BLAPI-00111", 0), 0u) << failed.desc;
    }
    EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
        << "threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
        << kvztest::socketCount() << " (were " << sockets << ")";

    h = open(err, 1);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc;
    std::string all;
    std::vector<char> block(kBlockSize);
    int result = 0;
    for (int i = 0; i < 4 * kBlocks && result == 0; ++i) {
        int got = 0;
        result = library.read(&err, h, block.data(), kBlockSize, &got);
        all.append(block.data(), static_cast<size_t>(got));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err.rc, 7061) << err.desc;
    EXPECT_TRUE(all == std::string(kBlocks * kBlockSize, 'y')) << all.size() << " bytes";
    EXPECT_EQ(library.close(&err, h), 0) << err.rc << " " << err.desc;
}

TEST(OpenReadFaultService, ARefusedReadFailsTheOpenAndTheNextRestoreReadsTheObject) {
    kvztest::OkrService service;
    std::vector<std::string> env = service.kestel().clientEnvironment();
    env.push_back("KVZ_OPEN_FAULT_CHILD=1");
    env.push_back("VRQ_FAULTS=vlqGetData:2:157");
    const kvztest::ProgramResult child = kvztest::runProgram(
        selfPath(), {"--gtest_filter=OpenReadFault.Child"}, env, service.kestel().folder());
    EXPECT_EQ(child.code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    // The backup, the failed restore and the whole one.
    EXPECT_EQ(kvztest::occurrences(service.jobTraces(), kStopOk), 3u) << service.jobTraces();
}

}  // namespace
