// The send, simulated send and get stages on real threads against the embedded server.
#include <ace/Malloc_Allocator.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "storage/stages/vorn-fake-send-task.h"
#include "storage/stages/vorn-get-task.h"
#include "storage/stages/vorn-send-task.h"
#include "storage/wrapper/get-data.h"
#include "storage/wrapper/query.h"
#include "tests/storage/stages/stage-fixture.h"
#include "tests/support/refusing-allocator.h"
#include "tests/support/stored-objects.h"

namespace {

using namespace OKR_Vorn;

// Drives the stages the way a pipeline does, by putting messages on their queues, and watches what
// comes out. A test starts a stage, sends it a session description, then BEGIN_OPERATION, data
// blocks and END_OPERATION. The stage works on its own thread, so the test waits for a done notice
// or a log number at the recording supervisor, or for blocks at the recording sink, before it
// looks at the results. What was stored is read back by separate helpers. Tests with injected API
// faults set the rules in the environment and run the stage in a child process.
class StageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Recording_Supervisor>(new Recording_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    void TearDown() override {
        // Stages were given plain pointers to the supervisor and the sink, so their threads are
        // stopped before either goes away, the supervisor last. The references are dropped only
        // when everything has stopped. Stages that a test has stopped itself are stopped here a
        // second time.
        for (auto& s : stages_) s->stop();
        if (sink_) sink_->stop();
        supervisor_->stop();
        stages_.clear();
        sink_ = OKR_CountedPtr<Recording_Sink>();
        supervisor_ = OKR_CountedPtr<Recording_Supervisor>();
    }

    template <class Stage>
    Stage* start(int32_t verbosity = 70) {
        // The class name as the pipeline builder gives it ("VORN_Send_Task", ...).
        std::string name = typeid(Stage).name();
        // Under the Itanium C++ ABI the type name of a class outside any namespace is its length
        // and its name: "14VORN_Send_Task" becomes "VORN_Send_Task".
        name.erase(0, name.find_first_not_of("0123456789"));
        // The last argument is the task id, which comes back in the stage's done notice; start_get
        // uses 2 for its stage.
        auto* stage = new Stage(name, supervisor_.get(), verbosity, 1);
        stages_.emplace_back(stage);
        // A function that returns a value cannot use the ASSERT macros, so a failed open is
        // recorded and the stage is returned all the same.
        EXPECT_EQ(stage->open(), 0);
        return stage;
    }

    void ensure(OKR_Task* stage, const Session_Description& sd) {
        ASSERT_NE(stage->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
    }

    // One whole operation with these records and one progress block in between.
    void backup(OKR_Task* stage, const Object_Set& set, const std::vector<std::string>& records) {
        ASSERT_NE(stage->put(OKR_Task::make_message(BEGIN_OPERATION, set.operation())), -1);
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_NE(stage->put(data_block(records[i])), -1);
            // The progress block follows the first record, so an operation without records sends
            // BEGIN and END alone, and one with records sends exactly one progress block.
            if (i == 0) {
                ASSERT_NE(stage->put(OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info)), -1);
            }
        }
        ASSERT_NE(stage->put(OKR_Task::make_message(END_OPERATION, set.operation())), -1);
    }

