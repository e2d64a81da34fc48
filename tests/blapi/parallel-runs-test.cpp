// Several library runs open at once in one process, through the loaded library against a real
// kestel -console: each close ends its own run and reports its own result.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/okr-host.h"
#include "tests/support/store-contents.h"
#include "tests/support/wait.h"

namespace {

using kvztest::OkrExports;

// Large enough that a restore's pipeline fills the read queue and waits while nobody reads.
constexpr size_t kLarge = 24u << 20;
constexpr unsigned kPiece = 65536;

std::vector<char> pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 11 + i / 4093 + seed * 29);
    return data;
}

class ParallelRuns : public kvztest::OkrServiceSuite<> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        service_->writeProfile();
        ASSERT_EQ(x_.initOn(log_), 0);
    }

    // The large object i ("largeA", "largeB"), stored on its first use in the suite's service.
    const std::vector<char>& large(int i) {
        static std::vector<char> data[2];
        if (data[i].empty()) {
            data[i] = pattern(kLarge, static_cast<unsigned>(i + 1));
            store(largeName(i), data[i]);
        }
        return data[i];
    }
    static std::string largeName(int i) { return i == 0 ? "largeA" : "largeB"; }

    std::string diagnostics() const {
        return "\n--- kestel.out\n" + service_->kestel().output() + "\n--- local log\n" +
               kvztest::readFile(log_);
    }

    int open(Return& err, const std::string& name, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, name.c_str(), mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL",
                       "NEW");
    }

    void write(int handle, const std::vector<char>& data) {
        Return err{};
        for (size_t off = 0; off < data.size(); off += kPiece) {
            const int n = static_cast<int>(std::min<size_t>(kPiece, data.size() - off));
            ASSERT_EQ(x_.write(&err, handle, data.data() + off, n), 0) << err.desc;
        }
    }

    void store(const std::string& name, const std::vector<char>& data) {
        Return err{};
        const int h = open(err, name, 2);
        ASSERT_GE(h, 0) << err.rc << " " << err.desc << diagnostics();
        write(h, data);
        ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << diagnostics();
    }

    // The call's result, which must come within 30 s; a call that hangs cannot be taken back, so it
    // ends the program.
    template <class F>
    static int promptly(const char* what, int handle, F call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
            std::fprintf(stderr, "%s of handle %d did not return within 30 s\n", what, handle);
            std::_Exit(1);
        }
        return done.get();
    }
    int readPromptly(int handle, Return& err, std::vector<char>& buffer, int& got) {
        return promptly("okrread", handle,
                        [&] { return x_.read(&err, handle, buffer.data(), kPiece, &got); });
    }

    // One piece of the object, appended to `back`.
    void readOnce(int handle, std::vector<char>& back) {
        Return err{};
        std::vector<char> buffer(kPiece);
        int got = 0;
        ASSERT_EQ(readPromptly(handle, err, buffer, got), 0) << err.rc << " " << err.desc;
        back.insert(back.end(), buffer.begin(), buffer.begin() + got);
    }

    // The rest of the object up to its end, appended to `back`; no more pieces than the largest
    // object holds.
    void readRest(int handle, std::vector<char>& back) {
        Return err{};
        std::vector<char> buffer(kPiece);
        int got = 0;
        size_t pieces = 0;
        while (readPromptly(handle, err, buffer, got) == 0) {
            back.insert(back.end(), buffer.begin(), buffer.end());
            ASSERT_LE(++pieces, kLarge / kPiece + 1) << "the object does not end";
        }
        back.insert(back.end(), buffer.begin(), buffer.begin() + got);
        EXPECT_EQ(err.rc, 7061) << err.desc;
    }

    int closePromptly(int handle, Return& err) {
        return promptly("okrclose", handle, [&] { return x_.close(&err, handle); });
    }

    static void expectSame(std::vector<char> back, const std::vector<char>& data, const std::string& what) {
        ASSERT_GE(back.size(), data.size()) << what;
        back.resize(data.size());
        EXPECT_TRUE(back == data) << what;
    }

    const OkrExports& x_ = OkrExports::get();
    char sid_[4] = "QX4";
};

