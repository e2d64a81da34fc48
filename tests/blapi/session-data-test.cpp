// The write side of a session against a recording head task: blocks, sequence numbers, padding,
// progress messages and 64-bit counts.
#include "blapi/session-data.h"

#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/task/block-kinds.h"
#include "framework/task/progress-info.h"

namespace {

// Writes bytes into a session and inspects the messages that reach its head task. The task handles
// each put in the caller's thread, so once write(), flush() or sendLastProgress() returns, the
// messages are already recorded and no waiting is needed. Data blocks and progress messages share
// one list in arrival order and are picked apart by kind. In each test the head is created before
// the session that is given its pointer, so it is destroyed after it.
constexpr uint64_t MiB = 1024 * 1024;

// A head task whose loop never runs: every put reaches process() at once in the caller's thread.
class RecordingHead : public OKR_Task {
  public:
    struct Seen {
        int32_t kind;
        uint32_t length;      // data: header valid length; progress: 0
        uint64_t sequence;    // data: header sequence
        uint64_t progress;    // progress: bytes processed
        std::string payload;  // data, when kept
    };
    // With keepPayload false, data blocks are just counted in dropped and data() stays empty,
    // which keeps the large runs small in memory; progress messages are recorded either way.
    explicit RecordingHead(bool keepPayload = true)
        : OKR_Task("head", LOG_context_.get(), nullptr, 0x05000000), keep_(keepPayload) {
        set_running(false);
    }
    void process(OKR_MB_Handle mb) override {
        Seen seen{static_cast<int32_t>(mb->msg_type()), 0, 0, 0, {}};
        if (seen.kind == ACE_Message_Block::MB_DATA) {
            seen.length = h_length(mb);
            const dsStruct64_t s = h_sequence(mb);
            seen.sequence = (uint64_t{s.hi} << 32) | s.lo;
            if (keep_)
                seen.payload.assign(mb->base() + SessionData::kHeader, mb->length() - SessionData::kHeader);
            capacity = mb->size();
        } else if (seen.kind == PROGRESS_MESSAGE) {
            // The block carries a pointer to the info object; the unique_ptr takes it over and
            // deletes it when this branch ends.
            std::unique_ptr<OKR_Progress_Info> info(okr_block_pointer<OKR_Progress_Info>(*mb));
            const dsStruct64_t b = info->getBytes();
            seen.progress = (uint64_t{b.hi} << 32) | b.lo;
            EXPECT_EQ(info->getName(), u"obj");
            EXPECT_EQ(info->getId(), 0x05000000);
            EXPECT_EQ(info->getEndTime(), 0u);
        }
        if (keep_ || seen.kind != ACE_Message_Block::MB_DATA)
            seen_.push_back(seen);
        else
            ++dropped;
    }
    std::vector<Seen> data() const {
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.kind == ACE_Message_Block::MB_DATA) out.push_back(s);
        return out;
    }
    std::vector<uint64_t> progress() const {
        std::vector<uint64_t> out;
        for (const Seen& s : seen_)
            if (s.kind == PROGRESS_MESSAGE) out.push_back(s.progress);
        return out;
    }
    size_t capacity = 0;
    uint64_t dropped = 0;

  private:
    bool keep_;
    std::vector<Seen> seen_;
};

std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    // i / 97 breaks the 256-byte cycle of i * 31: with seed 0, byte 0 is 0 and byte 256 is 2.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 97);
    return s;
}

TEST(SessionData, WritesAreCutIntoNumberedBlocksAndTheLastIsPadded) {
    struct Row {
        const char* name;
        std::vector<size_t> writes;
        size_t fullBlocks;  // sent before the flush
        size_t lastLength;  // of the flushed block, 0: none
    };
    constexpr size_t B = 4096;
    // In the third row 1 + 4095 bytes fill block 0, 4113 fill block 1 and leave 17, and 4079 more
    // complete block 2. Nothing is held then, so the flush adds no block.
    const Row rows[] = {
        {"one byte", {1}, 0, 1},
        {"two and a half blocks", {B * 5 / 2}, 2, B / 2},
        {"three blocks in pieces", {1, B - 1, B + 17, B - 17}, 3, 0},
        {"nothing", {}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OKR_CountedPtr<RecordingHead> head(new RecordingHead());
        SessionData session(head.get(), B, u"obj");
        std::string all;
        for (size_t n : row.writes) {
            const std::string piece = bytes(n, static_cast<char>(all.size()));
            ASSERT_EQ(session.write(piece.data(), piece.size()), SessionData::Put::Ok);
            all += piece;
        }
        // Counted before the flush: the write that fills a block also sends it, so a complete
        // block is not held back.
        EXPECT_EQ(head->data().size(), row.fullBlocks);
        EXPECT_EQ(session.holdsBlock(), row.lastLength != 0);
        ASSERT_EQ(session.flush(), SessionData::Put::Ok);
        const auto blocks = head->data();
        ASSERT_EQ(blocks.size(), row.fullBlocks + (row.lastLength ? 1 : 0));
        std::string back;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].sequence, i);
            EXPECT_EQ(blocks[i].payload.size(), B);  // every block leaves with its full capacity
            // Every block but a partly filled last one is valid to its full size; for two and a
            // half blocks the lengths are 4096, 4096 and 2048.
            const size_t valid = i + 1 < blocks.size() || !row.lastLength ? B : row.lastLength;
            EXPECT_EQ(blocks[i].length, valid);
            back += blocks[i].payload.substr(0, valid);
            EXPECT_EQ(blocks[i].payload.find_first_not_of('\0', valid), std::string::npos);
        }
        if (!blocks.empty()) {
            EXPECT_EQ(head->capacity, B + SessionData::kHeader);
        }
        EXPECT_EQ(back, all);
        // Padding is not counted: 10240 bytes written are reported as 10240, though three blocks
        // of 4096 went out.
        EXPECT_EQ(session.bytes(), all.size());
        EXPECT_EQ(session.blocks(), blocks.size());
    }
}

