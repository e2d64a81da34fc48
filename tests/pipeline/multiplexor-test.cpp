// The multiplexor stages on real threads, into a recording stage and into the store,
// and the whole backup and restore of three streams in one stored object.
#include <gtest/gtest.h>

#include "pipeline/decompressor-task.h"
#include "pipeline/demultiplexor-tasks.h"
#include "pipeline/multiplexor-tasks.h"
#include "tests/pipeline/pipeline-fixture.h"

namespace {

using namespace pipeline_test;

// Builds the fan-in under test, n input stages that all feed one output stage, which passes a
// single operation on to a recording sink or to the send stage. Tests put BEGIN, data and END into
// inputs_[i] for stream i, then wait for the sink's END, the stored object or a failure. The chain
// is built from its end backwards, so each stage has an open successor before it can receive
// anything.
class MultiplexorTest : public PipelineTest {
  protected:
    // n inputs -> one output -> `next`.
    void start_mux(int n, OKR_Task* next) {
        output_ = make_stream_stage<Multiplexor_Output_Task>("Multiplexor_Output_Task", n, 2);
        output_->set_successor(next);
        ASSERT_EQ(output_->open(), 0);
        // Tests that loop call this again for a new pipeline; pointers to the former stages must
        // not stay in the list.
        inputs_.clear();
        for (int i = 0; i < n; ++i) {
            // The stream index i is what the stage writes into its block headers; 3 + i keeps its
            // id apart from the output stage's 2.
            auto* in = make_stream_stage<Multiplexor_Input_Task>("Multiplexor_Input_Task",
                                                                 static_cast<uint32_t>(i), 3 + i);
            in->set_successor(output_);
            ASSERT_EQ(in->open(), 0);
            inputs_.push_back(in);
        }
    }
    // Gives object i the stream number i, matching the input stage it is put into.
    static void number_files(Object_Set& set) {
        for (std::size_t i = 0; i < set.own.size(); ++i) set.own[i]->set_iFileNum(static_cast<int32_t>(i));
    }

    // Raw pointers to the stages of the latest start_mux() call, not deleted by this class.
    Multiplexor_Output_Task* output_ = nullptr;
    std::vector<OKR_Task*> inputs_;
};

TEST(MultiplexorFormatTest, SequenceCarryAndSuffixes) {
    // A full low word carries into the high one, so {0, 0xFFFFFFFF} is followed by {1, 0}. The
    // text form prints the high word as a multiple of 4*1024^3, that is 2^32.
    EXPECT_EQ(kvz::pipeline::next_sequence({0, 0xFFFFFFFF}), (dsStruct64_t{1, 0}));
    EXPECT_EQ(kvz::pipeline::next_sequence({1, 7}), (dsStruct64_t{1, 8}));
    EXPECT_EQ(kvz::pipeline::sequence_text({1, 0}), "[dsStruct64_t=1*4*1024^3+0]");
    // Only 1, 2 and 3 have a suffix of their own; 21 and 22 get "th" like the rest, and the BOF
    // and EOF messages show it that way.
    const std::pair<uint32_t, const char*> suffixes[] = {{1, "st"},  {2, "nd"},  {3, "rd"},
                                                         {4, "th"},  {11, "th"}, {12, "th"},
                                                         {21, "th"}, {22, "th"}, {0, "th"}};
    for (const auto& [n, s] : suffixes) EXPECT_EQ(ordinal_suffix(n), s) << n;
}

TEST_F(MultiplexorTest, ThreeStreamsBecomeOneOperationTwice) {
    // Set before the stages are made, because their BOF and EOF trace lines are counted at the
    // end.
    verbosity_ = 60;
    Recording_Sink* out = sink();
    ASSERT_NO_FATAL_FAILURE(start_mux(3, out));
    Object_Set set(3);
    number_files(set);
    for (int operation = 1; operation <= 2; ++operation) {
        SCOPED_TRACE(operation);
        for (int i = 0; i < 3; ++i) {
            // Length and fill depend on the stream: 10 times 'a', 11 times 'b', 12 times 'c'. A
            // record can so be checked against its stream index alone, wherever it lands in the
            // output.
            const std::string payload(10 + i, static_cast<char>('a' + i));
            put_object(inputs_[i], set.own[i].get(),
                       {block_bytes(Object_Set::kBlock, payload), block_bytes(Object_Set::kBlock, payload)});
        }
        // The next operation may start only after this END; otherwise its first BOF could be
        // counted as a fourth one of the current operation.
        ASSERT_TRUE(wait_end(out, operation)) << supervisor_->all_logs();
    }
    out->stop();
    const auto k = kinds(out);
    // Eight messages per operation: BEGIN, three streams of two blocks, END.
    ASSERT_EQ(k.size(), 16u);
    for (int operation = 0; operation < 2; ++operation) {
        EXPECT_EQ(k[8 * operation], "BEGIN");
        EXPECT_EQ(k[8 * operation + 7], "END");
        for (int j = 1; j < 7; ++j) EXPECT_EQ(k[8 * operation + j], "DATA");
    }
    // Per stream, in arrival order: its index and sequence 0 then 1, in both operations.
    std::vector<std::vector<uint32_t>> sequences(3);
    // Blocks of different streams may interleave in any way, so the sequence numbers are gathered
    // per stream and only their order within a stream is compared.
    for (const auto& r : records(out)) {
        ASSERT_EQ(r.size(), kH + Object_Set::kBlock);
        // Header words by offset: 0 magic, 4 stream index, 8 valid length, 12 and 16 the high and
        // low half of the sequence number.
        EXPECT_EQ(word(r, 0), okr_block_header::kMagic);
        const uint32_t index = word(r, 4);
        ASSERT_LT(index, 3u);
        EXPECT_EQ(word(r, 8), 10 + index);
        EXPECT_EQ(r[kH], static_cast<char>('a' + index));
        EXPECT_EQ(word(r, 12), 0u);
        sequences[index].push_back(word(r, 16));
    }
    // The numbering starts again at 0 with the second operation.
    for (const auto& s : sequences) EXPECT_EQ(s, (std::vector<uint32_t>{0, 1, 0, 1}));
    // One line per operation for each ordinal, so 2 in all. The EOF line comes from each of three
    // streams in two operations, so 6, and carries number 2, the next one after blocks 0 and 1.
    EXPECT_EQ(supervisor_->count_logs("Dropping it (the 2nd BOF)..."), 2) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs("Dropping it (the 3rd BOF)..."), 2);
    EXPECT_EQ(supervisor_->count_logs("Passing it on (the 1st BOF)..."), 2);
    EXPECT_EQ(supervisor_->count_logs("This is the 3rd EOF block that I saw. "), 2);
    EXPECT_EQ(supervisor_->count_logs("EOF block has sequence number [dsStruct64_t=0*4*1024^3+2]"), 6);
}