    bool wait_done(std::size_t n) {
        // More notices than n also end the wait; a test that cares about the exact number compares
        // done.size() afterwards.
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    // Looks through everything logged since the supervisor was made, so it returns at once for a
    // number that has already arrived earlier in the same test.
    bool wait_log(int32_t number) {
        return supervisor_->events.wait([&] {
            for (int32_t x : supervisor_->numbers)
                if (x == number) return true;
            return false;
        });
    }

    // The archive objects in `fs` (low-level name, description, id, object info).
    std::vector<vlqArchiveResp> objects(const std::string& fs) {
        return kvztest::storedObjects(store_->description(), fs);
    }
    std::string read_object(const vlqArchiveResp& r) {
        return kvztest::storedBytes(store_->description(), kvztest::storedId(r));
    }

    // A new store, supervisor and stages, for the next case of a table.
    void start_over() {
        // The old stages are stopped before their store is replaced. SetUp then makes a fresh
        // supervisor, so done notices and logs count from zero again; the log context and the
        // clock are kept.
        TearDown();
        store_ = std::make_unique<TempStore>();
        SetUp();
    }

    // The stored data object of `set` (the only one in "kvzmux") becomes the one the set reads.
    void take_stored_id(Object_Set& set) {
        // The set can take over an id only if there is no doubt which object is meant, hence
        // exactly one.
        const auto mux = objects("kvzmux");
        ASSERT_EQ(mux.size(), 1u);
        set.set->set_object_id(kvztest::storedId(mux[0]));
    }

    // A send stage stores `records` as one operation of `set`, whose stored object becomes the one
    // the set reads.
    void store_set(Object_Set& set, const std::vector<std::string>& records) {
        {
            auto* send = start<VORN_Send_Task>();
            ensure(send, store_->description());
            backup(send, set, records);
            // The wait counts from the supervisor's start, so store_set belongs at the beginning
            // of a case, before any other done notice. The send stage itself keeps running until
            // TearDown.
            ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        }
        take_stored_id(set);
    }

    // A get stage feeding a fresh recording sink.
    void start_get(VORN_Get_Task*& get) {
        // The sink is open and linked as successor before the get stage opens, so the stage has
        // somewhere to send its first block. The stage is returned through a reference because a
        // function with ASSERT macros must return void.
        sink_ = OKR_CountedPtr<Recording_Sink>(new Recording_Sink(supervisor_.get()));
        ASSERT_EQ(sink_->open(), 0);
        get = new VORN_Get_Task("VORN_Get_Task", supervisor_.get(), 50, 2);
        stages_.emplace_back(get);
        get->set_successor(sink_.get());
        ASSERT_EQ(get->open(), 0);
    }

    // Runs `check` in a child process under the fault rules `faults`; the child passes when
    // check answers true, and shows the logs when it does not.
    template <class Check>
    void expect_in_child(const char* faults, Check check) {
        // Set before the child is made, so that the child inherits it; the rules are read once per
        // process and could not be changed for a library already in use.
        setenv("VRQ_FAULTS", faults, 1);
        auto scenario = [&] {
            const bool ok = check();
            if (!ok) fprintf(stderr, "%s", supervisor_->all_logs().c_str());
            std::exit(ok ? 0 : 1);
        };
        // In the "threadsafe" style that the callers choose, the child starts the test program
        // anew and runs the same test up to this statement, fixture included. The stage is
        // therefore started inside check, with its threads and API calls in the child.
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }

    // Order matters among these members: the supervisor is given the address of context_, and
    // scoped_clock_ is built on clock_, so both are declared before their users and destroyed
    // after them.
    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_clock_{clock_};
    std::unique_ptr<TempStore> store_ = std::make_unique<TempStore>();
    OKR_CountedPtr<Recording_Supervisor> supervisor_;
    std::vector<OKR_CountedPtr<OKR_Task>> stages_;
    OKR_CountedPtr<Recording_Sink> sink_;
};

std::string concat(const std::vector<std::string>& records) {
    std::string s;
    for (const auto& r : records) s += r;
    return s;
}

TEST_F(StageTest, BackupStoresOneDataObjectAndOneStubPerFile) {
    // With 0 files the data object is still stored and the operation still reports done; only the
    // stubs are missing.
    for (int files : {3, 1, 0}) {
        SCOPED_TRACE(files);
        start_over();
        auto* stage = start<VORN_Send_Task>();
        Object_Set set(files);
        // The sum shows up again as the size estimate of the data object, while the stubs are
        // announced with 0.
        set.set->set_sumSize(dsStruct64_t{0, 12345});
        const auto records = set.records(3, 100);
        ensure(stage, store_->description());
        backup(stage, set, records);
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->done[0].task_id, 1);
        EXPECT_EQ(supervisor_->done[0].description(), set.operation());
        EXPECT_EQ(supervisor_->progress, 1);
        // The stubs go to "kvz", so this also shows that the stage has switched back for the next
        // operation.
        EXPECT_EQ(stage->session()->filespace(), "kvzmux");

        const auto mux = objects("kvzmux");
        ASSERT_EQ(mux.size(), 1u);
        EXPECT_STREQ(mux[0].objName.ll, "SAP___2601011200 1.1#001.mux");
        EXPECT_STREQ(mux[0].descr,
                     "SAP___2601011200 1.1#00"
                     "0");
        EXPECT_EQ(mux[0].sizeEstimate.lo, 12345u);
        EXPECT_EQ(mux[0].objInfolen, 0);
        EXPECT_EQ(read_object(mux[0]), concat(records));

        const auto stubs = objects("kvz");
        ASSERT_EQ(stubs.size(), static_cast<std::size_t>(files));
        std::set<std::string> names;
        for (const auto& st : stubs) {
            names.insert(st.objName.ll);
            EXPECT_EQ(st.sizeEstimate.lo, 0u);
            ASSERT_EQ(st.objInfolen, ObjInfo::kSize);
            // The fifth character from the end of a stub's name is taken as the file's index in
            // the set. That works for a single digit, which the counts of this test keep to.
            const int i = st.objName.ll[std::strlen(st.objName.ll) - 5] - '0';
            const ObjInfo::Bytes expected = set.own.at(i)->objectInfo().encode();
            EXPECT_EQ(std::memcmp(st.objInfo, expected.data(), ObjInfo::kSize), 0);
            EXPECT_EQ(read_object(st), "");
        }
        // The names were collected in a set, so a stub name used twice would make it smaller than
        // the number of files.
        EXPECT_EQ(names.size(), static_cast<std::size_t>(files));
    }
}

TEST_F(StageTest, EndOperationWithoutBeginSendsNoDoneAndTheStageGoesOn) {
    auto* stage = start<VORN_Send_Task>();
    Object_Set set(1);
    ensure(stage, store_->description());
    // The line is printed by the stage's thread, so capturing starts before the message is put. It
    // is read once log 301 has arrived, which requires the stage to print before it logs.
    testing::internal::CaptureStdout();
    ASSERT_NE(stage->put(OKR_Task::make_message(END_OPERATION, set.operation())), -1);
    ASSERT_TRUE(wait_log(301)) << supervisor_->all_logs();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("VORN_Send_Task:: ** transaction was NULL **\n"),
              std::string::npos);
    EXPECT_TRUE(supervisor_->done.empty());
    // No new session is asked for: the stray END_OPERATION must have left the existing one usable.
    backup(stage, set, set.records(1));
    ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
}

