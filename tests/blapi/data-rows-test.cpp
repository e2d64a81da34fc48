// Objects of chosen sizes written through the loaded library into the real service and read back
// with buffers of several sizes: what the store holds (blocks, headers, padding, file size) and
// what okrread hands over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/byte-order.h"
#include "tests/support/okr-host.h"
#include "tests/support/store-contents.h"

namespace {

// Backs up five objects per read buffer size through the library's open, write and close calls,
// inspects them in the store, then restores them and compares the bytes. contentOf builds the
// bytes each row sends, so the store checks and the readers share one expectation. Writers, store
// checks and readers follow strictly one after another, since each phase needs the finished result
// of the one before. Threads only note failures as text, and the main thread asserts on them after
// joining.
constexpr uint32_t kBlock = 32768;  // the service's configured block size
// The fields checked below sit at offsets 8, 12 and 16; the last takes 4 bytes and ends at 20,
// where the data begins.
constexpr size_t kHeader = 20;

struct WriteCase {
    const char* name;
    std::vector<int> pieces;  // bufsize of each okrwrite; 0 hands over one whole block
};

// In order, the rows make 1 byte, 81920 bytes (two and a half blocks), 98304 bytes (1 + 32767 + 7
// + 65529, exactly three blocks from uneven writes), one block, and an empty object.
const WriteCase kCases[] = {
    {"rowOneByte", {1}},
    {"rowTwoAndAHalf", {static_cast<int>(kBlock * 5 / 2)}},
    {"rowThreeInPieces", {1, static_cast<int>(kBlock) - 1, 7, static_cast<int>(2 * kBlock) - 7}},
    {"rowBufsizeZero", {0}},
    {"rowNoWrite", {}},
};

size_t lengthOf(const WriteCase& c) {
    size_t n = 0;
    for (int p : c.pieces) n += p == 0 ? kBlock : static_cast<size_t>(p);
    return n;
}

std::vector<char> contentOf(const WriteCase& c, unsigned seed) {
    std::vector<char> data(lengthOf(c));
    // The | 1 makes each byte odd, so none can pass for the zero padding. Since i * 31 alone
    // repeats after 256 bytes, i / 4093 shifts the pattern, so swapped or repeated blocks show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + i / 4093 + seed * 17) | 1);
    return data;
}

class DataRows : public kvztest::OkrServiceSuite<::testing::TestWithParam<unsigned>> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        ASSERT_EQ(x_.initOn(log_), 0);
    }

    int openObject(Return& err, const char* name, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, name, mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }

    std::string diagnostics() const {
        return "\n--- kestel.out\n" + service_->kestel().output() + "\n--- local log\n" +
               kvztest::readFile(log_);
    }

    const kvztest::OkrExports& x_ = kvztest::OkrExports::get();
    char sid_[4] = "QX4";
};