// A set of 2 objects while 3 streams began: the 2nd EOF ends the operation with a
// warning, and the third stream's EOF is an event-order error.
TEST_F(MultiplexorTest, FewerObjectsThanStreamsThatBegan) {
    verbosity_ = 60;
    Recording_Sink* out = sink();
    ASSERT_NO_FATAL_FAILURE(start_mux(3, out));
    Object_Set three(3);
    ObjSetDescr two(three.pointers.data(), 2, u"DEFAULT", u"two.mux", u"two", 0);
    // All three objects point to the set of two, so the object count found through any of them is
    // 2 although three streams begin.
    for (auto& d : three.own) d->set_parent(&two);
    for (int i = 0; i < 3; ++i) put(inputs_[i], OKR_Task::make_message(BEGIN_OPERATION, three.own[i].get()));
    // All three BOFs must be in before the first EOF, or the operation could end before the third
    // stream had joined it.
    ASSERT_TRUE(wait_text("This is the 3rd BOF block that I saw. ")) << supervisor_->all_logs();
    put(inputs_[0], OKR_Task::make_message(END_OPERATION, three.own[0].get()));
    put(inputs_[1], OKR_Task::make_message(END_OPERATION, three.own[1].get()));
    // The second EOF reaches the set's count of 2 and ends the operation, with 2 EOFs against 3
    // BOFs: that mismatch is the warning.
    ASSERT_TRUE(wait_end(out)) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs("\t *** Warning ***: (eofs_seen_ == bofs_seen_) not satisfied."), 1)
        << supervisor_->all_logs();
    // Comes after the operation was closed, so it is refused and must not produce a second END at
    // the sink.
    put(inputs_[2], OKR_Task::make_message(END_OPERATION, three.own[2].get()));
    ASSERT_TRUE(wait_failure());
    EXPECT_EQ(supervisor_->count_logs("Multiplexor_Output_Task::end_operation():\n Invalid event sequence "
                                      "(in_operation() not satisfied)."),
              1)
        << supervisor_->all_logs();
    out->stop();
    EXPECT_EQ(kinds(out), (std::vector<std::string>{"BEGIN", "END"}));
}