TEST_F(StageTest, SessionKeptForTheSameIdentityOnly) {
    store_->add_node("NODE2", TempStore::kPassword);
    auto* stage = start<VORN_Send_Task>();
    Object_Set set(1);
    const char kKept[] = "The current session already uses the requested server, doing nothing. ";
    const char kNew[] = "There is no session currently running, starting a new one...";
    ensure(stage, store_->description());
    ensure(stage, store_->description());  // same server and node
    ensure(stage, store_->description(u"NODE2"));
    backup(stage, set, set.records(1));
    ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
    // Of the three requests the first opens a session, the second finds the same server and node
    // and keeps it, and the third, for NODE2, opens another: one "kept" line and two "new" lines.
    EXPECT_EQ(supervisor_->count_logs(kKept), 1) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->count_logs(kNew), 2);
    EXPECT_STREQ(stage->session()->node_id(), "NODE2");
    // The object belongs to the node that signed on last.
    EXPECT_NE(store_->listing("list-objects").find("NODE2\tkvzmux"), std::string::npos)
        << store_->listing("list-objects");
}

// Any field of the sign-on that differs opens a new session, and the trace names it.
TEST_F(StageTest, SessionReopenedWhenAnyFieldOfTheSignOnDiffers) {
    const char kNew[] = "There is no session currently running, starting a new one...";
    for (const char* field : {"owner", "application type", "configuration file", "options"}) {
        SCOPED_TRACE(field);
        start_over();
        const Session_Description base = store_->description();
        const std::string copied = store_->store_dir() + "/copy.opt";
        // A copy under another path makes the configuration file's name differ while its content
        // still leads to the same server, so the second sign-on succeeds.
        std::filesystem::copy_file(store_->option_file(), copied);
        const std::string_view f(field);
        // Each round changes one argument and takes the others from base; the trace must then name
        // exactly that field.
        const Session_Description changed(
            base.node(), f == "owner" ? u"OWNER2" : base.owner(), base.password(),
            f == "application type" ? u"KVZ ORQ LINUX" : base.app_type(),
            f == "configuration file" ? std::u16string(copied.begin(), copied.end()) : base.config_file(),
            f == "options" ? base.options() + u" -compressalways=yes" : base.options(), base.server());
        auto* stage = start<VORN_Send_Task>();
        Object_Set set(1);
        ensure(stage, base);
        ensure(stage, changed);
        backup(stage, set, set.records(1));
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs(kNew), 2) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs(std::string("The current session uses a different ") + field +
                                          " than\n has been requested, ending the current session. "),
                  1)
            << supervisor_->all_logs();
    }
}

TEST_F(StageTest, EndSessionInTheMiddleOfAnObjectIsAViolation) {
    auto* stage = start<VORN_Send_Task>();
    Object_Set set(1);
    ensure(stage, store_->description());
    // BEGIN_OPERATION opens the data object, which makes the condition "0 ==
    // send_operation_.get()" false when END_SESSION arrives.
    ASSERT_NE(stage->put(OKR_Task::make_message(BEGIN_OPERATION, set.operation())), -1);
    ASSERT_NE(stage->put(OKR_Task::make_message(END_SESSION, nullptr)), -1);
    ASSERT_TRUE(wait_log(302)) << supervisor_->all_logs();
    EXPECT_EQ(
        supervisor_->count_logs(":\n Invalid event sequence (0 == send_operation_.get() not satisfied)."), 1)
        << supervisor_->all_logs();
    EXPECT_TRUE(supervisor_->done.empty());
}

TEST_F(StageTest, EndSessionBetweenOperationsEndsTheSession) {
    auto* stage = start<VORN_Send_Task>();
    Object_Set set(1);
    ensure(stage, store_->description());
    backup(stage, set, set.records(1));
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(stage->mclass(), u"DEFAULT");
    ASSERT_NE(stage->put(OKR_Task::make_message(END_SESSION, nullptr)), -1);
    // A predicate inside events.wait uses count_logs_locked; outside a wait the tests call
    // count_logs.
    ASSERT_TRUE(
        supervisor_->events.wait([&] { return supervisor_->count_logs_locked("ending VRQ Session") == 1; }));
    stage->stop();  // its EOS queues behind END_SESSION
    EXPECT_TRUE(stage->mclass().empty());
    EXPECT_EQ(stage->session(), nullptr);
}

