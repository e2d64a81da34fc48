// The compressor and decompressor stages on real threads, alone and around the real
// storage stages.
#include <ace/Malloc_Allocator.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pipeline/decompressor-task.h"
#include "tests/pipeline/codec-support.h"
#include "tests/pipeline/pipeline-fixture.h"
#include "tests/support/refusing-allocator.h"

namespace {

using namespace pipeline_test;
using kvz::nullrun::kRlz32;
using kvz::nullrun::kRlz8;

// Fixture for one codec stage between the test's thread and a recording sink. A test puts messages
// into the stage with put(), the stage works on its own thread, and the sink keeps what comes out.
// So the tests wait for an END or a logged failure before they check, and they read the sink's
// event lists under its mutex.
class CompressorStageTest : public PipelineTest {
  protected:
    // stage -> sink, both running.
    template <class Stage>
    Stage* start(int32_t algorithm, Recording_Sink*& out) {
        // The sink comes back through the reference so that the return value can keep the concrete
        // stage type, which tests need for calls such as payload_bytes() and algorithm().
        out = sink();
        // One template serves both stages, so the stage's name has to be picked from its type. The
        // algorithm given here is what the compressor codes with; for the decompressor it is a
        // starting value that the description in each BEGIN_OPERATION overrides.
        auto* stage = make<Stage>(
            std::is_same_v<Stage, Compress_Zip_Task> ? "Compress_Zip_Task" : "Compress_Unzip_Task", 3,
            algorithm);
        // The successor is linked before open(), so that the stage has somewhere to send its
        // output from its first message on.
        stage->set_successor(out);
        EXPECT_EQ(stage->open(), 0);
        return stage;
    }
};

// Coded records of `blocks` as the compressor stores them (H + B, valid length, code).
std::vector<std::string> stored_records(int32_t algorithm, const std::vector<std::string>& blocks,
                                        uint32_t b = Object_Set::kBlock) {
    // The codec works on unsigned bytes while the fixture's blocks are strings, so the blocks are
    // converted on the way in and the coded records on the way back.
    std::vector<codec_test::Bytes> in;
    for (const auto& x : blocks) in.emplace_back(x.begin(), x.end());
    std::vector<std::string> out;
    // The codec fills areas of `b` bytes without a header. block_bytes then adds the header with
    // the coded length and pads the rest, so a record with 36 coded bytes still takes H + B bytes
    // in the store.
    for (const auto& r : codec_test::encode_object(algorithm, in, b))
        out.push_back(block_bytes(b, std::string(r.begin(), r.end())));
    return out;
}

// Checks one stored record byte by byte. The code covers the whole input block, header included:
// 20 + 4096 bytes are 1029 words of 4 bytes. A run of zero words becomes a zero word followed by
// the run's length less one, and other words stand as they are.
TEST_F(CompressorStageTest, GoldenRecordAndStampedAlgorithm) {
    Recording_Sink* out = nullptr;
    auto* zip = start<Compress_Zip_Task>(kRlz32, out);
    Object_Set set(1);
    // 7 is no code the stage knows. The check for 4 below therefore proves that the compressor
    // writes its own algorithm into the description instead of reading the one it finds there.
    set.operation()->set_iRlCompression(7);
    put(zip, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
    // A progress message on either side of the data block shows the coded byte count before and
    // after it: 0, then 36.
    put(zip, OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
    put(zip, data_block(block_bytes(Object_Set::kBlock, "ABCDE")));
    put(zip, OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
    put(zip, OKR_Task::make_message(END_OPERATION, set.operation()));
    ASSERT_TRUE(wait_end(out)) << supervisor_->all_logs();

    EXPECT_EQ(set.operation()->rlCompression(), 4);
    // Payload is counted from the valid length in the input block's header: the 5 bytes of
    // "ABCDE", not the 4116 of the block and not the 36 of its code. The pair is the high and the
    // low word of a 64-bit number.
    EXPECT_EQ(zip->payload_bytes(), (dsStruct64_t{0, 5}));
    // DATA comes after the second PROGRESS although its block went in before it. 36 coded bytes do
    // not fill a record, so the stage holds the record back until END_OPERATION, while progress
    // messages pass at once.
    EXPECT_EQ(kinds(out), (std::vector<std::string>{"BEGIN", "PROGRESS", "PROGRESS", "DATA", "END"}));
    // The sink's own thread fills these lists, so they are read under its mutex.
    std::lock_guard<std::mutex> lock(out->events.mutex);
    EXPECT_EQ(out->progress[0].getDouble1(), 0.0);
    // The 36 bytes are counted although their record has not been shipped yet.
    EXPECT_EQ(out->progress[1].getDouble1(), 36.0);
    ASSERT_EQ(out->records.size(), 1u);
    const std::string& r = out->records[0];
    ASSERT_EQ(r.size(), kH + Object_Set::kBlock);
    // A 20-byte header with the coded length 36 at offset 8, then nine little-endian words. 0, 1
    // is the run of two zero words that opens the input header; 5 is its valid length; 0, 1 are
    // its last two words; then "ABCD" and "E" with three zeros. The 1022 zero words left of the
    // 1029 become 0 and 1021, which is 0xFD, 3.
    const unsigned char expected[] = {0,    0,    0,    0, 0, 0, 0, 0, 36, 0, 0,    0, 0,    0,
                                      0,    0,    0,    0, 0, 0, 0, 0, 0,  0, 1,    0, 0,    0,
                                      5,    0,    0,    0, 0, 0, 0, 0, 1,  0, 0,    0, 0x41, 0x42,
                                      0x43, 0x44, 0x45, 0, 0, 0, 0, 0, 0,  0, 0xFD, 3, 0,    0};
    EXPECT_EQ(r.substr(0, sizeof expected),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(r.find_first_not_of('\0', sizeof expected), std::string::npos);  // zero filler
}

// Two edges of record shipping: an object without blocks must not produce a record, and code that
// ends exactly at a record's end must not produce an empty second one.
TEST_F(CompressorStageTest, ObjectsWithoutDataAndAtARecordBoundary) {
    Recording_Sink* zipped = nullptr;
    auto* zip = start<Compress_Zip_Task>(kRlz8, zipped);
    Recording_Sink* unzipped = nullptr;
    auto* unzip = start<Compress_Unzip_Task>(kRlz8, unzipped);
    Object_Set set(1);
    // The decompressor gets its first object without waiting for the compressor to stamp the
    // description, so the code is set by hand, to the value the compressor will write as well.
    set.operation()->set_iRlCompression(kRlz8);

    // No data blocks: BEGIN and END pass, nothing else.
    put_object(zip, set.operation(), {});
    // The same description goes to the decompressor with no records, which must be valid too:
    // END_OPERATION has no unfinished code to complain of.
    put_object(unzip, set.operation(), {});
    // 4094 literals and a run: exactly one full record, and nothing more at the end.
    std::string exact(4094, 'x');
    // 4094 + 22 = 4116 bytes, one whole H + B block. Under RLZ8 the literals cost a byte each and
    // the run costs two, a marker and a count: 4094 + 2 = 4096, exactly B.
    exact.append(22, '\0');
    put_object(zip, set.operation(), {exact});
    // The compressor has had two objects by now and the decompressor one, hence the different
    // numbers of ENDs to wait for.
    ASSERT_TRUE(wait_end(zipped, 2)) << supervisor_->all_logs();
    ASSERT_TRUE(wait_end(unzipped, 1)) << supervisor_->all_logs();
    EXPECT_EQ(kinds(zipped), (std::vector<std::string>{"BEGIN", "END", "BEGIN", "DATA", "END"}));
    EXPECT_EQ(kinds(unzipped), (std::vector<std::string>{"BEGIN", "END"}));
    const auto r = records(zipped);
    ASSERT_EQ(r.size(), 1u);
    // The word at offset 8 is the valid length. At 4096 the record has no filler.
    EXPECT_EQ(word(r[0], 8), 4096u);

    // The record just made is the input of the second half, so the boundary is tested in both
    // directions. The decompressor must also start cleanly after its empty first object.
    put_object(unzip, set.operation(), r);
    ASSERT_TRUE(wait_end(unzipped, 2)) << supervisor_->all_logs();
    EXPECT_EQ(records(unzipped), std::vector<std::string>{exact});
}

// One decompressor: an object coded with 1, one with 4, one stored uncompressed.
TEST_F(CompressorStageTest, DecompressorTakesTheCodeOfEachObject) {
    // The three objects pass through one stage, one after the other, so code state or an algorithm
    // left over from one would spoil the next.
    Recording_Sink* out = nullptr;
    auto* unzip = start<Compress_Unzip_Task>(kRlz8, out);
    Object_Set a(1), b(1), c(1);
    a.operation()->set_iRlCompression(kRlz8);
    b.operation()->set_iRlCompression(kRlz32);
    // 0 means stored without compression: the blocks must come out as they went in.
    c.operation()->set_iRlCompression(0);
    const auto blocks_a = file_blocks(Object_Set::kBlock, pattern(9000, 1));
    const auto blocks_b = file_blocks(Object_Set::kBlock, pattern(5000, 2));
    const auto blocks_c = file_blocks(Object_Set::kBlock, pattern(100, 3));

    // Object `a` is sent message by message, as put_object would leave no place for the progress
    // messages around its blocks.
    put(unzip, OKR_Task::make_message(BEGIN_OPERATION, a.operation()));
    put(unzip, OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
    const auto coded_a = stored_records(kRlz8, blocks_a);
    put_blocks(unzip, coded_a);
    put(unzip, OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
    put(unzip, OKR_Task::make_message(END_OPERATION, a.operation()));
    put_object(unzip, b.operation(), stored_records(kRlz32, blocks_b));
    put_object(unzip, c.operation(), blocks_c);
    ASSERT_TRUE(wait_end(out, 3)) << supervisor_->all_logs();

    // The sink keeps one list of records for the three objects, so the expected blocks are joined
    // in the order they were sent.
    std::vector<std::string> all = blocks_a;
    all.insert(all.end(), blocks_b.begin(), blocks_b.end());
    all.insert(all.end(), blocks_c.begin(), blocks_c.end());
    EXPECT_EQ(records(out), all);
    // The stage ends with the code of the last object, `c`, and not with the kRlz8 it was made
    // with.
    EXPECT_EQ(unzip->algorithm(), 0);
    std::lock_guard<std::mutex> lock(out->events.mutex);
    ASSERT_EQ(out->progress.size(), 2u);
    EXPECT_EQ(out->progress[0].getDouble1(), 0.0);
    EXPECT_EQ(ds64_value(out->progress[0].getBytes()), 0u);
    // The stage fills in a progress message that arrived empty: the name of the object's file, the
    // decoded payload in getBytes() and the coded bytes read so far in getDouble1().
    EXPECT_EQ(out->progress[1].getName(), a.operation()->fileName());
    EXPECT_EQ(ds64_value(out->progress[1].getBytes()), 9000u);
    // The expected sum takes the valid length of each record, so neither headers nor filler count
    // as coded bytes.
    double coded = 0;
    for (const auto& r : coded_a) coded += word(r, 8);
    EXPECT_EQ(out->progress[1].getDouble1(), coded);
}

// Failures end the stage's thread with a report; the consumer never sees END_OPERATION.
TEST_F(CompressorStageTest, DecompressorRefusesBadRecords) {
    const uint32_t B = Object_Set::kBlock;
    // A record of B coded bytes whose last one is a zero-run marker. The count would have to open
    // a next record, and the object has none, so the fault can show only at its end.
    auto full_with_marker = [&] {
        std::string code(B, 'x');
        code[B - 1] = '\0';
        return block_bytes(B, code);
    };
    // Each row breaks one rule and keeps the others. B + 4 = 4100 is still a multiple of 4, so
    // only the length limit can refuse it. The count 0x40000000 is 1073741824, one above the
    // maximum. In the RLZ8 run, 17 pairs of marker and 255 stand for at least 4335 bytes, more
    // than a 4116-byte block. 20 + 0x7FFFFFF0 passes 2^31 but is a multiple of 4.
    const struct {
        const char* name;
        int32_t algorithm;
        int32_t header;
        int32_t block;
        std::vector<std::string> records;
        const char* text;
        bool bof_passes;
    } cases[] = {
        {"record not H + B long",
         kRlz32,
         20,
         4096,
         {block_bytes(B, "abcd").substr(0, 4000)},
         "a block of 4000 bytes where the object's blocks have 4116",
         true},
        {"valid length above B",
         kRlz32,
         20,
         4096,
         {[&] {
             auto r = block_bytes(B, "abcd");
             okr_block_header::putWord(reinterpret_cast<unsigned char*>(r.data()), 8, B + 4);
             return r;
         }()},
         "a block says it holds 4100 bytes, more than its 4096",
         true},
        {"valid length not a multiple of 4",
         kRlz32,
         20,
         4096,
         {block_bytes(B, "abcdef")},
         "coded length of 6 bytes is not a multiple of 4",
         true},
        {"count above the maximum",
         kRlz32,
         20,
         4096,
         {block_bytes(B, std::string("\0\0\0\0\0\0\0\x40", 8))},
         "is above 1073741823",
         true},
        {"run past its block",
         kRlz8,
         20,
         4096,
         {block_bytes(B, std::string("a\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0\xff\0"
                                     "\xff\0\xff\0\xff\0\xff\0\xff\0\xff",
                                     35))},
         "passes the end of its 4116-byte block",
         true},
        {"object ends after a marker",
         kRlz8,
         20,
         4096,
         {full_with_marker()},
         "ends after a zero-run marker",
         true},
        {"algorithm 2", 2, 20, 4096, {}, "names the compression 2, which has no code", false},
        {"algorithm 3", 3, 20, 4096, {}, "names the compression 3, which has no code", false},
        {"algorithm 7", 7, 20, 4096, {}, "names the compression 7, which has no code", false},
        {"header too short", kRlz32, 16, 4096, {}, "(header length >= 20) not satisfied.", false},
        {"no payload", kRlz32, 20, 0, {}, "(block size > 0) not satisfied.", false},
        {"H + B not a multiple of 4", kRlz32, 21, 4096, {}, "(H + B a multiple of 4 below 2^31)", false},
        {"H + B too large", kRlz32, 20, 0x7FFFFFF0, {}, "(H + B a multiple of 4 below 2^31)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start for each row: the log counts below would otherwise include the reports of
        // earlier rows.
        start_over();
        Recording_Sink* out = nullptr;
        // The stage is made with a valid algorithm, so a refusal of 2, 3 or 7 must come from the
        // object's description.
        auto* unzip = start<Compress_Unzip_Task>(kRlz8, out);
        Object_Set set(1);
        set.operation()->set_iRlCompression(c.algorithm);
        set.operation()->set_iHeaderLength(c.header);
        set.operation()->set_iBlockSizeDisk(c.block);
        put_object(unzip, set.operation(), c.records);
        // Rows with the usual layout of 20 and 4096 carry a fault of the stored object, the
        // unknown algorithms among them. Rows with another layout break a condition of the program
        // itself.
        const bool stored = c.header == 20 && c.block == 4096;
        // The two kinds of fault are reported differently, so the wait differs too: message 210
        // for a stored object, the general failure for a broken condition.
        ASSERT_TRUE(stored ? wait_log(210) : wait_failure()) << supervisor_->all_logs();
        if (stored) {
            // The stored object's bytes or its code: a fault of that object, in words, never an
            // internal error.
            EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ5002E", 1), 1) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 1), 1) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), 0) << supervisor_->all_logs();
        } else {
            // A broken condition is logged as an internal error, and its text appears twice
            // because the report that follows repeats it.
            EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ9001E", 1), 1) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 2), 2)
                << supervisor_->all_logs();  // 9001E and 9002E
        }
        // Both threads are stopped before the sink is read, the stage first, so that no late
        // message can change the result.
        unzip->stop();
        out->stop();
        // put_object also sent an END_OPERATION, so its absence here shows that the stage passed
        // nothing on after the fault. A layout or algorithm fault is found before BEGIN is
        // forwarded, and then the sink stays empty.
        EXPECT_EQ(kinds(out), c.bof_passes ? std::vector<std::string>{"BEGIN"} : std::vector<std::string>{});
    }
}

using kvztest::Refusing_Allocator;

// The compressor's input comes from the program's own stages and not from a stored object, so
// every row here ends in an internal error.
TEST_F(CompressorStageTest, CompressorRefusesWhatItCannotCode) {
    const uint32_t B = Object_Set::kBlock;
    // One complete block of H + B = 4116 bytes, from which the rows cut or extend their faulty
    // ones. 4113 bytes leave one byte over after the last whole word.
    const std::string full = block_bytes(B, pattern(B, 4));
    // Unlike the decompressor, the compressor refuses algorithm 0 as well. `refuse_record` says
    // which record allocation is to fail, and 0 leaves the allocator alone.
    const struct {
        const char* name;
        int32_t algorithm;
        std::vector<std::string> blocks;
        const char* text;
        bool bof_passes;
        bool data_before_bof;
        int refuse_record;
    } cases[] = {
        {"trailing bytes under RLZ32",
         kRlz32,
         {full.substr(0, 4113)},
         "is not a multiple of 4",
         true,
         false,
         0},
        {"a block after a short block",
         kRlz8,
         {full.substr(0, 100), full},
         "a data block follows a block shorter than H + B.",
         true,
         false,
         0},
        {"a block longer than H + B",
         kRlz8,
         {full + "x"},
         "(mb->length() <= H + B) not satisfied.",
         true,
         false,
         0},
        {"algorithm without a code",
         2,
         {},
         "(algorithm == 1 || algorithm == 4) not satisfied. (algorithm 2)",
         false,
         false,
         0},
        {"algorithm none", 0, {}, "(algorithm 0)", false, false, 0},
        {"no record can be allocated",
         kRlz32,
         {full},
         "(new_output_block() == 0) not satisfied",
         true,
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        Recording_Sink* out = nullptr;
        auto* zip = start<Compress_Zip_Task>(c.algorithm, out);
        Object_Set set(1);
        // Input blocks are made first: the refusing allocator counts only the stage's.
        std::vector<OKR_MB_Handle> blocks;
        // The handles keep the blocks alive until they are put into the stage further down.
        for (const auto& b : c.blocks) blocks.push_back(data_block(b));
        static std::vector<std::unique_ptr<Refusing_Allocator>> allocators;  // outlive their blocks
        ACE_Allocator* previous = nullptr;
        if (c.refuse_record) {
            // Set up with the size of one record, H + B, and the number of the request to refuse:
            // with 1, the stage fails on its first output record.
            allocators.push_back(std::make_unique<Refusing_Allocator>(kH + B, c.refuse_record));
            // ACE_Allocator::instance() with an argument replaces the process-wide allocator and
            // returns the one before it, which is kept for the way back.
            previous = ACE_Allocator::instance(allocators.back().get());
        }
        put(zip, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
        for (auto& b : blocks) put(zip, b);
        put(zip, OKR_Task::make_message(END_OPERATION, set.operation()));
        // The result is stored and not asserted at once. A failed ASSERT leaves the test, and the
        // refusing allocator would then stay installed for the tests that follow.
        const bool failed = wait_failure();
        if (previous) ACE_Allocator::instance(previous);
        ASSERT_TRUE(failed) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ9001E", 1), 1) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 2), 2) << supervisor_->all_logs();
        zip->stop();
        out->stop();
        // Faults in a block come after BEGIN was passed on; an algorithm without a code is refused
        // before that.
        EXPECT_EQ(kinds(out), c.bof_passes ? std::vector<std::string>{"BEGIN"} : std::vector<std::string>{});
    }
}

// Messages in an order the protocol forbids: data or an end without a beginning, and a second
// beginning inside an operation. The full text is compared, so the class and method named in the
// report are checked too.
TEST_F(CompressorStageTest, EventOrder) {
    const struct {
        bool zip;
        int kind;
        const char* text;
    } cases[] = {
        {true, DATA,
         "Compress_Zip_Task::handle_data(mb):\n Invalid event sequence (in_operation() not satisfied)."},
        {true, END_OPERATION,
         "Compress_Zip_Task::end_operation(mb):\n Invalid event sequence (in_operation() not satisfied)."},
        {false, DATA,
         "Compress_Unzip_Task::handle_data(mb):\n Invalid event sequence (in_operation() not satisfied)."},
        {false, BEGIN_OPERATION,
         "Compress_Unzip_Task::begin_operation(mb):\n Invalid event sequence (! in_operation() not "
         "satisfied)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        start_over();
        Recording_Sink* out = nullptr;
        // The two branches have different pointer types, so one is cast to their common base to
        // give the expression a type.
        OKR_Task* stage = c.zip ? static_cast<OKR_Task*>(start<Compress_Zip_Task>(kRlz32, out))
                                : start<Compress_Unzip_Task>(kRlz32, out);
        Object_Set set(1);
        // The row about BEGIN_OPERATION needs an operation already running. This is its first
        // BEGIN, and the one put further down is the one that must be refused.
        if (c.kind == BEGIN_OPERATION) put(stage, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
        if (c.kind == DATA) {
            put(stage, data_block(block_bytes(Object_Set::kBlock, "abcd")));
        } else {
            put(stage, OKR_Task::make_message(c.kind, set.operation()));
        }
        ASSERT_TRUE(wait_failure()) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 1), 1) << supervisor_->all_logs();
        // A wrong order is reported under 9002E.
        EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ9002E", 1), 1);
    }
}

// Compressor -> storage send stage; storage get stage -> decompressor: byte-exact.
TEST_F(CompressorStageTest, RoundTripThroughTheStore) {
    // The sizes cover a partly filled last block, blocks filled to the end, a payload that is no
    // multiple of 4, a nearly empty block and no block at all. RLZ32 can take 131071 bytes because
    // the stage codes the whole padded block, 131092 bytes, and not the payload alone.
    const struct {
        const char* name;
        int32_t algorithm;
        uint32_t b;
        std::size_t payload;
    } cases[] = {
        {"RLZ32 several blocks", kRlz32, 4096, 5 * 4096 + 77},
        {"RLZ8 several blocks", kRlz8, 4096, 3 * 4096},
        {"RLZ32 B - 1 at 128 KiB", kRlz32, 131072, 131071},
        {"RLZ8 one byte", kRlz8, 131072, 1},
        {"empty object", kRlz32, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This test needs the real storage stages behind the fixture, which the other tests of
        // this class do without.
        start_over(true);
        Object_Set set(1);
        set.operation()->set_iBlockSizeDisk(static_cast<int32_t>(c.b));
        const auto blocks = file_blocks(c.b, pattern(c.payload, 7));
        {
            // The chain is built from its end: the send stage exists before the compressor that
            // feeds it.
            auto* send = send_stage();
            auto* zip = make<Compress_Zip_Task>("Compress_Zip_Task", 3, c.algorithm);
            zip->set_successor(send);
            ASSERT_EQ(zip->open(), 0);
            put_object(zip, set.operation(), blocks);
            // The object must be stored completely before it is taken from the store and read
            // back.
            ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        }
        const std::string stored = take_stored_object(set);
        // Coded or not, the store holds whole records of H + B bytes; the last one is padded and
        // never cut.
        ASSERT_EQ(stored.size() % (kH + c.b), 0u);
        if (c.payload == 0) {
            EXPECT_TRUE(stored.empty());
        }
        // The description now carries the code, and the way back depends on it.
        EXPECT_EQ(set.operation()->rlCompression(), c.algorithm);

        Recording_Sink* out = sink();
        // Made with kRlz8 for the RLZ32 rows too, so those rows decode correctly only if the stage
        // takes the code from the description.
        auto* unzip = make<Compress_Unzip_Task>("Compress_Unzip_Task", 4, kRlz8);
        unzip->set_successor(out);
        ASSERT_EQ(unzip->open(), 0);
        auto* get = get_stage(unzip);
        // The get stage is given the object set itself, where the send side was given the
        // operation description.
        put(get, OKR_Task::make_message(BEGIN_OPERATION, set.set.get()));
        ASSERT_TRUE(wait_end(out)) << supervisor_->all_logs();
        // Whole blocks are compared, so headers and filler must survive the round trip along with
        // the payload.
        EXPECT_EQ(records(out), blocks);
    }
}

}  // namespace