// Rows with internal_error expect ZUQ9001E once and their condition in two log lines; the
// event-order error of the first row is logged once and without that code. The short block has 100
// bytes and the long one a single byte too many, so the length has to match exactly. In the last
// row the BEGIN alone is enough to fail: 3 objects against 2 streams.
TEST_F(MultiplexorTest, RefusedBlocksAndSets) {
    const struct {
        const char* name;
        int streams;
        int objects;
        bool begin;
        std::string block;
        const char* text;
        bool internal_error;
    } cases[] = {
        {"data before BOF", 2, 2, false, block_bytes(Object_Set::kBlock, "abc"),
         "Multiplexor_Input_Task::handle_data(mb):\n Invalid event sequence (in_operation() not satisfied).",
         false},
        {"short block", 2, 2, true, block_bytes(Object_Set::kBlock, "abc").substr(0, 100),
         "(mb->length() == H + B) not satisfied.", true},
        {"long block", 2, 2, true, block_bytes(Object_Set::kBlock, "abc") + "x",
         "(mb->length() == H + B) not satisfied.", true},
        {"more objects than streams", 2, 3, true, "", "(numObjects <= n_streams()) not satisfied.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the stages of its row, so each row needs a new pipeline and an empty log.
        start_over();
        Recording_Sink* out = sink();
        ASSERT_NO_FATAL_FAILURE(start_mux(c.streams, out));
        Object_Set set(c.objects);
        number_files(set);
        if (c.begin) put(inputs_[0], OKR_Task::make_message(BEGIN_OPERATION, set.own[0].get()));
        if (!c.block.empty()) put(inputs_[0], data_block(c.block));
        ASSERT_TRUE(wait_failure()) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), c.internal_error ? 1 : 0) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs(c.text), c.internal_error ? 2 : 1) << supervisor_->all_logs();
        // Stopped in the direction of the data, so nothing is still putting into a stage that has
        // already ended; the sink comes last and can then be read.
        for (auto* in : inputs_) in->stop();
        output_->stop();
        out->stop();
        // A BEGIN may have got through before the refusal, but no data may.
        for (const auto& k : kinds(out)) EXPECT_NE(k, "DATA");
    }
}

// B = 4096: stream 0 "ABCDE", then stream 1 4097 bytes, stored as one object.
TEST_F(MultiplexorTest, GoldenStoredObject) {
    verbosity_ = 60;
    store_ = std::make_unique<TempStore>();
    Object_Set set(2);
    number_files(set);
    {
        auto* send = send_stage();
        ASSERT_NO_FATAL_FAILURE(start_mux(2, send));
        put_object(inputs_[0], set.own[0].get(), {block_bytes(Object_Set::kBlock, "ABCDE")});
        // Waiting for stream 0 to finish fixes the order of the blocks in the store; with both
        // streams running the records could come in a different order from run to run.
        ASSERT_TRUE(wait_text("This is the 1st EOF block that I saw. ")) << supervisor_->all_logs();
        // 4097 bytes make two blocks, one of 4096 and one of a single byte.
        put_object(inputs_[1], set.own[1].get(), file_blocks(Object_Set::kBlock, std::string(4097, 'z')));
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
    }
    const std::string stored = take_stored_object(set);
    // Three records of 4116 bytes, each a 20-byte header and a full 4096-byte payload area,
    // however few bytes are valid.
    ASSERT_EQ(stored.size(), 12348u);
    const struct {
        uint32_t index, length, sequence;
        char fill;
    } expected[] = {{0, 5, 0, 0}, {1, 4096, 0, 'z'}, {1, 1, 1, 'z'}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string r = stored.substr(i * 4116u, 4116);
        // Compared as raw bytes, which pins the byte order in the store and not just the value.
        EXPECT_EQ(r.substr(0, 4), std::string("\x90\xB2\x5B\x07", 4));
        EXPECT_EQ(word(r, 4), expected[i].index);
        EXPECT_EQ(word(r, 8), expected[i].length);
        EXPECT_EQ(word(r, 12), 0u);
        EXPECT_EQ(word(r, 16), expected[i].sequence);
        const std::string payload = r.substr(kH, expected[i].length);
        if (i == 0) {
            EXPECT_EQ(payload, "ABCDE");
        } else {
            EXPECT_EQ(payload, std::string(expected[i].length, 'z'));
        }
        // For the first record the check starts at offset 25, after 20 header bytes and the 5 of
        // "ABCDE".
        EXPECT_EQ(r.find_first_not_of('\0', kH + expected[i].length), std::string::npos);  // zero padding
    }
}