// Per read buffer size: every object written, checked in the store and read back with that size.
// Each run costs fixed pauses of the service, so the runs go side by side in threads.
TEST_P(DataRows, EachSizeIsStoredInWholeBlocksAndReadBackWhole) {
    constexpr size_t kCaseCount = std::size(kCases);
    const unsigned readSize = GetParam();
    std::vector<std::string> names;
    // The read size in the name keeps the objects of the parameter runs apart, e.g. rowOneByte1000
    // and rowOneByte32768.
    for (const WriteCase& c : kCases) names.push_back(c.name + std::to_string(readSize));
    std::vector<std::vector<char>> data;
    for (size_t i = 0; i < kCaseCount; ++i) data.push_back(contentOf(kCases[i], static_cast<unsigned>(i)));

    // One slot per thread, sized before the threads start, so they write without a lock; the texts
    // are read only after the join.
    std::vector<std::string> failures(kCaseCount);
    {
        std::vector<std::thread> writers;
        for (size_t i = 0; i < kCaseCount; ++i)
            writers.emplace_back([&, i] {
                Return err{};
                const int h = openObject(err, names[i].c_str(), 2);
                if (h < 0) {
                    failures[i] = "open " + std::to_string(err.rc) + " " + err.desc;
                    return;
                }
                size_t off = 0;
                // A successful write must leave desc alone. The marker is compared before the
                // close, so only the writes are judged.
                std::strcpy(err.desc, "untouched");
                for (int piece : kCases[i].pieces) {
                    if (x_.write(&err, h, data[i].data() + off, piece) != 0)
                        failures[i] += "write " + std::to_string(err.rc) + " " + err.desc + "; ";
                    off += piece == 0 ? kBlock : static_cast<size_t>(piece);
                }
                if (std::strcmp(err.desc, "untouched") != 0)
                    failures[i] += std::string("desc ") + err.desc + "; ";
                if (x_.close(&err, h) != 0) failures[i] += "close " + std::to_string(err.rc) + " " + err.desc;
            });
        for (std::thread& t : writers) t.join();
    }
    for (size_t i = 0; i < kCaseCount; ++i) ASSERT_EQ(failures[i], "") << kCases[i].name << diagnostics();

    // The store: one stub per object with its size in the object info, and the data object of the
    // same run (same description) in whole blocks.
    const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(service_->kestel().store());
    for (size_t i = 0; i < kCaseCount; ++i) {
        SCOPED_TRACE(kCases[i].name);
        const kvztest::ListedObject* stub = nullptr;
        for (const auto& o : objects)
            if (o.filespace == "kvz" && o.ll == "\\" + names[i]) stub = &o;
        ASSERT_NE(stub, nullptr);
        const std::vector<unsigned char> info = kvztest::objectInfo(service_->kestel().store(), stub->id);
        ASSERT_GE(info.size(), 88u);
        EXPECT_EQ(kvz::bytes::getLE64(info.data() + 40), data[i].size());  // fl_size
        EXPECT_EQ(kvz::bytes::getLE32(info.data() + 84), kBlock);          // block size on disk

        // Stays empty when no data object matches, which fits the row without writes: it expects
        // zero blocks.
        std::vector<char> stored;
        for (const auto& o : objects)
            if (o.filespace == "kvzmux" && o.description == stub->description)
                stored = kvztest::objectBytes(service_->kestel().store(), o.id);
        // Rounds up: 81920 bytes give 3 blocks, so 3 * 32788 = 98364 stored bytes.
        const size_t blocks = (data[i].size() + kBlock - 1) / kBlock;
        ASSERT_EQ(stored.size(), blocks * (kHeader + kBlock));
        for (size_t b = 0; b < blocks; ++b) {
            const char* block = stored.data() + b * (kHeader + kBlock);
            // Full blocks give 32768; the last one of 81920 bytes gives 81920 - 65536 = 16384, and
            // the rest of it must be zeros.
            const size_t valid = std::min<size_t>(kBlock, data[i].size() - b * kBlock);
            EXPECT_EQ(kvz::bytes::getLE32(block + 8), valid) << "block " << b;
            EXPECT_EQ(kvz::bytes::getLE32(block + 12), 0u) << "block " << b;
            EXPECT_EQ(kvz::bytes::getLE32(block + 16), b) << "block " << b;
            EXPECT_EQ(std::memcmp(block + kHeader, data[i].data() + b * kBlock, valid), 0) << "block " << b;
            EXPECT_TRUE(
                std::all_of(block + kHeader + valid, block + kHeader + kBlock, [](char c) { return c == 0; }))
                << "padding of block " << b;
        }
    }

    struct Read {
        size_t object;
        unsigned buffer;
        std::string failure;
    };
    // Filled completely before a thread starts: the readers keep references to the elements, which
    // a growing vector would move.
    std::vector<Read> reads;
    for (size_t i = 0; i < kCaseCount; ++i) reads.push_back({i, readSize, {}});
    std::vector<std::thread> readers;
    for (Read& r : reads)
        readers.emplace_back([&, &r = r] {
            Return err{};
            const std::vector<char>& want = data[r.object];
            const int h = openObject(err, names[r.object].c_str(), 1);
            if (h < 0) {
                r.failure = "open " + std::to_string(err.rc) + " " + err.desc;
                return;
            }
            std::vector<char> back;
            std::vector<char> buffer(r.buffer);
            int got = -1;
            int result = 0;
            // Every full buffer answers 0; the call that meets the end answers -1 with the rest.
            for (size_t calls = 0; calls <= want.size() / r.buffer + 1 && result == 0; ++calls) {
                // The loop's bound allows one call more than needed, so a read that never reports
                // the end can't hang the test. With 81920 bytes and a buffer of 1000, 81 calls
                // come back full and the 82nd brings 920.
                result = x_.read(&err, h, buffer.data(), r.buffer, &got);
                if (result == 0 && got != static_cast<int>(r.buffer))
                    r.failure += "short buffer " + std::to_string(got) + "; ";
                back.insert(back.end(), buffer.begin(), buffer.begin() + std::max(got, 0));
            }
            if (result != -1 || err.rc != 7061 || std::strcmp(err.desc, "EOF reached.") != 0)
                r.failure +=
                    "end " + std::to_string(result) + " " + std::to_string(err.rc) + " " + err.desc + "; ";
            // An object that fills its last buffer exactly ends with an empty call: 32768 % 32768
            // = 0.
            if (got != static_cast<int>(want.size() % r.buffer))
                r.failure += "last got " + std::to_string(got) + "; ";
            if (back != want) r.failure += "bytes differ (" + std::to_string(back.size()) + " read); ";
            err = Return{};
            // Preset to 5 so that the 0 has to come from the library: a read after the end reports
            // the end again and delivers nothing.
            got = 5;
            if (x_.read(&err, h, buffer.data(), r.buffer, &got) != -1 || err.rc != 7061 || got != 0)
                r.failure += "second end " + std::to_string(err.rc) + " got " + std::to_string(got) + "; ";
            if (x_.close(&err, h) != 0) r.failure += "close " + std::to_string(err.rc) + " " + err.desc;
        });
    for (std::thread& t : readers) t.join();
    for (const Read& r : reads)
        EXPECT_EQ(r.failure, "") << kCases[r.object].name << " with " << r.buffer << " bytes"
                                 << diagnostics();
}

// 1000 splits the blocks unevenly, 32768 matches them, and 98311 exceeds the largest object
// (98304), so there the first call already brings everything together with the end.
INSTANTIATE_TEST_SUITE_P(ReadBuffers, DataRows, ::testing::Values(1000u, kBlock, 3 * kBlock + 7));

}  // namespace
