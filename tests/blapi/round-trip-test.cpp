// Objects written and read back through the loaded library against a real kestel -console.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/kestel-process.h"
#include "tests/support/okr-host.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/wait.h"

namespace {

// Checks that bytes handed to the library's write call come back unchanged, through its read call
// or, for some objects, straight from the service's store. One service process serves the whole
// suite, while each test initialises the library and opens its own sessions. Restored data can be
// longer than what was written, so it is cut to the written length before it is compared. Objects
// outlive a test that does not remove them, so each test needs object names of its own.
std::vector<char> pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    // The low byte of i * 7 repeats every 256 bytes, and i / 251 breaks that cycle: with seed 1,
    // byte 0 is 13 and byte 256 is 1792 + 1 + 13 = 1806, cut to 14. Bytes 32768 apart differ by
    // 130 or 131, so swapped neighbouring blocks of that size would show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251 + seed * 13);
    return data;
}

// One service with its store, the node's password in the configuration file, and the library
// initialised on a log in the service's folder.
class LibraryRoundTrip : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so what the tests share lives in
    // static members. A failed password step is noted here and reported by SetUp(), which stops
    // each test with the program's output.
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess();
        kestel_->writeProfile();
        kestel_->start();
        const kvztest::ProgramResult pw = kvztest::storeNodePassword(*kestel_);
        passwordSet_ = pw.code <= 1;
        passwordOutput_ = pw.out + pw.err;
        // Put back when the suite ends: TMP must not name the service's folder once it is gone.
        env_ = new kvztest::ScopedEnv();
        for (const std::string& kv : kestel_->clientEnvironment()) {
            const size_t eq = kv.find('=');
            env_->set(kv.substr(0, eq), kv.substr(eq + 1));
        }
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(passwordSet_) << passwordOutput_;
        ASSERT_TRUE(x_.loaded) << x_.why;
        log_ = kestel_->file("okr.log");
        OkrInitInput in{};
        // The structure points into log_, which is a member so that the text stays alive through
        // the test; diagnostics() reads the same file.
        in.trace_file = log_.data();
        Return err{};
        ASSERT_EQ(x_.init(&err, in, nullptr, nullptr, nullptr), 0);
    }

    // What the service and the library wrote, for a failure message.
    std::string diagnostics() const {
        return "\n--- kestel.out\n" + kestel_->output() + "\n--- local log\n" + kvztest::readFile(log_);
    }

    // Mode 2 opens for writing as BRBACKUP, mode 1 for reading as BRRESTORE. The result is the
    // session's handle, 0 included; a negative value means failure. Threads call this in parallel,
    // each with its own err, and every call builds its own object list.
    int openObject(Return& err, const char* name, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, name, mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }

    // Reads the whole object in pieces of `piece` bytes; the session ends at its end.
    std::vector<char> readAll(Return& err, int handle, unsigned piece) {
        std::vector<char> back;
        std::vector<char> buffer(piece);
        int got = 0;
        while (x_.read(&err, handle, buffer.data(), piece, &got) == 0)
            back.insert(back.end(), buffer.begin(), buffer.end());
        // The read that returns non-zero can still bring the tail: for 2500 bytes in pieces of
        // 1000, the loop adds two full buffers and got is 500 here. A failed read ends the loop
        // the same way, so err.rc has to tell the end, 7061, from an error.
        back.insert(back.end(), buffer.begin(), buffer.begin() + got);
        return back;
    }

    static kvztest::KestelProcess* kestel_;
    static kvztest::ScopedEnv* env_;
    static bool passwordSet_;
    static std::string passwordOutput_;
    const kvztest::OkrExports& x_ = kvztest::OkrExports::get();
    std::string log_;
    char sid_[4] = "QX4";
};

kvztest::KestelProcess* LibraryRoundTrip::kestel_ = nullptr;
kvztest::ScopedEnv* LibraryRoundTrip::env_ = nullptr;
bool LibraryRoundTrip::passwordSet_ = false;
std::string LibraryRoundTrip::passwordOutput_;