TEST_F(StageTest, SimulatedSendStoresNothingAndReportsDone) {
    auto* stage = start<VORN_Fake_Send_Task>();
    Object_Set set(2);
    ensure(stage, store_->description());
    backup(stage, set, set.records(5));
    ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
    EXPECT_EQ(supervisor_->done[0].description(), set.operation());
    EXPECT_EQ(supervisor_->progress, 1);
    EXPECT_TRUE(objects("kvzmux").empty());
    EXPECT_TRUE(objects("kvz").empty());
    // One line for each of the two files, in place of a stub.
    EXPECT_EQ(supervisor_->count_logs("***** writing of stubs omitted *****"), 2);
    // END_OPERATION with no operation is a violation here.
    ASSERT_NE(stage->put(OKR_Task::make_message(END_OPERATION, set.operation())), -1);
    ASSERT_TRUE(wait_log(302));
    EXPECT_EQ(supervisor_->count_logs(
                  "end_operation():\n Invalid event sequence (0 != transaction_.get() not satisfied)."),
              1)
        << supervisor_->all_logs();
}

TEST_F(StageTest, RestoreReadsTheRecordsBack) {
    const struct {
        const char* name;
        int records;
    } cases[] = {{"several records", 1300}, {"empty object", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        Object_Set set(2);
        const auto records = set.records(c.records);
        ASSERT_NO_FATAL_FAILURE(store_set(set, records));  // with no record, BEGIN and END only

        VORN_Get_Task* get = nullptr;
        ASSERT_NO_FATAL_FAILURE(start_get(get));
        ensure(get, store_->description());
        // The get stage's BEGIN_OPERATION carries the whole set, which tells it what to read. The
        // sink is expected to receive the description of the single operation instead, as the
        // comparison with set.operation() shows.
        ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, set.set.get())), -1);
        // END is the last block of a good restore, so once it is there the records and progress
        // blocks have arrived too.
        ASSERT_TRUE(sink_->events.wait([&] { return sink_->end_description != nullptr; }))
            << supervisor_->all_logs();

        std::lock_guard<std::mutex> lock(sink_->events.mutex);
        EXPECT_EQ(sink_->operation_description, set.operation());
        EXPECT_EQ(sink_->records, records);
        // A progress record every 0x280000 bytes and a final one with the end time.
        const uint64_t total = uint64_t{static_cast<uint32_t>(c.records)} * (Object_Set::kBlock + 20);
        // The division rounds down to the number of full steps, and the final record adds one. For
        // the empty object that is 0 / kProgressBytes + 1 = 1 record, with a byte count of 0.
        ASSERT_EQ(sink_->progress.size(), total / VORN_Get_Task::kProgressBytes + 1);
        EXPECT_EQ(ds64_value(sink_->progress.back().getBytes()), total);
        EXPECT_NE(sink_->progress.back().getEndTime(), 0u);
        EXPECT_EQ(sink_->progress.back().getTotalSize(), 1000.0);
        EXPECT_EQ(sink_->kinds.front(), "BEGIN");
        EXPECT_EQ(sink_->kinds.back(), "END");
        EXPECT_EQ(sink_->kinds[sink_->kinds.size() - 2], "PROGRESS");
    }
}

// A stored layout outside the format's bounds ends the read with ZUQ5002E and the reason,
// before any block is allocated, and no END_OPERATION follows.
TEST_F(StageTest, StoredLayoutOutsideTheBoundsIsRefused) {
    // The header must be 20 bytes and the block between 1 and 67108864. The case just above gives
    // 67108864 + 4096 = 67112960. The one near 2 GiB, 2147483632, still fits an int32_t, but with
    // the 20 header bytes added it would not.
    const struct {
        const char* name;
        int32_t header;
        int32_t block;
        const char* reason;
    } cases[] = {
        {"header of 24 bytes", 24, Object_Set::kBlock, "block header of 24 bytes; 20 are expected."},
        {"header of 0 bytes", 0, Object_Set::kBlock, "block header of 0 bytes"},
        {"block near 2 GiB", 20, 0x7FFFFFF0, "block size of 2147483632 bytes; 1 to 67108864 can be read."},
        {"block just above the bound", 20, VORN_Get_Task::kMaxStoredBlockSize + 4096,
         "block size of 67112960"},
        {"block of 0 bytes", 20, 0, "block size of 0 bytes"},
        {"negative block", 20, -4096, "block size of -4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        Object_Set set(1);
        ASSERT_NO_FATAL_FAILURE(store_set(set, set.records(2)));
        // The layout is changed after the set was stored, so the object itself is well formed and
        // the refusal can come only from the values the set now gives.
        set.own[0]->set_iHeaderLength(c.header);
        set.own[0]->set_iBlockSizeDisk(c.block);

        VORN_Get_Task* get = nullptr;
        ASSERT_NO_FATAL_FAILURE(start_get(get));
        ensure(get, store_->description());
        ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, set.set.get())), -1);
        ASSERT_TRUE(wait_log(210)) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs("ZUQ5002E: Vorquay Error:\nThe stored object info gives a "), 1)
            << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs(c.reason), 1) << supervisor_->all_logs();
        // Both stages are stopped before the checks for missing blocks; otherwise a late block
        // could arrive after the sink was found empty.
        get->stop();
        sink_->stop();
        std::lock_guard<std::mutex> lock(sink_->events.mutex);
        EXPECT_TRUE(sink_->records.empty());
        EXPECT_EQ(sink_->end_description, nullptr);
    }
}

