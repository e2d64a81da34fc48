// The per-file fan-out stages with their real per-file stages on real threads.
#include "pipeline/multifile-stages.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/task/assertion-text.h"
#include "pipeline/file-receive-task.h"
#include "pipeline/file-send-task.h"
#include "tests/pipeline/file-stage-fixture.h"

namespace {

// Base id for each fan-out. Stage i gets kId + (i << 16), so here 0x0203000A becomes 0x0204000A
// for stage 1 and 0x0206000A for stage 3; the low 16 bits stay the same for all stages.
constexpr int32_t kId = 0x02030000 | 10;

// Puts a real fan-out between a recording parent and, for backups, one recording sink per reader.
// A case calls backup() or restore(), feeds messages in with put() and then watches the sinks or
// the supervisor, which fill on other threads; so each check either waits for an event or follows
// a stop(). The fixture owns the files, descriptions and sets behind the messages, because the
// stages get only raw pointers to them.
class MultifileTest : public ::testing::Test {
  public:  // the table's cases drive the fixture
    // Runs more than once per test: gtest calls it first, then the case loop calls it again to
    // give each case a new supervisor.
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    void TearDown() override {
        // Stops from the source of the messages towards their receivers: the readers put into the
        // sinks, and all of them report to the supervisor, so it goes last. The check is needed
        // because a case may have dropped the fan-out itself or never made one.
        if (fanout_) fanout_->stop();
        fanout_ = {};
        for (auto& s : sinks_) s->stop();
        // succ_ keeps its old raw pointers after this; backup() overwrites entries 0 to mux - 1
        // before it hands the array out again.
        sinks_.clear();
        supervisor_->stop();
    }

    // A backup fan-out whose reader j feeds sink j.
    void backup(int32_t mux, int32_t verb = 50) {
        // The sinks are opened before the fan-out exists, so that a reader finds a running
        // successor from its first block on.
        for (int32_t j = 0; j < mux; ++j) {
            sinks_.emplace_back(new Block_Sink(supervisor_.get()));
            ASSERT_EQ(sinks_.back()->open(), 0);
            succ_[static_cast<size_t>(j)] = sinks_.back().get();
        }
        fanout_ = OKR_CountedPtr<multifile>(
            new multifile_backup("multifile_backup", supervisor_.get(), verb, kId, mux, succ_.data()));
        ASSERT_EQ(fanout_->open(), 0);
    }
    // Fanout picks the restore stage under test. The null successor array leaves the per-file
    // stages without a successor, unlike the readers of backup().
    template <class Fanout>
    void restore(int32_t mux, int32_t verb = 50) {
        fanout_ = OKR_CountedPtr<multifile>(
            new Fanout("multifile_restore", supervisor_.get(), verb, kId, mux, nullptr));
        ASSERT_EQ(fanout_->open(), 0);
    }

    // An object set of n real files of a few bytes each.
    ObjSetDescr* set(int n) {
        // A new inner vector per set, so sets made earlier in the same case stay valid: when the
        // outer vectors grow, the inner ones are moved and keep their heap buffers, and with them
        // the pointer array an ObjSetDescr was given.
        auto& objs = objects_.emplace_back();
        auto& ptrs = pointers_.emplace_back();
        for (int i = 0; i < n; ++i) {
            // The name doubles as the content, so the first file, "f0", holds two bytes and fills
            // a single 4096-byte block. The counter runs on across cases because dir_ lives as
            // long as the whole test.
            const std::string name = "f" + std::to_string(files_++);
            kvztest::writeFile(dir_.path(name), name);
            objs.push_back(kvztest::describe(dir_.path(name), dir_.path(name + ".back"), 4096, 2));
        }
        for (auto& o : objs) ptrs.push_back(o.get());
        // For n = 0 the set gets an explicit null array and a count of 0.
        sets_.push_back(std::make_unique<ObjSetDescr>(ptrs.empty() ? nullptr : ptrs.data(), n, u"DEFAULT",
                                                      u"mux", u"set", 0));
        // The link back can be made only now, since the set is built from the finished pointer
        // array.
        for (auto& o : objs) o->set_parent(sets_.back().get());
        return sets_.back().get();
    }
    // Checks only that the queue took the message; the fan-out handles it later on its own thread.
    void put(OKR_MB_Handle mb) { ASSERT_NE(fanout_->put(mb), -1); }
    bool all_file_tasks_stopped() {
        for (int32_t i = 0; i < fanout_->mux(); ++i)
            if (fanout_->fileTasks()[i]->thr_count() != 0) return false;
        return true;
    }
    // Waits for at least n matching lines, so further lines do no harm. Cases that need an exact
    // number call count_logs() afterwards.
    bool wait_logs(const std::string& part, int n = 1) {
        return supervisor_->events.wait([&] { return supervisor_->count_logs_locked(part) >= n; });
    }