TEST_F(LibraryRoundTrip, AnObjectWrittenInPiecesIsReadBackByteForByte) {
    Return err{};
    const int h = openObject(err, "obj1", 2);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc << diagnostics();
    const std::vector<char> data = pattern(300000, 1);
    size_t off = 0;
    // The pieces add up to 300000 bytes. The one-byte first piece makes the others start at
    // offsets 1 and 100000, neither a multiple of 32768.
    for (size_t piece : {1u, 99999u, 200000u}) {
        ASSERT_EQ(x_.write(&err, h, data.data() + off, static_cast<int>(piece)), 0) << err.desc;
        off += piece;
    }
    ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << diagnostics();
    EXPECT_EQ(err.rc, 0);

    const int r = openObject(err, "obj1", 1);
    ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
    std::vector<char> back = readAll(err, r, 1000);
    EXPECT_EQ(err.rc, 7061);
    EXPECT_STREQ(err.desc, "EOF reached.");
    // Preset to a value the call must overwrite, so the 0 checked below proves that read set it.
    int got = 5;
    char more[8];
    EXPECT_EQ(x_.read(&err, r, more, sizeof more, &got), -1);  // the end stays the end
    EXPECT_EQ(err.rc, 7061);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(x_.close(&err, r), 0) << err.rc << " " << err.desc << diagnostics();
    // This has to stop the test on a short result, since the iterator below would otherwise run
    // past the end of back.
    ASSERT_GE(back.size(), data.size());
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(data.size()), back.end(),
                            [](char c) { return c == 0; }));  // the last block is padded with zeros
    back.resize(data.size());
    EXPECT_EQ(back, data);

    bkObj objs[] = {{16, sid_}, {1, nullptr}};
    err.rc = 0;
    char** names = x_.info(&err, "obj1", objs);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(err.rc, 0);
    free(names);
    EXPECT_EQ(x_.remove(&err, "obj1", objs), 0);
}

// The stub's stored name is "\" and the object's name, at most 256 bytes: a name of 255 bytes
// (of three-byte characters and a cut sequence) is written and read back, one of 256 bytes is
// refused at its open with ZUQ5010E and its reason, before any data is sent, and nothing of it is
// stored. So is a name the library's inquiry could not ask for (no list line carries a double
// quote, a tab or a line end). (The limit's table over both callers is the storage run's.)
TEST_F(LibraryRoundTrip, TheStoredNameIsHeldToItsLimitAtTheOpen) {
    // Three-byte characters follow the five bytes of "long-", then the excess is cut. For 255 that
    // gives 5 + 83 * 3 = 254 bytes and one byte of the next character, for 256 two bytes of it.
    // With the leading backslash, the 255-byte name fills the 256 bytes exactly.
    auto nameOf = [](size_t length) {
        std::string name = "long-";
        while (name.size() < length) name += "\xE2\x82\xAC";
        name.resize(length);
        return name;
    };
    const std::vector<char> data = pattern(5000, 3);
    {
        const std::string name = nameOf(255);
        Return err{};
        const int h = openObject(err, name.c_str(), 2);
        ASSERT_GE(h, 0) << err.rc << " " << err.desc << diagnostics();
        ASSERT_EQ(x_.write(&err, h, data.data(), static_cast<int>(data.size())), 0) << err.desc;
        ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << diagnostics();
        const int r = openObject(err, name.c_str(), 1);
        ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
        std::vector<char> back = readAll(err, r, 4096);
        EXPECT_EQ(x_.close(&err, r), 0) << err.rc << " " << err.desc << diagnostics();
        ASSERT_GE(back.size(), data.size());
        back.resize(data.size());
        EXPECT_EQ(back, data);
    }
    const std::string over = nameOf(256);
    Return err{};
    EXPECT_LT(openObject(err, over.c_str(), 2), 0);
    EXPECT_EQ(err.rc, 7011);
    // rfind at position 0 is a starts-with test. The returned text is compared up to the name's
    // first characters; the whole name is looked up in the local log.
    EXPECT_EQ(std::string(err.desc).rfind("ZUQ5010E: File long-\xE2\x82\xAC", 0), 0u) << err.desc;
    const std::string local = kvztest::readFile(log_);
    EXPECT_NE(local.find("ZUQ5010E: File " + over +
                         " is not asked for: its name is 256 bytes long, beyond the 255 "),
              std::string::npos)
        << diagnostics();
    const struct {
        std::string name;
        const char* reason;
    } unlisted[] = {
        {"/db/q\"uote", "its name holds a double quote, which no list line can carry."},
        {"/db/t\tab", "its name holds a tab, which no list line can carry."},
        {"/db/l\nine", "its name holds a line end, which no list line can carry."},
        {"/db/c\rr", "its name holds a line end, which no list line can carry."},
    };
    for (const auto& c : unlisted) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(openObject(err, c.name.c_str(), 2), 0);
        EXPECT_EQ(err.rc, 7011);
        EXPECT_EQ(std::string(err.desc),
                  "ZUQ5010E: File " + c.name + " is not asked for: " + c.reason + "\n");
    }
    size_t stored = 0, refused = 0;
    for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_->store())) {
        stored += o.ll == "\\" + nameOf(255);
        // The accepted name is one byte shorter than over, and its stored form with the backslash
        // does not contain over, so it is not counted as refused.
        refused += o.ll.find(over) != std::string::npos;
        for (const auto& c : unlisted) refused += o.ll.find(c.name) != std::string::npos;
    }
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(refused, 0u);
}

