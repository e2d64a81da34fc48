// Opening sessions through the loaded library against a real kestel -console: the block sizes a
// session settles on, handles and their reuse, the registry's limit and calls of the wrong kind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/okr-host.h"
#include "tests/support/program-run.h"

namespace {

using kvztest::OkrExports;

// These tests drive the loaded library's open, read, write and close calls and check the handle,
// the code and the text each one gives back. The tests go through open(), which builds the item
// list the library walks; store() adds a complete backup on top of it, and blockReads() drains a
// restore session. The service, its profile and the local log are shared by the suite, so SetUp
// puts the profile back and initialises the library before each test. A session left open would
// keep its handle and shift the numbers a later test expects.
class OpenRows : public kvztest::OkrServiceSuite<> {
  protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test calls through
        // exports that did not load.
        ASSERT_TRUE(x_.loaded) << x_.why;
        service_->writeProfile();
        ASSERT_EQ(x_.initOn(log_), 0);
    }

    // Streamed behind the assertions, so the service output and the log are read only when a check
    // fails.
    std::string diagnostics() const {
        return "\n--- kestel.out\n" + service_->kestel().output() + "\n--- local log\n" +
               kvztest::readFile(log_);
    }

    // Mode 2 opens a backup and mode 1 a restore; the result is the handle, negative on failure.
    // With unknownItem, an entry of code 7 stands ahead of the code 16 entry, so the SID is found
    // only if the library steps over an item it does not know. No count is passed, so the entry of
    // code 1 must stay last.
    int open(Return& err, const std::string& name, int mode, int blockSize = 0, bool unknownItem = false) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        bkObj withUnknown[] = {{7, nullptr}, {16, sid_}, {1, nullptr}};
        return x_.open(&err, name.c_str(), mode, 0, blockSize, unknownItem ? withUnknown : objs,
                       mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }

    // Stores `size` bytes of 'b' as `name`; false with the reason in `why` when any call failed.
    bool store(const std::string& name, size_t size, std::string& why) {
        Return err{};
        const int h = open(err, name, 2);
        if (h < 0) {
            why = "open " + std::to_string(err.rc) + " " + err.desc;
            return false;
        }
        const std::vector<char> data(size, 'b');
        // Size 0 skips the write and stores an empty object. A failed write still goes on to the
        // close, which gives the handle back.
        if (size > 0 && x_.write(&err, h, data.data(), static_cast<int>(size)) != 0) why = err.desc;
        if (x_.close(&err, h) != 0) why += std::string(" close ") + err.desc;
        // The result depends on `why` alone and nothing clears it, so the caller must pass an
        // empty string.
        return why.empty();
    }

    // The sizes okrread with size 0 (one block of the session) delivers, up to the end.
    std::vector<int> blockReads(int handle, Return& err) {
        std::vector<int> sizes;
        // A read of size 0 names no limit, so the buffer must hold a whole block of any session:
        // 1048576 bytes against the 262144 of the largest block used here.
        std::vector<char> buffer(1 << 20);
        int got = 0;
        for (int i = 0; i < 100; ++i) {
            const int r = x_.read(&err, handle, buffer.data(), 0, &got);
            // Recorded before the result is tested, because the read that reports the end also
            // delivers the last, shorter block. Its code stays in `err` for the caller.
            sizes.push_back(got);
            if (r != 0) break;
        }
        return sizes;
    }

    const OkrExports& x_ = OkrExports::get();
    char sid_[4] = "QX4";
};

// okrinit makes a trace file at ZOLT_DEBUG's level the process's log context for good (every later
// run's numbered messages then reach the local log twice): the case runs in a child of its own.
constexpr const char* kTraceChild = "KVZ_OPEN_ROWS_TRACE_CHILD";