    // Declared before supervisor_, which holds its address, so it is destroyed after it. The 50 is
    // also the level the verbosity cases compare the fan-out's own context with.
    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    // Refers to clock_ and therefore has to follow it in the declaration order.
    kvz::ScopedClock scoped_clock_{clock_};
    kvztest::Scratch dir_;
    OKR_CountedPtr<Progress_Supervisor> supervisor_;
    std::vector<OKR_CountedPtr<Block_Sink>> sinks_;
    // Eight entries, as many as the largest mux a fan-out accepts. The pointers are borrowed from
    // sinks_.
    std::array<OKR_Task*, 8> succ_{};
    OKR_CountedPtr<multifile> fanout_;
    // Together with pointers_ and sets_ this backs every BEGIN_OPERATION sent. TearDown() leaves
    // the three alone, so they grow from case to case and go only with the fixture, after the
    // stages have stopped.
    std::vector<std::vector<std::unique_ptr<OKR_Object_Description>>> objects_;
    std::vector<std::vector<OKR_Object_Description*>> pointers_;
    std::vector<std::unique_ptr<ObjSetDescr>> sets_;
    int files_ = 0;
};

TEST_F(MultifileTest, Edges) {
    struct Case {
        const char* name;
        std::function<void(MultifileTest&)> run;
    };
    const Case cases[] = {
        {"a full set: object j goes to reader j",
         [](MultifileTest& t) {
             t.backup(3);
             ObjSetDescr* s = t.set(3);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, s));
             for (int j = 0; j < 3; ++j) {
                 // END is the last entry of an operation, so once it is there the entries can be
                 // compared without racing the reader.
                 ASSERT_TRUE(t.sinks_[j]->wait_kind("END"));
                 EXPECT_EQ(t.sinks_[j]->summary(), "BEGIN DATA*1 PROGRESS END ");
                 // The first entry is the BEGIN; its description proves which object the reader
                 // was given.
                 EXPECT_EQ(t.sinks_[j]->entries[0].description, s->object(j));
             }
         }},
        {"fewer objects: the other readers stay idle and are still stopped",
         [](MultifileTest& t) {
             t.backup(4);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, t.set(2)));
             ASSERT_TRUE(t.sinks_[1]->wait_kind("END"));
             ASSERT_TRUE(t.sinks_[0]->wait_kind("END"));
             EXPECT_EQ(t.sinks_[2]->summary(), "");
             EXPECT_EQ(t.sinks_[3]->summary(), "");
             // Readers 2 and 3 never had an operation and are still waiting on their queues here;
             // stop() has to end them as well as the two that worked.
             EXPECT_EQ(t.fanout_->stop(), 0);
             EXPECT_TRUE(t.all_file_tasks_stopped());
             EXPECT_EQ(t.fanout_->thr_count(), 0u);
             EXPECT_TRUE(t.supervisor_->is_running());  // no EOS reached the parent
         }},
        {"an empty set sends and reports nothing",
         [](MultifileTest& t) {
             t.backup(2);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, t.set(0)));
             // An empty set produces no event to wait for, so the fan-out is stopped first and the
             // silence is checked afterwards.
             t.fanout_->stop();
             EXPECT_EQ(t.sinks_[0]->summary() + t.sinks_[1]->summary(), "");
             EXPECT_EQ(t.supervisor_->count_logs("ZUQ"), 0);
         }},
        {"mux + 1 objects: refused whole, the fan-out ends, its readers are still stopped",
         [](MultifileTest& t) {
             t.backup(2);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, t.set(3)));
             // Three objects against a mux of 2. The failed condition shows up in two log lines,
             // hence the count of 2 for its text and of 1 for ZUQ9001E.
             ASSERT_TRUE(t.wait_logs("ZUQ9002E"));
             EXPECT_EQ(t.supervisor_->count_logs("ZUQ9001E"), 1);
             EXPECT_EQ(t.supervisor_->count_logs("(sd->numObjects <= mMux) not satisfied."), 2);
             // The log line can arrive before the thread has ended, so the end is polled for. The
             // queue still takes a message after that, but nobody handles it: the parent's done
             // list stays empty.
             ASSERT_TRUE(kvztest::poll([&] { return !t.fanout_->is_running(); }));
             t.put(okr_make_done_message(1, nullptr));  // handled no more
             EXPECT_EQ(t.fanout_->stop(), 0);
             EXPECT_TRUE(t.all_file_tasks_stopped());
             EXPECT_TRUE(t.supervisor_->done.empty());
             // Not even objects 0 and 1, which would have had a reader, were started.
             EXPECT_EQ(t.sinks_[0]->summary() + t.sinks_[1]->summary(), "");
         }},
        {"two sets in a row queue behind each other",
         [](MultifileTest& t) {
             t.backup(2);
             ObjSetDescr* a = t.set(2);
             ObjSetDescr* b = t.set(2);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, a));
             t.put(OKR_Task::make_message(BEGIN_OPERATION, b));
             for (int j = 0; j < 2; ++j) {
                 // Each object leaves four entries (BEGIN, DATA, PROGRESS, END), so the BEGIN of
                 // the second set's object is entry 4.
                 ASSERT_TRUE(t.sinks_[j]->wait_kind("END", 2));
                 EXPECT_EQ(t.sinks_[j]->entries[0].description, a->object(j));
                 EXPECT_EQ(t.sinks_[j]->entries[4].description, b->object(j));
             }
         }},
        {"other kinds go to the parent unchanged",
         [](MultifileTest& t) {
             t.restore<multifile_restore>(2);
             t.put(okr_make_done_message(77, nullptr));
             t.put(OKR_Task::make_message(LOG_MESSAGE, new LOG_Message(1, 0, u"a forwarded line")));
             // Handed over with the message and not deleted here. setBytes() takes the high part
             // first, so (0, 5) is read back as lo == 5.
             auto* p = new OKR_Progress_Info;
             p->setBytes(0, 5);
             t.put(OKR_Task::make_message(PROGRESS_MESSAGE, p));
             ASSERT_TRUE(t.wait_logs("a forwarded line"));
             // Each kind lands in its own list of the supervisor, so each needs its own wait.
             ASSERT_TRUE(t.supervisor_->events.wait([&] { return t.supervisor_->records.size() == 1; }));
             ASSERT_TRUE(t.supervisor_->events.wait([&] { return t.supervisor_->done.size() == 1; }));
             EXPECT_EQ(t.supervisor_->done[0].task_id, 77);
             EXPECT_EQ(t.supervisor_->records[0].getBytes().lo, 5u);
         }},
        {"progress through the test-mode fan-out reaches the parent",
         [](MultifileTest& t) {
             t.restore<multifile_restore_fake>(1);
             t.put(OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info));
             ASSERT_TRUE(t.supervisor_->events.wait([&] { return t.supervisor_->records.size() == 1; }));
         }},
        {"END_OPERATION at a restore fan-out is consumed",
         [](MultifileTest& t) {
             t.restore<multifile_restore>(2);
             t.put(OKR_Task::make_message(END_OPERATION, nullptr));
             // Serves as a fence: messages are handled in queue order, so when this one shows up
             // at the parent the END_OPERATION before it has been dealt with, and the checks below
             // see its full effect.
             t.put(okr_make_done_message(1, nullptr));
             ASSERT_TRUE(t.supervisor_->events.wait([&] { return t.supervisor_->done.size() == 1; }));
             EXPECT_TRUE(t.fanout_->fileTasks()[0]->is_running());
             EXPECT_TRUE(t.fanout_->fileTasks()[1]->is_running());
             EXPECT_EQ(t.supervisor_->count_logs("ZUQ"), 0) << t.supervisor_->all_logs();
         }},
        {"END_OPERATION at a backup fan-out reaches every reader",
         [](MultifileTest& t) {
             t.backup(4);
             t.put(OKR_Task::make_message(BEGIN_OPERATION, t.set(2)));
             // Both operations must be finished before END_OPERATION goes in, or the abort could
             // cut them short and the four entries expected at the end would not be certain.
             ASSERT_TRUE(t.sinks_[0]->wait_kind("END"));
             ASSERT_TRUE(t.sinks_[1]->wait_kind("END"));
             t.put(OKR_Task::make_message(END_OPERATION, nullptr));
             // Each reader sets its flag on its own thread, including readers 2 and 3, which had
             // no object.
             ASSERT_TRUE(kvztest::poll([&] {
                 for (int j = 0; j < 4; ++j)
                     if (!static_cast<File_Task*>(t.fanout_->fileTasks()[j])->aborted()) return false;
                 return true;
             }));
             t.fanout_->stop();
             for (int j = 0; j < 4; ++j) EXPECT_EQ(t.sinks_[j]->kinds().size(), j < 2 ? 4u : 0u);
         }},
        {"ids, names, parents and the lookup by id",
         [](MultifileTest& t) {
             t.restore<multifile_restore>(4);
             OKR_Task** tasks = t.fanout_->fileTasks();
             EXPECT_EQ(tasks[3]->name(), "File_Get_Task(3)");
             EXPECT_NE(dynamic_cast<File_Get_Task*>(tasks[3]), nullptr);
             // Stage i: the fan-out's creation number raised by i, session index and serial kept.
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(tasks[i]->task_id(), kId + (i << 16));
                 EXPECT_EQ(t.fanout_->fileTaskId(i), kId + (i << 16));
                 EXPECT_EQ(tasks[i]->parent(), t.supervisor_.get());
                 EXPECT_EQ(t.fanout_->fileTask(static_cast<uint32_t>(kId + (i << 16))), tasks[i]);
             }
             EXPECT_EQ(t.fanout_->successor(), t.supervisor_.get());
             // Ids that belong to no stage: one past the last, one with different low bits, one
             // creation number too low, and all ones. Each lookup must give null.
             EXPECT_EQ(t.fanout_->fileTask(kId + (4 << 16)), nullptr);
             EXPECT_EQ(t.fanout_->fileTask(kId + 1), nullptr);
             EXPECT_EQ(t.fanout_->fileTask(kId - (1 << 16)), nullptr);
             EXPECT_EQ(t.fanout_->fileTask(0xffffffffu), nullptr);
         }},
        {"an object reaches the stage of its stream, not of its place in the set",
         [](MultifileTest& t) {
             t.restore<multifile_restore_fake>(3);
             // A restore's set lists its objects in the request's order; each goes by the stream
             // it was stored from.
             ObjSetDescr* s = t.set(3);
             // Object 0 is in stream 2, so its stage is kId + (2 << 16) although it comes first in
             // the set.
             const int32_t streams[] = {2, 0, 1};
             for (int j = 0; j < 3; ++j) s->object(j)->set_iFileNum(streams[j]);
             for (int j = 0; j < 3; ++j)
                 EXPECT_EQ(t.fanout_->fileTaskIdOf(*s->object(j)), t.fanout_->fileTaskId(streams[j])) << j;
             // A stream the fan-out has no stage for.
             for (const int32_t stream : {3, -1}) {
                 s->object(0)->set_iFileNum(stream);
                 EXPECT_EQ(t.fanout_->fileTaskIdOf(*s->object(0)), 0) << stream;
             }
             // An object of no set: the one stage of its stream.
             const auto lone = kvztest::describe(t.dir_.path("lone"), t.dir_.path("lone.back"), 4096, 2);
             // Stream 5 would be out of range for an object in a set; without a parent set the
             // number is not used and stage 0 is the answer.
             lone->set_iFileNum(5);
             EXPECT_EQ(t.fanout_->fileTaskIdOf(*lone), t.fanout_->fileTaskId(0));
         }},
        {"backup names and verbosities",
         [](MultifileTest& t) {
             t.backup(2, 80);
             EXPECT_EQ(t.fanout_->fileTasks()[0]->name(), "File_Send_Task(0)");
             EXPECT_NE(dynamic_cast<File_Send_Task*>(t.fanout_->fileTasks()[1]), nullptr);
             // The 80 goes to the per-file stages only; the fan-out keeps the 50 of the
             // supervisor's context.
             EXPECT_EQ(t.fanout_->log_context()->verbosity(), 50);
             EXPECT_EQ(t.fanout_->fileTasks()[1]->log_context()->verbosity(), 80);
             EXPECT_EQ(t.fanout_->fileTasks()[0]->successor(), t.sinks_[0].get());
         }},
        {"restore verbosities",
         [](MultifileTest& t) {
             t.restore<multifile_restore>(1, 80);
             EXPECT_EQ(t.fanout_->log_context()->verbosity(), 50);
             EXPECT_EQ(t.fanout_->fileTasks()[0]->log_context()->verbosity(), 80);
             EXPECT_EQ(t.fanout_->fileTasks()[0]->successor(), nullptr);
         }},
        {"the test-mode fan-out traces itself too",
         [](MultifileTest& t) {
             t.restore<multifile_restore_fake>(2, 80);
             EXPECT_EQ(t.fanout_->log_context()->verbosity(), 80);
             EXPECT_EQ(t.fanout_->fileTasks()[1]->name(), "File_Fake_Get_Task(1)");
             EXPECT_NE(dynamic_cast<File_Fake_Get_Task*>(t.fanout_->fileTasks()[1]), nullptr);
         }},
        {"mux outside 1 to 8 is refused",
         [](MultifileTest& t) {
             // The constructor itself throws, so no stage is opened and fanout_ stays empty for
             // TearDown().
             for (int32_t mux : {0, 9, -1}) {
                 EXPECT_THROW(
                     multifile_restore("multifile_restore", t.supervisor_.get(), 50, kId, mux, nullptr),
                     OKR_AssertionText);
             }
         }},
        {"destroying a running fan-out stops it and its per-file stages",
         [](MultifileTest& t) {
             t.backup(2);
             // A second reference keeps the reader alive past its fan-out, so its thread count can
             // still be read. Dropping fanout_ without stop() leaves the stopping to the
             // destructor.
             OKR_CountedPtr<OKR_Task> reader(t.fanout_->fileTasks()[1]);
             t.fanout_ = {};
             EXPECT_EQ(reader->thr_count(), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp() once before the loop, so every round begins by tearing
        // down what is there. The last case is torn down by gtest.
        TearDown();
        SetUp();
        c.run(*this);
    }
}

}  // namespace