// A is opened and read once, then B opened; one of them is read to its end and closed while the
// other's pipeline waits on its full read queue, then the other.
TEST_F(ParallelRuns, TwoRestoresOpenAtOnceEachCloseEndsItsOwnRunInEitherOrder) {
    struct Row {
        const char* what;
        bool laterFirst;
    };
    for (const Row& row : {Row{"the later closed first", true}, Row{"the earlier closed first", false}}) {
        SCOPED_TRACE(row.what);
        const std::vector<char>* data[2] = {&large(0), &large(1)};
        ASSERT_FALSE(HasFatalFailure());
        std::vector<char> back[2];
        Return err{};
        const int a = open(err, "largeA", 1);
        ASSERT_GE(a, 0) << err.rc << " " << err.desc << diagnostics();
        readOnce(a, back[0]);
        const int b = open(err, "largeB", 1);
        ASSERT_GE(b, 0) << err.rc << " " << err.desc << diagnostics();
        readOnce(b, back[1]);

        const int first = row.laterFirst ? 1 : 0;
        const int handles[2] = {a, b};
        for (int i : {first, 1 - first}) {
            readRest(handles[i], back[i]);
            Return closeErr{};
            EXPECT_EQ(closePromptly(handles[i], closeErr), 0)
                << i << ": " << closeErr.rc << " " << closeErr.desc << diagnostics();
            EXPECT_EQ(closeErr.rc, 0) << i;
        }
        expectSame(back[0], *data[0], "A");
        expectSame(back[1], *data[1], "B");
    }
}

// A backup closed while a restore waits on its full read queue, and a restore read and closed while
// a backup is open: both objects are whole, both closes succeed.
TEST_F(ParallelRuns, ABackupAndARestoreOpenAtOnceEachEndItsOwnRun) {
    struct Row {
        const char* name;
        bool restoreFirst;
    };
    for (const Row& row : {Row{"mixedR", true}, Row{"mixedW", false}}) {
        SCOPED_TRACE(row.name);
        const std::vector<char>& restored = large(0);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<char> data = pattern(1u << 20, row.restoreFirst ? 3 : 4);
        std::vector<char> back;
        Return err{};
        int r = -1;
        int w = -1;
        if (row.restoreFirst) {
            r = open(err, "largeA", 1);
            ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
            readOnce(r, back);
            w = open(err, row.name, 2);
            ASSERT_GE(w, 0) << err.rc << " " << err.desc << diagnostics();
            write(w, data);
            EXPECT_EQ(closePromptly(w, err), 0) << err.rc << " " << err.desc << diagnostics();
            readRest(r, back);
            EXPECT_EQ(closePromptly(r, err), 0) << err.rc << " " << err.desc << diagnostics();
        } else {
            w = open(err, row.name, 2);
            ASSERT_GE(w, 0) << err.rc << " " << err.desc << diagnostics();
            write(w, data);
            r = open(err, "largeA", 1);
            ASSERT_GE(r, 0) << err.rc << " " << err.desc << diagnostics();
            readOnce(r, back);
            readRest(r, back);
            EXPECT_EQ(closePromptly(r, err), 0) << err.rc << " " << err.desc << diagnostics();
            EXPECT_EQ(closePromptly(w, err), 0) << err.rc << " " << err.desc << diagnostics();
        }
        expectSame(back, restored, "restored");
        std::string problem;
        const std::vector<char> stored =
            kvztest::storedData(service_->kestel().store(), row.name, 32768, problem);
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(stored == data) << stored.size() << " bytes stored";
    }
}

// One run, then two at once: every line of the three runs stands once in the local log.
TEST_F(ParallelRuns, TheLocalLogOfSeveralRunsHoldsEachLineOnce) {
    const std::vector<char> data = pattern(100000, 5);
    const size_t before = kvztest::readFile(log_).size();
    store("logOne", data);
    Return err{};
    const int a = open(err, "logTwo", 2);
    ASSERT_GE(a, 0) << err.rc << " " << err.desc;
    const int b = open(err, "logThree", 2);
    ASSERT_GE(b, 0) << err.rc << " " << err.desc;
    write(a, data);
    write(b, data);
    EXPECT_EQ(closePromptly(b, err), 0) << err.desc;
    EXPECT_EQ(closePromptly(a, err), 0) << err.desc;

    const std::string text = kvztest::readFile(log_).substr(before);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    struct Row {
        std::string line;
        size_t times;
    };
    const Row rows[] = {
        {"ZUQ2017I: Blocksize is set to 32768 bytes", 3},
        {"QZW1215I: Average transmission rate was", 3},
        {"#SAVED ", 3},
        {"\\logOne with: ", 1},
        {"\\logTwo with: ", 1},
        {"\\logThree with: ", 1},
    };
    for (const Row& row : rows) EXPECT_EQ(count(row.line), row.times) << row.line << "\n" << text;
}

}  // namespace