TEST_F(StageTest, GetStageOrderViolations) {
    Object_Set set(1);
    auto* get = start<VORN_Get_Task>();
    // No session yet.
    ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, set.set.get())), -1);
    ASSERT_TRUE(wait_log(302));
    EXPECT_EQ(supervisor_->count_logs(
                  "begin_operation():\n Invalid event sequence (0 != session_.get() not satisfied)."),
              1)
        << supervisor_->all_logs();

    // A second stage, because this violation needs one that has a session but no restore under
    // way.
    auto* other = start<VORN_Get_Task>();
    ensure(other, store_->description());
    ASSERT_NE(other->put(OKR_Task::make_message(END_OPERATION, set.operation())), -1);
    // The first stage has already logged 302, so waiting for the number would succeed at once. The
    // wait looks for this message's own text instead.
    ASSERT_TRUE(supervisor_->events.wait([&] {
        return supervisor_->count_logs_locked(
                   "end_operation():\n Invalid event sequence (0 != restore_list_.get() not satisfied).") ==
               1;
    })) << supervisor_->all_logs();
}

// A refused send: the data object is ended with a commit whose answer is the server's
// reason, no done notice follows and nothing is stored. Any other refusal aborts.
TEST_F(StageTest, RefusedSends) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        // A rule names the API function, which of its calls it applies to (a number, a range such
        // as "1-3", or "*"), and the code to answer. Some add an option, such as accept= or
        // reason=. "vlqSendData:2:157" thus refuses the second block, after the first has gone
        // through.
        const char* faults;
        int16_t reported;
    } cases[] = {{"vlqSendData:2:157", VLQ_RC_SEND_REFUSED}, {"vlqSendData:2:2900", VLQ_RC_STORE_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        expect_in_child(c.faults, [&] {
            auto* stage = start<VORN_Send_Task>();
            Object_Set set(2);
            ensure(stage, store_->description());
            backup(stage, set, set.records(4));
            const bool logged = wait_log(216);
            const std::string text = Session::MsgText(0, c.reported).get();
            return logged && supervisor_->count_logs("ZUQ5008E: Vorquay Error:\n" + text) == 1 &&
                   supervisor_->done.empty() && objects("kvzmux").empty() && objects("kvz").empty();
        });
    }
}

// Partial accepts are finished within the same block; the stored object is exact.
TEST_F(StageTest, PartialSendsCompleteTheBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first three sends succeed with code 0 but take 1000 bytes each, which gives the three
    // "Only part" lines. A done notice alone would not show bytes lost or sent twice at the
    // joints, so the stored object is compared with the records.
    expect_in_child("vlqSendData:1-3:0:accept=1000", [&] {
        auto* stage = start<VORN_Send_Task>();
        Object_Set set(1);
        const auto records = set.records(2);
        ensure(stage, store_->description());
        backup(stage, set, records);
        const bool done = wait_done(1);
        const auto mux = objects("kvzmux");
        return done && mux.size() == 1 && read_object(mux[0]) == concat(records) &&
               supervisor_->count_logs("Only part of the VORN Data Block was sent") == 3;
    });
}

// A stub that cannot be written: no stub of the set is stored, "kvzmux" is current
// again, ZUQ5006E reaches the parent and no done notice.
TEST_F(StageTest, FailingStub) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The data object is the first vlqSendObj and the first file's stub the second, so the third
    // call is the second of three stubs. One stub has been sent by then and must disappear with
    // the transaction.
    expect_in_child("vlqSendObj:3:2900", [&] {
        auto* stage = start<VORN_Send_Task>();
        Object_Set set(3);
        ensure(stage, store_->description());
        backup(stage, set, set.records(1));
        const bool logged = wait_log(214);
        // The set is stored whole or not at all: its committed data object goes too.
        return logged && supervisor_->done.empty() && objects("kvz").empty() && objects("kvzmux").empty() &&
               stage->session()->filespace() == "kvzmux" &&
               supervisor_->count_logs("ZUQ5006E: Vorquay Error:\n") == 1;
    });
}

// A failure after the data commit removes what the operation committed (the data object and the
// chunks of stubs committed before, at the limit of 3 objects per transaction) and nothing else: a
// set stored before under the same names and description stays whole.
TEST_F(StageTest, AFailureAfterTheDataCommitRemovesWhatTheOperationCommitted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        // Five files at 3 objects per transaction make chunks of 3 and 2. Commit 1 is the data
        // object, 2 the first chunk and 3 the second. Among the vlqSendObj calls, 1 is the data
        // object, 2 to 4 are the first chunk, and 5 opens the second. After a good operation with
        // its three commits, the second chunk of the next one is commit 6.
        const char* faults;
        bool stored_before;  // one good operation of the same set first
        int32_t number;
    } cases[] = {
        {"the second chunk's commit refused", "vlqEndTxn:3:2302:reason=157", false, 215},
        {"a stub of the second chunk refused", "vlqSendObj:5:2900", false, 214},
        {"the second chunk refused after a good operation", "vlqEndTxn:6:2302:reason=157", true, 215},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        expect_in_child(c.faults, [&] {
            auto* stage = start<VORN_Send_Task>();
            Object_Set set(5);
            ensure(stage, store_->description());
            std::vector<vlqArchiveResp> before_stubs;
            std::vector<vlqArchiveResp> before_mux;
            // Without an earlier operation both lists stay empty, so the comparison below then
            // demands an empty store.
            if (c.stored_before) {
                backup(stage, set, set.records(2));
                if (!wait_done(1)) return false;
                before_stubs = objects("kvz");
                before_mux = objects("kvzmux");
            }
            backup(stage, set, set.records(2));
            if (!wait_log(c.number)) return false;
            // Both operations use the same names and descriptions, so only the object ids can tell
            // whether the earlier set survived or was replaced by objects of the failed one.
            auto ids = [](const std::vector<vlqArchiveResp>& found) {
                std::set<uint64_t> out;
                for (const vlqArchiveResp& r : found) out.insert(ds64_value(kvztest::storedId(r)));
                return out;
            };
            const bool kept =
                ids(objects("kvz")) == ids(before_stubs) && ids(objects("kvzmux")) == ids(before_mux);
            if (!kept)
                fprintf(stderr, "kvz %zu, kvzmux %zu\n", objects("kvz").size(), objects("kvzmux").size());
            return kept && before_stubs.size() == (c.stored_before ? 5u : 0u) &&
                   supervisor_->done.size() == (c.stored_before ? 1u : 0u) &&
                   stage->session()->filespace() == "kvzmux";
        });
    }
}