// Three files in three streams into one stored object and back, with and without
// compression.
TEST_F(MultiplexorTest, ThreeFilesRoundTripThroughOneStoredObject) {
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        start_over(true);
        Object_Set set(3);
        number_files(set);
        // A partly filled last block (4096 + 4096 + 1808), an exact multiple of the block size,
        // and a single byte: 3, 3 and 1 blocks.
        const std::vector<std::string> payloads = {pattern(10000, 1), pattern(3 * 4096, 2), pattern(1, 3)};
        std::vector<std::vector<std::string>> files;
        for (const auto& p : payloads) files.push_back(file_blocks(Object_Set::kBlock, p));
        {
            auto* send = send_stage();
            ASSERT_NO_FATAL_FAILURE(start_mux(3, send));
            for (int i = 0; i < 3; ++i) {
                // The stage that takes the file's blocks: the compressor if there is one in front
                // of the stream, else the multiplexor input itself.
                OKR_Task* head = inputs_[i];
                if (compressed) {
                    auto* zip = make<Compress_Zip_Task>("Compress_Zip_Task", 10 + i, kvz::nullrun::kRlz32);
                    zip->set_successor(inputs_[i]);
                    ASSERT_EQ(zip->open(), 0);
                    head = zip;
                }
                put_object(head, set.own[i].get(), files[i]);
            }
            ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        }
        ASSERT_FALSE(take_stored_object(set).empty());
        // The backup leaves its compression in each description, and the same descriptions then go
        // into the restore.
        for (auto& d : set.own) EXPECT_EQ(d->rlCompression(), compressed ? 4 : 0);

        auto* demux = make_stream_stage<Demultiplexor_Input_Task>("Demultiplexor_Input_Task", 3, 20);
        std::vector<OKR_Task*> outputs;
        std::vector<Recording_Sink*> sinks;
        for (int i = 0; i < 3; ++i) {
            sinks.push_back(sink());
            auto* output = make_stream_stage<Demultiplexor_Output_Task>("Demultiplexor_Output_Task",
                                                                        static_cast<uint32_t>(i), 21 + i);
            OKR_Task* next = sinks.back();
            if (compressed) {
                // Made with kRlz8 although the data was coded with kRlz32; the blocks have to come
                // back unchanged all the same.
                auto* unzip = make<Compress_Unzip_Task>("Compress_Unzip_Task", 30 + i, kvz::nullrun::kRlz8);
                unzip->set_successor(sinks.back());
                ASSERT_EQ(unzip->open(), 0);
                next = unzip;
            }
            output->set_successor(next);
            ASSERT_EQ(output->open(), 0);
            outputs.push_back(output);
        }
        // The demultiplexor learns its outputs before it is opened, and they are open by then, so
        // the first record already has somewhere to go.
        ASSERT_EQ(demux->set_streams(outputs.data()), 0);
        ASSERT_EQ(demux->open(), 0);
        auto* get = get_stage(demux);
        // The restore begins with the whole set in one message, where the backup began each object
        // on its own stream.
        put(get, OKR_Task::make_message(BEGIN_OPERATION, set.set.get()));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(wait_end(sinks[i])) << supervisor_->all_logs();
            const auto got = records(sinks[i]);
            ASSERT_EQ(got.size(), files[i].size());
            for (std::size_t j = 0; j < got.size(); ++j) {
                if (compressed) {
                    EXPECT_EQ(got[j], files[i][j]);  // rebuilt as they entered the compressor
                } else {
                    // Without compression the multiplexor writes stream index and sequence number
                    // into the block's own header, so the header differs from the input there.
                    // Only length and payload are compared with the original; the two changed
                    // fields are checked on their own. Compressed blocks carry the original header
                    // inside the coded data.
                    EXPECT_EQ(got[j].substr(8, 4), files[i][j].substr(8, 4));
                    EXPECT_EQ(got[j].substr(kH), files[i][j].substr(kH));
                    EXPECT_EQ(word(got[j], 4), static_cast<uint32_t>(i));
                    EXPECT_EQ(word(got[j], 16), j);
                }
            }
            // These two fields are written by the sink's thread, which is still running here.
            std::lock_guard<std::mutex> lock(sinks[i]->events.mutex);
            EXPECT_EQ(sinks[i]->operation_description, set.own[i].get());
            EXPECT_EQ(sinks[i]->end_description, set.own[i].get());
        }
        EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), 0) << supervisor_->all_logs();
    }
}

}  // namespace