TEST_F(LibraryRoundTrip, AHundredMebibyteObjectComesBackWhole) {
    constexpr size_t kSize = 100u << 20;
    const std::vector<char> data = pattern(kSize, 2);
    Return err{};
    const int h = openObject(err, "big", 2);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc << diagnostics();
    for (size_t off = 0; off < kSize; off += 1u << 20)
        ASSERT_EQ(x_.write(&err, h, data.data() + off, 1 << 20), 0) << err.desc;
    ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << diagnostics();

    const int r = openObject(err, "big", 1);
    ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
    // Each read asks for 98311 bytes, 7 more than three times 32768, so the start of the pieces
    // drifts against multiples of 32768.
    std::vector<char> back = readAll(err, r, 3 * 32768 + 7);
    EXPECT_EQ(err.rc, 7061);
    EXPECT_EQ(x_.close(&err, r), 0) << err.rc << " " << err.desc << diagnostics();
    ASSERT_GE(back.size(), kSize);
    back.resize(kSize);
    EXPECT_TRUE(back == data);
}

TEST_F(LibraryRoundTrip, FourSessionsInParallelThreadsKeepTheirObjectsApart) {
    constexpr int kObjects = 4;
    std::vector<std::vector<char>> data;
    for (int i = 0; i < kObjects; ++i) data.push_back(pattern(200000 + 40000 * i, 10 + i));
    // Each thread writes to its own element of back and failures, and neither vector changes size
    // while threads run, so no lock is needed.
    std::vector<std::vector<char>> back(kObjects);
    std::vector<std::string> failures(2 * kObjects);
    // Writers close in reverse order of their opening: each waits for the next one's close.
    std::vector<std::atomic<bool>> closed(kObjects + 1);
    // The extra flag has no writer of its own: set from the start, it lets writer 3 close first,
    // then 2, 1 and 0.
    closed[kObjects] = true;
    std::atomic<int> opened{0};
    auto writer = [&](int i) {
        Return err{};
        const std::string name = "par" + std::to_string(i);
        const int h = openObject(err, name.c_str(), 2);
        ++opened;
        if (h < 0) {
            failures[i] = "open " + std::to_string(err.rc) + " " + err.desc;
            // Set on failure too, or writer i - 1 would wait for a close that does not come.
            closed[i] = true;
            return;
        }
        for (size_t off = 0; off < data[i].size(); off += 7777) {
            const size_t n = std::min<size_t>(7777, data[i].size() - off);
            if (x_.write(&err, h, data[i].data() + off, static_cast<int>(n)) != 0) {
                failures[i] = std::string("write ") + err.desc;
                break;
            }
        }
        // Reached after a failed write as well, so the session is still closed and the chain goes
        // on; a close error is appended to the write's.
        kvztest::waitUntil([&] { return closed[i + 1].load(); });
        if (x_.close(&err, h) != 0) failures[i] += std::string(" close ") + std::to_string(err.rc) + err.desc;
        closed[i] = true;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kObjects; ++i) threads.emplace_back(writer, i);
    for (std::thread& t : threads) t.join();
    threads.clear();
    // Checked in the main thread after the joins. The second round reads these objects, so a
    // failure stops the test here.
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(failures[i], "") << i << diagnostics();

    // Then eight sessions at once: the four objects read back while four more are written, all
    // open together and closed in another order than they opened.
    constexpr int kSessions = 2 * kObjects;
    for (int i = 0; i < kObjects; ++i) data.push_back(pattern(150000 + 50000 * i, 20 + i));
    failures.assign(kSessions, "");
    std::atomic<int> doneWithData{0};
    std::vector<std::atomic<bool>> closing(kSessions + 1);
    closing[kSessions] = true;
    // Closing order: 7, 0, 6, 1, 5, 2, 4, 3 (writers and readers by turns); each starts once the
    // one before it has started.
    const int order[kSessions] = {7, 0, 6, 1, 5, 2, 4, 3};
    // Gives the session whose closing must have started before session i may close: before(0) is 7
    // and before(3) is 4. Session 7 comes first and gets index 8, the flag set in advance.
    auto before = [&](int i) {
        const int at = static_cast<int>(std::find(order, order + kSessions, i) - order);
        return at == 0 ? kSessions : order[at - 1];
    };
    auto session = [&](int i) {
        Return err{};
        const bool reading = i < kObjects;
        const std::string name = "par" + std::to_string(i);
        const int h = openObject(err, name.c_str(), reading ? 1 : 2);
        if (h < 0) {
            failures[i] = "open " + std::to_string(err.rc) + " " + err.desc;
        } else if (reading) {
            back[i] = readAll(err, h, 5000);
            if (err.rc != 7061) failures[i] = std::string("read ") + err.desc;
        } else {
            for (size_t off = 0; off < data[i].size(); off += 6553) {
                const size_t n = std::min<size_t>(6553, data[i].size() - off);
                if (x_.write(&err, h, data[i].data() + off, static_cast<int>(n)) != 0) {
                    failures[i] = std::string("write ") + err.desc;
                    break;
                }
            }
        }
        // Counted after a failure too, since the wait below holds each session open until all
        // eight have arrived here; the closing flags then set the order.
        ++doneWithData;
        kvztest::waitUntil([&] { return doneWithData >= kSessions && closing[before(i)]; });
        // Set before the close, so the closes start in order but can overlap, whereas closed[i]
        // above is set after the close.
        closing[i] = true;
        if (h >= 0 && x_.close(&err, h) != 0)
            failures[i] += std::string(" close ") + std::to_string(err.rc) + " " + err.desc;
    };
    for (int i = 0; i < kSessions; ++i) threads.emplace_back(session, i);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(failures[i], "") << i << diagnostics();
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_GE(back[i].size(), data[i].size()) << i;
        back[i].resize(data[i].size());
        EXPECT_TRUE(back[i] == data[i]) << i;
    }
    // par4 to par7 are taken from the store instead of read through the library. What storedData
    // returns must match the written data in size as well, so nothing is cut off here.
    for (int i = kObjects; i < kSessions; ++i) {
        std::string problem;
        const std::vector<char> stored =
            kvztest::storedData(kestel_->store(), "par" + std::to_string(i), 32768, problem);
        EXPECT_EQ(problem, "") << i;
        EXPECT_TRUE(stored == data[i]) << i << ": " << stored.size() << " bytes stored";
    }
}

}  // namespace