// A store of the server's default objects-per-transaction limit, beside the test's store.
struct Default_Store {
    // The store is created first, since the node and the "DEFAULT" class are added to it. The
    // admin tool takes the password from a file; the unnamed stream that writes it is destroyed at
    // the end of its statement, so the file is complete before add-node reads it.
    explicit Default_Store(const TempStore& beside) : dir(beside.store_dir() + "/../default") {
        std::filesystem::create_directories(dir);
        option_file = dir + "/SRV2.opt";
        beside.admin({"create", "--store", dir + "/store", "--server", "SRV2", "--optfile", option_file});
        const std::string pw = dir + "/pw";
        std::ofstream(pw) << TempStore::kPassword << "\n";
        beside.admin({"add-node", "--store", dir + "/store", "--node", "NODE1", "--password-file", pw});
        beside.admin({"define-mc", "--store", dir + "/store", "--name", "DEFAULT", "--default"});
    }
    Session_Description description() const {
        return Session_Description(u"NODE1", u"", TempStore::kPassword16, u"KVZ ORQ WIN32",
                                   std::u16string(option_file.begin(), option_file.end()), u"-se=SRV2",
                                   u"SRV2");
    }
    std::string dir;
    std::string option_file;
};

// A set of more files than one transaction may hold gets every stub, in several commits.
TEST_F(StageTest, StubsOfASetLargerThanTheTransactionLimit) {
    const struct {
        const char* name;
        int files;
        bool default_store;
    } cases[] = {{"4 files, limit 3", 4, false}, {"600 files, default limit", 600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        std::unique_ptr<Default_Store> other;
        if (c.default_store) other = std::make_unique<Default_Store>(*store_);
        const Session_Description sd = other ? other->description() : store_->description();
        // Verbosity 50 instead of the default 70, because this test demands that no message at all
        // reaches the parent.
        auto* stage = start<VORN_Send_Task>(50);
        Object_Set set(c.files);
        ensure(stage, sd);
        backup(stage, set, set.records(1));
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        EXPECT_TRUE(supervisor_->numbers.empty()) << supervisor_->all_logs();
        Session s(sd);
        s.set_filespace("kvz");
        auto data = new_archive_query_data(new_file_object_name("kvz", u"", u"*"), "*");
        Archive_Query q(s, *data);
        // The stubs are counted through a query of the test's own, one for each answer of
        // VLQ_RC_MORE_DATA. With 4 files at a limit of 3 the last stub is in a second transaction,
        // so a stage that stopped after one would leave 3.
        int stubs = 0;
        while (q.get_next() == VLQ_RC_MORE_DATA) ++stubs;
        EXPECT_EQ(stubs, c.files);
    }
}

// The failures the run controller relies on, each as the parent hears it, with the
// file space the stage leaves current.
TEST_F(StageTest, FailureMessagesReachTheParent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string text2900 = Session::MsgText(0, VLQ_RC_STORE_ERROR).get();
    const struct {
        const char* name;
        bool simulated;
        // The first vlqBeginTxn and vlqEndTxn belong to the data object, the second ones to the
        // stubs. The same refusal therefore gives 208 or 213 on its first call and 215 on its
        // second.
        const char* faults;
        int32_t number;  // 0: no message
        std::string text;
        // The simulated stage is the one that still reports done: a refusal of its second
        // transaction neither stops it nor reaches the parent.
        std::size_t done;
    } cases[] = {
        {"session refused", false, "vlqInit:*:2900", 211, "ZUQ5003E: Vorquay Error:\n" + text2900, 0},
        {"data transaction refused", false, "vlqBeginTxn:1:2900", 208, "ZUQ5000E: Vorquay Error:\n", 0},
        {"data commit refused", false, "vlqEndTxn:1:2900", 213, "ZUQ5005E: Vorquay Error:\n" + text2900, 0},
        {"stub commit refused", false, "vlqEndTxn:2:2900", 215, "ZUQ5007E: Vorquay Error:\n" + text2900, 0},
        {"stub transaction refused", false, "vlqBeginTxn:2:2900", 215,
         "ZUQ5007E: Vorquay Error:\n" + text2900 + " (rc=2900).", 0},
        {"stub commit refused with a reason without a text", false, "vlqEndTxn:2:2302:reason=11", 215,
         "ZUQ5007E: Vorquay Error:\nQPT0011E", 0},
        {"simulated: data transaction refused", true, "vlqBeginTxn:1:2900", 208, "ZUQ5000E: Vorquay Error:\n",
         0},
        {"simulated: stub transaction refused", true, "vlqBeginTxn:2:2900", 0, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_in_child(c.faults, [&] {
            OKR_Task* stage = nullptr;
            // Both pointers name the same stage: messages are put through the first, and the
            // session is read through the second.
            VORN_Task* vorn = nullptr;
            if (c.simulated) {
                auto* s = start<VORN_Fake_Send_Task>();
                stage = s;
                vorn = s;
            } else {
                auto* s = start<VORN_Send_Task>();
                stage = s;
                vorn = s;
            }
            Object_Set set(2);
            ensure(stage, store_->description());
            backup(stage, set, set.records(1));
            const bool heard = c.number != 0 ? wait_log(c.number) : wait_done(1);
            // Stopping comes before counting, so that a second message or a late done notice from
            // work still under way is counted too.
            stage->stop();
            // With no message expected, none of the stage's failure numbers may arrive.
            const bool text_ok = c.number == 0
                                     ? std::none_of(supervisor_->numbers.begin(), supervisor_->numbers.end(),
                                                    [](int32_t n) { return n >= 200; })
                                     : supervisor_->count_logs(c.text) == 1;
            // The server's code travels with the refused transaction.
            const bool code_ok = c.number != 208 || supervisor_->count_logs("(rc=2900).") == 1;
            // In the case where the sign-on is refused there is no session, and so no file space
            // to check.
            const bool mux_ok = !vorn->session() || vorn->session()->filespace() == "kvzmux";
            const bool ok = heard && text_ok && code_ok && mux_ok && supervisor_->done.size() == c.done;
            if (!ok)
                fprintf(stderr, "heard %d text %d code %d kvzmux %d done %zu\n", heard, text_ok, code_ok,
                        mux_ok, supervisor_->done.size());
            return ok;
        });
    }
}

std::string joined(const std::vector<std::string>& calls) {
    std::string s;
    for (const auto& c : calls) s += "  " + c + "\n";
    return s;
}

// The storage-API calls of a backup as they reach the library, recorded by a preloaded
// interposer in a child process: the session's opening, then one operation.
TEST_F(StageTest, BackupCallsTheStorageApiInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // These three runs of calls recur in the cases below, which string them together with what
    // differs. A stub's sequence has no vlqSendData, because its object is empty.
    const std::vector<std::string> session = {"vlqInit", "vlqQuerySessInfo", "vlqRegisterFS kvzmux"};
    const std::vector<std::string> data = {"vlqBeginTxn", "vlqBindMC kvzmux", "vlqSendObj kvzmux"};
    const std::vector<std::string> stub = {"vlqBindMC kvz", "vlqSendObj kvz", "vlqEndSendObj"};
    const struct {
        const char* name;
        // With 0 files the stub transaction is still begun and committed, with nothing sent in
        // between, and the file space still changes to "kvz" and back.
        int files;
        int records;
        const char* faults;
        std::vector<std::vector<std::string>> calls;
        // Cases that leave this out get 0 and wait for the done notice.
        int32_t fails_with = 0;  // the message that ends the operation instead of a done notice
    } cases[] = {
        {"three files",
         3,
         2,
         nullptr,
         {session,
          data,
          {"vlqSendData", "vlqSendData", "vlqEndSendObj", "vlqEndTxnEx commit"},
          {"vlqRegisterFS kvz", "vlqBeginTxn"},
          stub,
          stub,
          stub,
          {"vlqEndTxnEx commit", "vlqRegisterFS kvzmux"}}},
        {"one file",
         1,
         3,
         nullptr,
         {session,
          data,
          {"vlqSendData", "vlqSendData", "vlqSendData", "vlqEndSendObj", "vlqEndTxnEx commit"},
          {"vlqRegisterFS kvz", "vlqBeginTxn"},
          stub,
          {"vlqEndTxnEx commit", "vlqRegisterFS kvzmux"}}},
        {"no file",
         0,
         1,
         nullptr,
         {session,
          data,
          {"vlqSendData", "vlqEndSendObj", "vlqEndTxnEx commit"},
          {"vlqRegisterFS kvz", "vlqBeginTxn", "vlqEndTxnEx commit", "vlqRegisterFS kvzmux"}}},
        // A partial accept costs one more send for the rest of the block.
        {"partial send",
         1,
         2,
         "vlqSendData:1:0:accept=1000",
         {session,
          data,
          {"vlqSendData", "vlqSendData", "vlqSendData", "vlqEndSendObj", "vlqEndTxnEx commit"},
          {"vlqRegisterFS kvz", "vlqBeginTxn"},
          stub,
          {"vlqEndTxnEx commit", "vlqRegisterFS kvzmux"}}},
        // The second of three stubs refused: "kvzmux" is current again before the abort, then the
        // committed data object is deleted.
        {"refused stub",
         3,
         1,
         "vlqSendObj:3:2900",
         {session,
          data,
          {"vlqSendData", "vlqEndSendObj", "vlqEndTxnEx commit"},
          {"vlqRegisterFS kvz", "vlqBeginTxn"},
          stub,
          {"vlqBindMC kvz", "vlqSendObj kvz"},
          {"vlqRegisterFS kvzmux", "vlqEndTxnEx abort"},
          {"vlqBeginTxn", "vlqDeleteObj", "vlqEndTxnEx commit"}},
         214},
    };
    // The loader looks at this variable when a program starts, so the running test process is not
    // affected. The recorder gets in because the "threadsafe" style starts the child as a new
    // program; a child that was merely forked would not have it.
    setenv("LD_PRELOAD", KVZ_CALL_RECORDER, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        // The groups are joined into one flat list to compare with the recorded one. For three
        // files that is 3 + 3 + 4 + 2 + 9 + 2 = 23 calls.
        for (const auto& part : c.calls) expected.insert(expected.end(), part.begin(), part.end());
        if (c.faults) setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            using Take = void (*)(std::vector<std::string>*);
            // The recorder is found by name among the loaded libraries. If it was not preloaded
            // the child exits with 2, apart from the 1 of a wrong call order.
            auto take = reinterpret_cast<Take>(dlsym(RTLD_DEFAULT, "call_recorder_take"));
            if (!take) {
                fprintf(stderr, "call recorder not preloaded\n");
                std::exit(2);
            }
            std::vector<std::string> calls;
            take(&calls);  // whatever ran before the stage
            auto* stage = start<VORN_Send_Task>();
            Object_Set set(c.files);
            ensure(stage, store_->description());
            backup(stage, set, set.records(c.records));
            const bool done = c.fails_with != 0 ? wait_log(c.fails_with) : wait_done(1);
            // The stage may still have calls to make after the awaited message, such as deleting
            // the data object after a refused stub. Stopping it first puts them into the list.
            stage->stop();
            calls.clear();
            take(&calls);
            // The whole lists are compared, so a call that is missing, added or out of order fails
            // the case.
            const bool ok = done && calls == expected;
            if (!ok)
                fprintf(stderr, "done: %d\nexpected:\n%sgot:\n%s%s", done, joined(expected).c_str(),
                        joined(calls).c_str(), supervisor_->all_logs().c_str());
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
    // Child processes of later tests would otherwise load the recorder as well.
    unsetenv("LD_PRELOAD");
}

using kvztest::Refusing_Allocator;

// A data block that cannot be allocated while reading ends the restore as a failure:
// ZUQ5002E reaches the parent, and downstream gets what was read before it but no
// final progress and no END_OPERATION.
TEST_F(StageTest, RefusedBlockAllocationFailsTheRestore) {
    const struct {
        const char* name;
        int fail_at;
    } cases[] = {{"first block", 1}, {"third block", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        Object_Set set(1);
        const auto records = set.records(5);
        ASSERT_NO_FATAL_FAILURE(store_set(set, records));

        VORN_Get_Task* get = nullptr;
        ASSERT_NO_FATAL_FAILURE(start_get(get));
        ensure(get, store_->description());

        // Blocks keep the allocator that made them until they are freed: it outlives
        // the stages.
        static std::vector<std::unique_ptr<Refusing_Allocator>> allocators;
        allocators.push_back(std::make_unique<Refusing_Allocator>(records[0].size(), c.fail_at));
        // ACE_Allocator::instance replaces the allocator of the whole process and returns the one
        // before. It is exchanged only after the set has been stored and the get stage started, so
        // the refusal falls on the restore.
        ACE_Allocator* previous = ACE_Allocator::instance(allocators.back().get());
        ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, set.set.get())), -1);
        const bool logged = wait_log(210);
        get->stop();
        sink_->stop();
        // The stages have been stopped by now and ask for no more blocks. The allocator is put
        // back before the assertion that follows, because a failure there returns from the test
        // and would leave the refusing one in place.
        ACE_Allocator::instance(previous);
        ASSERT_TRUE(logged) << supervisor_->all_logs();

        EXPECT_EQ(supervisor_->count_logs("ZUQ5002E: Vorquay Error:\n"), 1) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->done.size(), 1u);  // the backup's only
        std::lock_guard<std::mutex> lock(sink_->events.mutex);
        std::vector<std::string> kinds{"BEGIN"};
        // One DATA block for each allocation that succeeded: none when the first is refused, two
        // when the third is. Comparing the complete list also shows that neither PROGRESS nor END
        // followed.
        kinds.insert(kinds.end(), c.fail_at - 1, "DATA");
        EXPECT_EQ(sink_->kinds, kinds);
        EXPECT_EQ(sink_->records, std::vector<std::string>(records.begin(), records.begin() + c.fail_at - 1));
        EXPECT_EQ(sink_->end_description, nullptr);
    }
}

}  // namespace