TEST_F(OpenRows, AWriteSessionCutsInTheServiceBlockSizeAndAReadSessionInTheStoredOne) {
    // The parent starts this same program with a filter naming this test, so renaming the test
    // means changing the filter too. The variable tells the child to run the body instead of
    // starting another child.
    if (!std::getenv(kTraceChild)) {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        ASSERT_FALSE(ec);
        const kvztest::ProgramResult child = kvztest::runProgram(
            self,
            {"--gtest_filter=OpenRows.AWriteSessionCutsInTheServiceBlockSizeAndAReadSessionInTheStoredOne"},
            {std::string(kTraceChild) + "=1"}, service_->kestel().folder());
        EXPECT_EQ(child.code, 0) << child.out << child.err;
        // An exit code of 0 is not enough: a filter that matches no test also ends with 0.
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
        return;
    }
    // The service configures 262144; the caller proposes 0.
    service_->writeProfile("BUFFSIZE 262144\n");
    {
        kvztest::ScopedEnv debug;
        debug.set("ZOLT_DEBUG", "70");
        ASSERT_EQ(x_.initOn(log_), 0);
    }
    Return err{};
    int h = open(err, "bs262144", 2, 0, true);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc << diagnostics();
    // More than one block of 262144, so the object is stored as a full block and a rest of 37856
    // bytes.
    const std::vector<char> data(300000, 'a');
    ASSERT_EQ(x_.write(&err, h, data.data(), static_cast<int>(data.size())), 0) << err.desc;
    ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << diagnostics();
    const std::string trace = kvztest::readFile(log_ + ".blapi");
    EXPECT_NE(trace.find("Resync blocksize from 0 to 262144\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Backup file name opened : bs262144\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("  unknown thing.\r\n"), std::string::npos) << trace;  // and the walk goes on
    EXPECT_NE(trace.find("  data base      : QX4\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("    for write\r\n"), std::string::npos) << trace;

    // An object stored in 131072-byte blocks, read while the service says 262144 and the caller
    // 65536: the session reads in the stored size.
    service_->writeProfile("BUFFSIZE 131072\n");
    std::string why;
    ASSERT_TRUE(store("bs131072", 300000, why)) << why << diagnostics();
    // Changed back after the store, so a read in blocks of 131072 can come only from the stored
    // object, not from the profile.
    service_->writeProfile("BUFFSIZE 262144\n");

    struct Row {
        const char* name;
        int proposed;
        std::vector<int> reads;  // what each okrread of one block size gives, the last at the end
    };
    // Both rows end with 37856 bytes: 300000 less one block of 262144, or less two of 131072.
    const Row rows[] = {
        {"bs262144", 0, {262144, 300000 - 262144}},
        {"bs131072", 65536, {131072, 131072, 300000 - 2 * 131072}},
    };
    for (const Row& row : rows) {
        err = Return{};
        h = open(err, row.name, 1, row.proposed);
        ASSERT_GE(h, 0) << row.name << " " << err.rc << " " << err.desc << diagnostics();
        EXPECT_EQ(blockReads(h, err), row.reads) << row.name;
        EXPECT_EQ(err.rc, 7061) << row.name << " " << err.desc;
        EXPECT_EQ(x_.close(&err, h), 0) << row.name << " " << err.rc << " " << err.desc << diagnostics();
    }
}

TEST_F(OpenRows, HandlesAreTheSmallestFreeOnesAndAClosedHandleNamesNoSession) {
    Return err{};
    // Values set beforehand show what a successful open touches: rc must become 0 while the text
    // stays.
    err.rc = 5;
    std::strcpy(err.desc, "as passed");
    const int first = open(err, "reuse0", 2);
    ASSERT_EQ(first, 0) << err.rc << " " << err.desc << diagnostics();
    EXPECT_EQ(err.rc, 0);
    EXPECT_STREQ(err.desc, "as passed");  // success leaves the text alone
    const int second = open(err, "reuse1", 2);
    ASSERT_EQ(second, 1) << err.rc << " " << err.desc << diagnostics();
    // Handle 1 stays open while 0 is freed, so the next open must return 0 and not 2.
    ASSERT_EQ(x_.close(&err, first), 0) << err.rc << " " << err.desc << diagnostics();
    const int again = open(err, "reuse2", 2);
    EXPECT_EQ(again, 0) << err.rc << " " << err.desc << diagnostics();
    if (again >= 0) {
        EXPECT_EQ(x_.close(&err, again), 0) << err.rc << " " << err.desc;
    }
    ASSERT_EQ(x_.close(&err, second), 0) << err.rc << " " << err.desc << diagnostics();

    struct Row {
        const char* call;
        int handle;
        int expected;
    };
    char buffer[16] = {};
    // Handle 1 was valid and has been closed, -1 never was; both must give the same code for each
    // call.
    for (const Row& row : {Row{"write", second, 7040}, Row{"read", second, 7060}, Row{"close", second, 7023},
                           Row{"write", -1, 7040}, Row{"read", -1, 7060}, Row{"close", -1, 7023}}) {
        Return e{};
        // A nonzero start shows that the refused read itself sets the count to 0.
        int got = 7;
        int result = 0;
        const std::string call = row.call;
        if (call == "write") result = x_.write(&e, row.handle, buffer, 16);
        if (call == "read") result = x_.read(&e, row.handle, buffer, 16, &got);
        if (call == "close") result = x_.close(&e, row.handle);
        const std::string label = call + " " + std::to_string(row.handle);
        EXPECT_EQ(result, -1) << label;
        EXPECT_EQ(e.rc, row.expected) << label;
        const std::string text =
            "ZUQ7020E: Bad handle '" + std::to_string(row.handle) + "' during call of '" + call;
        EXPECT_NE(std::string(e.desc).find(text), std::string::npos) << label << ": " << e.desc;
        if (call == "read") {
            EXPECT_EQ(got, 0) << label;
        }
    }
}

TEST_F(OpenRows, AnEleventhSessionIsRefusedWith7011AndLeavesNothingRunning) {
    std::vector<int> handles;
    Return err{};
    for (int i = 0; i < 10; ++i) {
        const int h = open(err, "ten" + std::to_string(i), 2);
        ASSERT_GE(h, 0) << i << " " << err.rc << " " << err.desc << diagnostics();
        handles.push_back(h);
    }
    std::vector<int> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Taken with the ten sessions open, so the comparison covers only what the refused open
    // started.
    const int threads = kvztest::threadCount();
    const int sockets = kvztest::socketCount();
    err = Return{};
    EXPECT_EQ(open(err, "eleventh", 2), -1);
    EXPECT_EQ(err.rc, 7011);
    EXPECT_STREQ(err.desc, "BLAPI-00111: Session could not be created.");
    EXPECT_NE(kvztest::readFile(log_).find("BLAPI-00111: Session could not be created.\r\n"),
              std::string::npos);
    EXPECT_TRUE(kvztest::settlesTo(threads, sockets))
        << "threads " << kvztest::threadCount() << " (were " << threads << "), sockets "
        << kvztest::socketCount() << " (were " << sockets << ")";

    // The ten close side by side; each ends its own run.
    std::vector<std::string> failures(handles.size());
    // Each thread writes only its own element of `failures`, which is sized beforehand and read
    // after the joins, so no lock is needed. The index is captured by value because the loop goes
    // on changing it.
    std::vector<std::thread> closers;
    for (size_t i = 0; i < handles.size(); ++i)
        closers.emplace_back([&, i] {
            Return e{};
            if (x_.close(&e, handles[i]) != 0) failures[i] = std::to_string(e.rc) + " " + e.desc;
        });
    for (std::thread& t : closers) t.join();
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << i << diagnostics();
}

TEST_F(OpenRows, ReadingAWriteSessionOrWritingAReadSessionIsRefusedAndTheSessionGoesOn) {
    Return err{};
    const int w = open(err, "modes", 2);
    ASSERT_GE(w, 0) << err.rc << " " << err.desc << diagnostics();
    ASSERT_EQ(x_.write(&err, w, "abc", 3), 0) << err.desc;
    char buffer[8] = {};
    int got = 9;
    // A separate Return keeps the expected refusal apart from `err`, which follows the calls that
    // must succeed.
    Return wrong{};
    EXPECT_EQ(x_.read(&wrong, w, buffer, sizeof buffer, &got), -1);
    EXPECT_EQ(wrong.rc, 7002);
    EXPECT_STREQ(wrong.desc, "ZUQ7001E: Backup file 'modes' already exists.\n");
    EXPECT_EQ(got, 0);
    ASSERT_EQ(x_.close(&err, w), 0) << err.rc << " " << err.desc << diagnostics();

    const int r = open(err, "modes", 1);
    ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
    wrong = Return{};
    EXPECT_EQ(x_.write(&wrong, r, "xyz", 3), -1);
    EXPECT_EQ(wrong.rc, 7040);
    EXPECT_NE(std::string(wrong.desc).find("during call of 'write'"), std::string::npos) << wrong.desc;
    // Asking for exactly the three stored bytes gives 0, and their content shows that the refused
    // write did not disturb the session.
    ASSERT_EQ(x_.read(&err, r, buffer, 3, &got), 0) << err.rc << " " << err.desc;
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(x_.close(&err, r), 0) << err.rc << " " << err.desc << diagnostics();
}

}  // namespace