TEST(SessionData, ProgressGoesOutEveryTenMebibytes) {
    struct Row {
        const char* name;
        uint32_t blockSize;
        std::vector<uint64_t> writes;
        std::vector<uint64_t> progress;  // bytes reported, in order
    };
    // The expected values fit a mark that starts at 10 MiB and moves up one step per message.
    // Blocks of 4 MiB reach 10 at 12, 20 at 20 and 30 at 32. The 25 MiB block passes two steps yet
    // gives one message, so the mark then stands at 20 and the next block reports at 26.
    const Row rows[] = {
        {"4 MiB blocks",
         4 * MiB,
         {4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
         {12 * MiB, 20 * MiB, 32 * MiB}},
        {"one block of 25 MiB, then a small one", 25 * MiB, {25 * MiB, 1 * MiB}, {25 * MiB, 26 * MiB}},
        {"below one step", 1 * MiB, {9 * MiB}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OKR_CountedPtr<RecordingHead> head(new RecordingHead(false));
        SessionData session(head.get(), row.blockSize, u"obj");
        for (uint64_t n : row.writes) {
            const std::string piece(n, 'x');
            if (n < row.blockSize) {
                ASSERT_EQ(session.write(piece.data(), n), SessionData::Put::Ok);
                ASSERT_EQ(session.flush(), SessionData::Put::Ok);
            } else {
                ASSERT_EQ(session.write(piece.data(), n), SessionData::Put::Ok);
            }
        }
        EXPECT_EQ(head->progress(), row.progress);
        // Needed even where no step was reached: the last row has no message until this one, which
        // carries its 9 MiB.
        session.sendLastProgress();
        ASSERT_FALSE(head->progress().empty());
        EXPECT_EQ(head->progress().back(), session.bytes());
    }
}

TEST(SessionData, TheLastProgressOfAnEmptySessionCarriesZeroBytes) {
    OKR_CountedPtr<RecordingHead> head(new RecordingHead());
    SessionData session(head.get(), 1024, u"obj");
    ASSERT_EQ(session.flush(), SessionData::Put::Ok);
    session.sendLastProgress();
    EXPECT_TRUE(head->data().empty());
    EXPECT_EQ(head->progress(), std::vector<uint64_t>{0});
}

TEST(SessionData, CountsPassFourGibibytesWhole) {
    OKR_CountedPtr<RecordingHead> head(new RecordingHead(false));
    constexpr uint32_t B = 8 * MiB;
    SessionData session(head.get(), B, u"obj");
    const std::string block(B, 'y');
    // 5 GiB make 640 blocks of 8 MiB. A 32-bit count would wrap and end at 1 GiB, 1073741824.
    const uint64_t total = 5 * 1024 * MiB;
    for (uint64_t sent = 0; sent < total; sent += B)
        ASSERT_EQ(session.write(block.data(), B), SessionData::Put::Ok);
    EXPECT_EQ(session.bytes(), total);
    EXPECT_EQ(session.blocks(), total / B);
    EXPECT_EQ(head->dropped, total / B);
    ASSERT_FALSE(head->progress().empty());
    EXPECT_GT(head->progress().back(), uint64_t{1} << 32);
}

TEST(SessionData, AFailedRunIsReportedAfterTheBlockWentOut) {
    OKR_CountedPtr<RecordingHead> head(new RecordingHead());
    bool failed = false;
    // The callback reads failed by reference, so the test can turn the run to failed between two
    // writes.
    SessionData session(head.get(), 16, u"obj", [&] { return failed; });
    const std::string data(40, 'z');
    ASSERT_EQ(session.write(data.data(), 10), SessionData::Put::Ok);
    failed = true;
    // The block holds 10 of its 16 bytes, so this write fills it with 6 more, the block goes out
    // and the failure is returned; the other 24 bytes are left.
    EXPECT_EQ(session.write(data.data(), 30), SessionData::Put::RunFailed);
    EXPECT_EQ(head->data().size(), 1u);  // the rest is not taken
    EXPECT_EQ(session.blocks(), 1u);
}

}  // namespace
