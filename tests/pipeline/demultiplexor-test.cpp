// The demultiplexor stages on real threads: fan-out, routing, the checks on stored
// blocks and object sets, and sequence gaps.
#include <gtest/gtest.h>

#include "pipeline/demultiplexor-tasks.h"
#include "tests/pipeline/pipeline-fixture.h"

namespace {

using namespace pipeline_test;

// Payload bytes of a block; with the 20-byte header a block has 4116 bytes.
constexpr uint32_t kB = Object_Set::kBlock;

// A block as the multiplexed object holds it: the mark, the stream it belongs to and its number
// within that stream. The defaults give a valid block, so a test names just the field it wants to
// break.
std::string stamped(uint32_t index, uint32_t sequence, const std::string& payload = "data",
                    uint32_t magic = okr_block_header::kMagic) {
    // The sequence number has 64 bits, given as a high and a low word. The tests stay in the low
    // one.
    return block_bytes(kB, payload, magic, index, dsStruct64_t{0, sequence});
}

// Fixture for one input stage that feeds n output stages, each with a recording sink behind it.
// The input reads the stream index in a block's header and hands the block to that output, which
// checks its sequence number and passes it on. Since start_demux uses ASSERT, which leaves just
// the function it stands in, tests call it inside ASSERT_NO_FATAL_FAILURE.
class DemultiplexorTest : public PipelineTest {
  protected:
    // The input and n outputs, each output feeding a sink; `missing` leaves a table
    // entry empty.
    void start_demux(int n = 3, int missing = -1) {
        input_ = make_stream_stage<Demultiplexor_Input_Task>("Demultiplexor_Input_Task", n, 2);
        // Tests with a table of cases call start_demux again for each row, so the pointers of the
        // row before are dropped first.
        outputs_.clear();
        sinks_out_.clear();
        std::vector<OKR_Task*> table;
        for (int i = 0; i < n; ++i) {
            sinks_out_.push_back(sink());
            // Output i gets the stream index i, and the table below keeps the same order, so
            // position, index and sink number agree.
            auto* output = make_stream_stage<Demultiplexor_Output_Task>("Demultiplexor_Output_Task",
                                                                        static_cast<uint32_t>(i), 3 + i);
            output->set_successor(sinks_out_.back());
            ASSERT_EQ(output->open(), 0);
            outputs_.push_back(output);
            // The output of a missing entry is still made and opened. The hole is in the input's
            // table alone, which is the condition the input has to detect.
            table.push_back(i == missing ? nullptr : output);
        }
        // The input learns its table before it is opened, and the outputs are running by then, so
        // its first message can be routed.
        ASSERT_EQ(input_->set_streams(table.data()), 0);
        ASSERT_EQ(input_->open(), 0);
        // Empty entries count as well: the size is n even when one of them is null.
        ASSERT_EQ(input_->streams().size(), static_cast<std::size_t>(n));
    }
    static void number_files(Object_Set& set) {
        // iFileNum decides which stream an object goes to. Numbering by position sends own[i] to
        // sinks_out_[i], which the checks rely on.
        for (std::size_t i = 0; i < set.own.size(); ++i) set.own[i]->set_iFileNum(static_cast<int32_t>(i));
    }
    // Stops every stage, so that what the sinks hold is final.
    void stop_all() {
        // From the input down to the sinks, so that a stage is stopped before the ones it feeds.
        input_->stop();
        for (auto* o : outputs_) o->stop();
        for (auto* s : sinks_out_) s->stop();
    }

