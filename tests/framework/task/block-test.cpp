/*
 * Checks the message blocks that tasks pass to each other: their kinds, the pointers or records
 * they carry, the handle that owns them and the 20-byte header in front of the data. A handle has
 * exactly one owner at a time, so copying it moves the block and empties the source. The header
 * accessors work from the start of the buffer, whatever the read pointer says.
 */
#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "framework/task/block-header.h"
#include "framework/task/block-kinds.h"
#include "framework/task/mb-handle.h"
#include "framework/task/okr-task.h"

namespace {

TEST(BlockKinds, PrintableNames) {
    struct {
        int32_t kind;
        const char* text;
    } cases[] = {
        {1, "DATA (type==1). "},
        {513, "EOS (type==513). "},
        {514, "BEGIN_OPERATION (type==514). "},
        {518, "LOG_MESSAGE (type==518). "},
        {521, "ENSURE_SESSION (type==521). "},
        {522, "MESSAGE_SENTINEL (type==522). "},
        {512, "<not recognized by message_type_name()> (type==512). "},
        {523, "<not recognized by message_type_name()> (type==523). "},
        {0, "<not recognized by message_type_name()> (type==0). "},
    };
    for (const auto& c : cases) EXPECT_EQ(OKR_Task::message_type_name(c.kind), c.text);
}

TEST(BlockKinds, PointerBlocksDoNotOwnWhatTheyCarry) {
    int object = 42;
    {
        OKR_MB_Handle mb = OKR_Task::make_message(BEGIN_OPERATION, static_cast<void*>(&object));
        EXPECT_EQ(mb->msg_type(), BEGIN_OPERATION);
        // The block has no buffer of its own: the pointer travels as its read pointer, so the
        // object must outlive the block's use.
        EXPECT_EQ(mb->size(), 0u);
        EXPECT_EQ(okr_block_pointer<int>(*mb), &object);
    }  // releasing the block leaves the object alone (ASan would see a bad free)
    OKR_MB_Handle eos = OKR_Task::make_message(EOS, nullptr);
    EXPECT_EQ(eos->msg_type(), EOS);
    EXPECT_EQ(eos->rd_ptr(), nullptr);
    EXPECT_EQ(eos->msg_priority(), 0u);
    EXPECT_EQ(eos->cont(), nullptr);
}

TEST(BlockKinds, DoneMessageKeepsTheWholeAddress) {
    // An invented address that is never dereferenced. It has bits set above the lower 32, so a
    // record that cut the pointer to 32 bits would fail the comparison.
    auto* od = reinterpret_cast<OKR_Object_Description*>(uintptr_t{0x7FEDCBA987654320});
    OKR_MB_Handle mb = okr_make_done_message(-7, od);
    EXPECT_EQ(mb->msg_type(), DONE_MESSAGE);
    EXPECT_EQ(mb->length(), OKR_DoneRecord::kSize);
    const OKR_DoneRecord r = OKR_DoneRecord::read(*mb);
    EXPECT_EQ(r.task_id, -7);
    EXPECT_EQ(r.description(), od);
    // Starts at -1 so that the check proves bytes 4 to 7 of the record were really written as
    // zero.
    int32_t pad = -1;
    std::memcpy(&pad, mb->rd_ptr() + 4, 4);
    EXPECT_EQ(pad, 0);
}

TEST(MbHandle, MovesOnCopyAndReleasesOnce) {
    ACE_Message_Block* a = new ACE_Message_Block(8);
    ACE_Message_Block* b = new ACE_Message_Block(8);
    OKR_MB_Handle h1(a);
    OKR_MB_Handle& same = h1;
    h1 = same;  // self-assignment keeps the block
    EXPECT_EQ(h1.get(), a);

    OKR_MB_Handle h2(b);
    // The source is emptied as well; if both handles kept the block, it would be released twice.
    h1 = h2;  // releases a, takes b
    EXPECT_EQ(h1.get(), b);
    EXPECT_EQ(h2.get(), nullptr);

    OKR_MB_Handle h3(h1);  // copying moves
    EXPECT_EQ(h3.get(), b);
    EXPECT_EQ(h1.get(), nullptr);

    ACE_Message_Block* kept = nullptr;
    {
        OKR_MB_Handle h4(h3);
        // After release no handle owns the block, so the end of the scope leaves it alive and the
        // raw pointer is its sole holder until it is assigned to a handle again.
        kept = h4.release();
    }
    ASSERT_EQ(kept, b);
    EXPECT_EQ(kept->size(), 8u);  // still alive
    h3 = kept;
    // Releasing the old block first would leave the handle with a freed one here, so an equal
    // pointer has to be recognised.
    h3.reset(kept);  // the same block: nothing released
    EXPECT_EQ(h3.get(), kept);
}

class BlockHeaderTest : public ::testing::Test {
  protected:
    OKR_MB_Handle mb{new ACE_Message_Block(okr_block_header::kLength + 64)};
};

TEST_F(BlockHeaderTest, FieldsAreLittleEndianAtTheirOffsets) {
    okr_clear_header(*mb);
    okr_set_h_magic(*mb, okr_block_header::kMagic);
    okr_set_h_index(*mb, 3);
    OKR_Task::set_h_length(mb, 0x01020304);
    OKR_Task::set_h_sequence(mb, dsStruct64_t{0x0A0B0C0D, 0x11121314});
    // The fields start at offsets 0, 4, 8, 12 and 16. The sequence is stored as two words, the
    // high one first, with little-endian bytes inside each: 0x0A0B0C0D becomes 0D 0C 0B 0A.
    const unsigned char golden[20] = {0x90, 0xB2, 0x5B, 0x07, 3,    0,    0,    0,    0x04, 0x03,
                                      0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(std::memcmp(mb->base(), golden, sizeof golden), 0);
    const okr_block_header::Fields f = okr_block_header::read(reinterpret_cast<unsigned char*>(mb->base()));
    EXPECT_EQ(f.magic, 123450000u);
    EXPECT_EQ(f.index, 3u);
    EXPECT_EQ(f.length, 0x01020304u);
    EXPECT_EQ(ds64_value(f.sequence), 0x0A0B0C0D11121314ull);
}

TEST_F(BlockHeaderTest, AccessorsIgnoreTheReadPointer) {
    okr_block_header::Fields f;
    f.length = 77;
    f.sequence = {1, 2};
    okr_block_header::write(reinterpret_cast<unsigned char*>(mb->base()), f);
    mb->wr_ptr(okr_block_header::kLength + 10);
    // The read pointer now stands 4 bytes into the data, so an accessor that counted from it would
    // read the wrong bytes.
    mb->rd_ptr(okr_block_header::kLength + 4);
    // The first word is the high half: {1, 2} gives 4294967296 + 2.
    EXPECT_EQ(ds64_value(OKR_Task::h_sequence(mb)), (uint64_t{1} << 32) + 2);
    EXPECT_EQ(OKR_Task::h_length(mb), 77u);
}

// With 19 bytes the header does not fit, and both reading and writing a field throw instead of
// touching memory behind the buffer, even for a field that would fit by itself.
TEST(BlockHeader, ShortBufferIsRefused) {
    OKR_MB_Handle small(new ACE_Message_Block(okr_block_header::kLength - 1));
    EXPECT_THROW(OKR_Task::h_length(small), std::out_of_range);
    EXPECT_THROW(okr_set_h_magic(*small, 1), std::out_of_range);
}

// The stream form reuses the printable kind, including the blank behind its full stop.
TEST(BlockStream, PrintsItsKind) {
    OKR_MB_Handle mb = OKR_Task::make_message(END_SESSION, nullptr);
    std::ostringstream os;
    os << *mb;
    EXPECT_EQ(os.str(), "ACE_Message_Block[type: END_SESSION (type==517). ]");
}

}  // namespace