    Demultiplexor_Input_Task* input_ = nullptr;
    std::vector<Demultiplexor_Output_Task*> outputs_;
    std::vector<Recording_Sink*> sinks_out_;
};

// BEGIN, PROGRESS and END go to each stream, a data block to the one its header names. Stream 1
// gets no data here and must still see a complete operation.
TEST_F(DemultiplexorTest, FansOutAndRoutes) {
    ASSERT_NO_FATAL_FAILURE(start_demux());
    Object_Set set(3);
    number_files(set);
    put(input_, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
    auto* progress = new OKR_Progress_Info;
    // A name that belongs to none of the three files, so the check below can tell that it was
    // replaced for each stream.
    progress->setName(u"the data object");
    progress->setBytes(dsStruct64_t{0, 4116});
    put(input_, OKR_Task::make_message(PROGRESS_MESSAGE, progress));
    // Sequence numbers count within a stream: the blocks of stream 2 are 0 and 1 although a block
    // of stream 0 lies between them.
    put(input_, data_block(stamped(2, 0, "two")));
    put(input_, data_block(stamped(0, 0, "zero")));
    put(input_, data_block(stamped(2, 1, "two again")));
    put(input_, OKR_Task::make_message(END_OPERATION, set.operation()));
    // The outputs run on threads of their own and finish in no fixed order, so each END is awaited
    // separately.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_end(sinks_out_[i])) << supervisor_->all_logs();
    stop_all();

    const std::vector<std::vector<std::string>> expected = {{"BEGIN", "PROGRESS", "DATA", "END"},
                                                            {"BEGIN", "PROGRESS", "END"},
                                                            {"BEGIN", "PROGRESS", "DATA", "DATA", "END"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Recording_Sink* s = sinks_out_[i];
        EXPECT_EQ(kinds(s), expected[i]);
        std::lock_guard<std::mutex> lock(s->events.mutex);
        // Each consumer receives the description of its own object, the same one at BEGIN and at
        // END, and not the description of the whole set.
        EXPECT_EQ(s->operation_description, set.own[i].get());
        EXPECT_EQ(s->end_description, set.own[i].get());
        ASSERT_EQ(s->progress.size(), 1u);
        // Name and total size are those of the stream's own file, 1000 + i bytes. The byte count
        // of the original message, 4116, is passed on unchanged.
        EXPECT_EQ(s->progress[0].getName(), set.own[i]->fileName());
        EXPECT_EQ(s->progress[0].getTotalSize(), 1000.0 + i);
        EXPECT_EQ(ds64_value(s->progress[0].getBytes()), 4116u);
    }
    // The blocks arrive whole, header included, and in the order they were put.
    EXPECT_EQ(records(sinks_out_[2]),
              (std::vector<std::string>{stamped(2, 0, "two"), stamped(2, 1, "two again")}));
    EXPECT_EQ(records(sinks_out_[0]), std::vector<std::string>{stamped(0, 0, "zero")});
}

// Two objects on three streams are allowed. The third stream belongs to no object and must not
// hear of the operation at all.
TEST_F(DemultiplexorTest, SetSmallerThanTheStreams) {
    ASSERT_NO_FATAL_FAILURE(start_demux());
    Object_Set set(2);
    number_files(set);
    put(input_, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
    put(input_, data_block(stamped(1, 0)));
    put(input_, OKR_Task::make_message(END_OPERATION, set.operation()));
    ASSERT_TRUE(wait_end(sinks_out_[0]));
    ASSERT_TRUE(wait_end(sinks_out_[1]));
    stop_all();
    EXPECT_EQ(kinds(sinks_out_[0]), (std::vector<std::string>{"BEGIN", "END"}));
    EXPECT_EQ(kinds(sinks_out_[1]), (std::vector<std::string>{"BEGIN", "DATA", "END"}));
    // Not even a BEGIN: a consumer without an object would otherwise start a file that nobody
    // described.
    EXPECT_TRUE(kinds(sinks_out_[2]).empty());
}

// A block the input refuses ends its thread: every consumer got its BEGIN and no END.
TEST_F(DemultiplexorTest, RefusedBlocks) {
    OKR_MB_Handle off_base = data_block(stamped(0, 0));
    // The mark is tried as zero and with a single bit flipped. Index 3 is the first one outside
    // streams 0 to 2, and 0xFFFFFFFF would pass as -1 in a signed comparison. In the last row the
    // block itself is valid and just its read pointer has moved.
    const struct {
        const char* name;
        std::string block;
        bool read_position_moved;
        const char* text;
    } cases[] = {
        {"magic 0", stamped(0, 0, "x", 0), false, "a block does not begin with the mark of a data block"},
        {"flipped magic", stamped(0, 0, "x", okr_block_header::kMagic ^ 0x100), false,
         "a block does not begin with the mark of a data block"},
        {"index 3", stamped(3, 0), false, "a block names stream 3, the object has 3"},
        {"index 0xFFFFFFFF", stamped(0xFFFFFFFF, 0), false,
         "a block names stream 4294967295, the object has 3"},
        {"cut mid-block", stamped(0, 0).substr(0, 2000), false,
         "a block of 2000 bytes where the object's blocks"},
        {"read position moved", stamped(0, 0), true, "(mb->rd_ptr() == mb->base()) not satisfied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        ASSERT_NO_FATAL_FAILURE(start_demux());
        Object_Set set(3);
        number_files(set);
        put(input_, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
        OKR_MB_Handle bad = data_block(c.block);
        // Moves the read pointer 4 bytes past the base, as if someone had already consumed part of
        // the header.
        if (c.read_position_moved) bad->rd_ptr(4);
        put(input_, bad);
        // An END waits in the queue behind the bad block. That no sink receives it shows that the
        // thread stopped at the block.
        put(input_, OKR_Task::make_message(END_OPERATION, set.operation()));
        // Bad bytes are a fault of the stored object and logged as message 210; a moved read
        // pointer is a broken condition in the program and takes the general failure path.
        ASSERT_TRUE(c.read_position_moved ? wait_failure() : wait_log(210)) << supervisor_->all_logs();
        if (c.read_position_moved) {
            // Our own invariant: an internal error.
            EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ9001E: Internal error:   ***  ", 1), 1)
                << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs_reaching("Demultiplexor_Input_Task::handle_data(mb): ", 1), 1);
            // The text is expected twice, in the internal error and in the report that follows it.
            EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 2), 2);
        } else {
            // The stored object's bytes: a fault of that object, in words.
            EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ5002E", 1), 1) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 1), 1) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), 0) << supervisor_->all_logs();
        }
        stop_all();
        // The fault concerns one block, but the input serves the whole set, so none of the streams
        // gets its END.
        for (auto* s : sinks_out_) EXPECT_EQ(kinds(s), std::vector<std::string>{"BEGIN"});
    }
}

// The set is checked whole before any BOF goes out.
TEST_F(DemultiplexorTest, RefusedSets) {
    // In each row the fault sits behind at least one valid object. An input that checked and
    // forwarded object by object would have sent a BEGIN before finding it.
    const struct {
        const char* name;
        int objects;
        std::vector<int32_t> file_nums;
        int missing;
        int32_t header;
        const char* text;
    } cases[] = {
        {"more objects than streams", 4, {0, 1, 2, 3}, -1, 20, "(numObjects <= n_streams()) not satisfied."},
        {"file number 3",
         3,
         {0, 1, 3},
         -1,
         20,
         "(iFileNum < n_streams()) not satisfied. (object 2, iFileNum 3)"},
        {"negative file number", 2, {0, -1}, -1, 20, "(iFileNum < n_streams()) not satisfied."},
        {"file number twice",
         3,
         {0, 1, 1},
         -1,
         20,
         "(each iFileNum once) not satisfied. (object 2, iFileNum 1)"},
        {"no table entry",
         3,
         {0, 1, 2},
         1,
         20,
         "(streams()[iFileNum] != 0) not satisfied. (object 1, iFileNum 1)"},
        {"bad layout", 3, {0, 1, 2}, -1, 0, "(header length >= 20) not satisfied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        ASSERT_NO_FATAL_FAILURE(start_demux(3, c.missing));
        Object_Set set(c.objects);
        // The file numbers are the row's own and replace number_files(), since wrong ones are the
        // point of most rows.
        for (int i = 0; i < c.objects; ++i) set.own[i]->set_iFileNum(c.file_nums[i]);
        // Set on the last object alone, again so that valid objects come before the faulty one. In
        // the other rows it is the valid 20.
        set.own.back()->set_iHeaderLength(c.header);
        put(input_, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
        ASSERT_TRUE(wait_failure()) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ9001E", 1), 1) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs_reaching(c.text, 2), 2) << supervisor_->all_logs();
        stop_all();
        // Empty for the streams of valid objects as well, which proves that the check is finished
        // before the first BEGIN is sent.
        for (auto* s : sinks_out_) EXPECT_TRUE(kinds(s).empty());
    }
}

TEST_F(DemultiplexorTest, EventOrderOfTheInput) {
    ASSERT_NO_FATAL_FAILURE(start_demux());
    // No BEGIN_OPERATION came before, so the input has no object set by which to route the block.
    put(input_, data_block(stamped(0, 0)));
    ASSERT_TRUE(wait_failure());
    EXPECT_EQ(supervisor_->count_logs("Demultiplexor_Input_Task::handle_data(mb):\n Invalid event sequence "
                                      "(in_operation() not satisfied)."),
              1)
        << supervisor_->all_logs();
}

// Sequence 0, 1, 3 in stream 0: the gap is reported and fails that stream only.
TEST_F(DemultiplexorTest, SequenceGapFailsItsStream) {
    ASSERT_NO_FATAL_FAILURE(start_demux());
    Object_Set set(3);
    number_files(set);
    put(input_, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
    // Blocks 0 and 1 are in order; then 3 arrives while 2 is due. The input routes it normally,
    // and the output of stream 0 finds the gap.
    for (uint32_t s : {0u, 1u, 3u}) put(input_, data_block(stamped(0, s)));
    // Sent after the gap to show that the input still runs and that stream 1 is not affected.
    put(input_, data_block(stamped(1, 0)));
    put(input_, OKR_Task::make_message(END_OPERATION, set.operation()));
    // The report comes from one output's thread while the others go on, so the ENDs of streams 1
    // and 2 are awaited separately.
    ASSERT_TRUE(wait_log(210)) << supervisor_->all_logs();
    ASSERT_TRUE(wait_end(sinks_out_[1]));
    ASSERT_TRUE(wait_end(sinks_out_[2]));
    stop_all();
    // The stored sequence numbers: a fault of the stored object, in words, never an internal error.
    EXPECT_EQ(supervisor_->count_logs_reaching(
                  "the blocks of stream 0 are out of sequence (block [dsStruct64_t=0*4*1024^3+3] where "
                  "[dsStruct64_t=0*4*1024^3+2] is due)",
                  1),
              1)
        << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs_reaching("ZUQ5002E", 1), 1);
    EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), 0);
    // The two good blocks were passed on before the gap showed. Block 3 and the END were not, so
    // the consumer cannot take the file for complete.
    EXPECT_EQ(kinds(sinks_out_[0]), (std::vector<std::string>{"BEGIN", "DATA", "DATA"}));
    EXPECT_EQ(kinds(sinks_out_[1]), (std::vector<std::string>{"BEGIN", "DATA", "END"}));
}

// Data at an output outside an operation is dropped without a report.
TEST_F(DemultiplexorTest, OutputDropsDataOutsideAnOperation) {
    // One stream is enough here, as the messages go straight to the output and bypass the input.
    ASSERT_NO_FATAL_FAILURE(start_demux(1));
    Object_Set set(1);
    Demultiplexor_Output_Task* output = outputs_[0];
    // Number 5 would be a gap inside an operation. Outside one it is dropped unchecked, and it
    // must not shift the count: the operation that follows still starts at 0.
    put(output, data_block(stamped(0, 5)));
    put(output, OKR_Task::make_message(BEGIN_OPERATION, set.operation()));
    put(output, data_block(stamped(0, 0)));
    put(output, OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
    put(output, OKR_Task::make_message(END_OPERATION, set.operation()));
    // The same after the end: the number is the next in order, but the operation is over.
    put(output, data_block(stamped(0, 1)));
    ASSERT_TRUE(wait_end(sinks_out_[0]));
    stop_all();
    EXPECT_EQ(kinds(sinks_out_[0]), (std::vector<std::string>{"BEGIN", "DATA", "PROGRESS", "END"}));
    // No report of any kind, as the search text is the common start of the message codes.
    EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
}

// A stored object that ends mid-block, read back by the real get stage.
TEST_F(DemultiplexorTest, StoredObjectCutMidBlock) {
    // The send and get stages need a store to work on, which this fixture does not set up by
    // itself.
    store_ = std::make_unique<TempStore>();
    Object_Set set(2);
    number_files(set);
    {
        auto* send = send_stage();
        // The second block of stream 1 is cut to 1000 bytes. It comes last, so the blocks before
        // it keep their places in the object.
        put_object(send, set.operation(), {stamped(0, 0), stamped(1, 0), stamped(1, 1).substr(0, 1000)});
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
    }
    // 2 * 4116 + 1000 = 9232 bytes: the store keeps the short block as it is, without padding.
    ASSERT_EQ(take_stored_object(set).size(), 2 * (kH + kB) + 1000);
    ASSERT_NO_FATAL_FAILURE(start_demux(2));
    // The get stage feeds the demultiplexor's input, so the short block arrives the way a damaged
    // object would deliver it.
    auto* get = get_stage(input_);
    put(get, OKR_Task::make_message(BEGIN_OPERATION, set.set.get()));
    ASSERT_TRUE(wait_log(210)) << supervisor_->all_logs();
    EXPECT_EQ(
        supervisor_->count_logs_reaching("a block of 1000 bytes where the object's blocks have 4116", 1), 1)
        << supervisor_->all_logs();
    EXPECT_TRUE(set.set->storedObjectGone());
    // The get stage is the producer here and is stopped before the stages it feeds.
    get->stop();
    stop_all();
    // The whole block of each stream got through. The missing END tells both consumers that their
    // file is incomplete.
    EXPECT_EQ(kinds(sinks_out_[0]), (std::vector<std::string>{"BEGIN", "DATA"}));
    EXPECT_EQ(kinds(sinks_out_[1]), (std::vector<std::string>{"BEGIN", "DATA"}));
}

}  // namespace

namespace {

// A put that fails is reported, and the block with what it carries stays with the handle.
TEST(DemultiplexorSendToTest, FailedPutKeepsTheBlock) {
    OKR_MB_Handle mb = OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info);
    // Without a receiver the call has to return -1 and must not touch the null pointer.
    EXPECT_EQ(Demultiplexor_Input_Task::send_to(nullptr, mb), -1);
    // The handle still owns the message, so a caller can report the failure and the block is freed
    // with the handle.
    EXPECT_NE(mb.get(), nullptr);
}

}  // namespace
