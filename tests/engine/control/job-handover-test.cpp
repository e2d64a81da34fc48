// Jobs handed to the pool's sessions, with real backups and restores on a temporary store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/task/block-header.h"
#include "tests/engine/control/pool-fixture.h"
#include "tests/support/temp-dir.h"

namespace ctrltest {
namespace {

// Used as both block sizes of a job's object and as the unit for file sizes, so that tests can
// choose whole blocks plus a remainder.
constexpr int32_t B = 4096;

// One object set of one file of management class `mclass`, read from or written to `path`.
struct Job {
    // Object and set refer to each other: the set gets the object through the address of
    // `pointer`, which must be filled first, and the object then gets the set as its parent.
    Job(const std::string& path, const std::u16string& mclass, int32_t index, const std::string& muxName,
        int64_t size) {
        object = std::make_unique<OKR_Object_Description>(
            dsStruct64_t{0, 0}, mclass, kvz::fromMultibyte(path), kvz::fromMultibyte(path), u"file",
            dsStruct64_t{0, 0}, OKR_Object_Description::RestoreOrder{});
        object->set_iBlockSizeDisk(B);
        object->set_iBlockSizeVorn(B);
        object->set_iHeaderLength(static_cast<int32_t>(okr_block_header::kLength));
        // Only the low 32 bits of the size are passed on, so a job's file must stay below 4 GiB.
        object->set_fl_size(static_cast<uint32_t>(size), 0);
        object->set_iNumMultiplex(1);
        object->set_iFileNum(0);
        pointer = object.get();
        set = std::make_unique<ObjSetDescr>(&pointer, 1, mclass, kvz::fromMultibyte(muxName), u"job", index);
        object->set_parent(set.get());
    }
    // Makes a new begin message on each call. The set stays owned by the Job, which must therefore
    // outlive the session's work on it.
    OKR_MB_Handle block() const { return OKR_Task::make_message(BEGIN_OPERATION, set.get()); }

    std::unique_ptr<OKR_Object_Description> object;
    OKR_Object_Description* pointer = nullptr;
    // Declared after the object so that it is destroyed first, while the object it lists still
    // exists.
    std::unique_ptr<ObjSetDescr> set;
};

class HandoverTest : public PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        store_ = std::make_unique<kvztest::TempStore>();
        // Management classes have to exist in the store before the backups below can be bound to
        // them.
        for (const char* mc : {"A", "B", "C"})
            store_->admin({"define-mc", "--store", store_->store_dir(), "--name", mc});
    }
    // A backint backup job of a new file of class `mclass`.
    Job& backupJob(const std::u16string& mclass, size_t size = 3 * B + 5) {
        // Every name derives from the number of jobs so far, read before the new one is added: the
        // first job gets "file0" filled with 'a', index 100 and "job0.mux". The default size, 3 *
        // 4096 + 5 = 12293 bytes, gives three full blocks and a short last one.
        const std::string path = dir_.file("file" + std::to_string(jobs_.size()));
        kvztest::writeFile(path, std::string(size, static_cast<char>('a' + jobs_.size())));
        jobs_.push_back(std::make_unique<Job>(path, mclass, static_cast<int32_t>(jobs_.size() + 100),
                                              "job" + std::to_string(jobs_.size()) + ".mux",
                                              static_cast<int64_t>(size)));
        return *jobs_.back();
    }
    // Gives null when the session's first storage stage is not a VORN_Task.
    VORN_Task* storage(int i) const { return dynamic_cast<VORN_Task*>(session(i)->vorn_mod_[0]->getTask()); }

    kvztest::TempDir dir_{"kvz-jobs"};
    // Held by pointer so that a Job keeps its address when the vector grows, since its set was
    // built with the address of a member.
    std::vector<std::unique_ptr<Job>> jobs_;
};

TEST_F(HandoverTest, ABackupPrefersTheIdleSessionThatLastStoredTheSetsClass) {
    PoolControl& c = make(5, 1, 2);
    ASSERT_EQ(c.kickOffAllThreads(), 0);
    Control_Session* s0 = session(0);
    Control_Session* s1 = session(1);
    ASSERT_TRUE(s0 && s1);
    const auto sd = store_->description();

    // New sessions take jobs without a class test: "A" to session 0, then "B" to session 1.
    struct Step {
        const char16_t* mclass;
        Control_Session* expected;
    };
    // Once both sessions are idle, the second "B" goes to session 1 although session 0 comes
    // first, because session 1 stored "B" last. No session has stored "C", so the first idle one,
    // session 0, takes it.
    const Step steps[] = {{u"A", s0}, {u"B", s1}, {u"B", s1}, {u"C", s0}};
    size_t done = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(kvz::toMultibyte(step.mclass));
        Job& job = backupJob(step.mclass);
        ASSERT_EQ(c.sendJobToNextFreeSessionHead(job.block(), ensure(sd)), 0);
        EXPECT_EQ(step.expected->getState(), 1);
        EXPECT_EQ(step.expected->getIndex(), job.set->index());
        EXPECT_NE((step.expected == s0 ? s1 : s0)->getState(), 1);
        // The count of finished jobs runs on across the steps, hence the increment. The session
        // must be done before it is marked idle, or the next step could hand a job to one still
        // storing.
        ASSERT_TRUE(waitDone(++done)) << supervisor_->all_logs();
        step.expected->setState(2);  // the done notice makes it idle
        // The class remembered here is what the next step's choice depends on.
        EXPECT_EQ(storage(step.expected == s0 ? 0 : 1)->mclass(), step.mclass);
    }
    EXPECT_EQ(c.geterror(), 0);
    EXPECT_EQ(objects(u"NODE1", "kvz").size(), 4u);

    // Every session busy: nothing is handed over and nothing rebuilt.
    s0->setState(1);
    s1->setState(1);
    // A rebuilt session carries a different serial number, so an equal one afterwards shows that
    // the refusal left session 0 alone.
    const uint16_t serial = s0->getSerial();
    Job& refused = backupJob(u"A");
    EXPECT_EQ(c.sendJobToNextFreeSessionHead(refused.block(), ensure(sd)), -1);
    EXPECT_EQ(c.geterror(), 2);
    EXPECT_EQ(session(0)->getSerial(), serial);
    EXPECT_EQ(traces("No idle session found to send job to."), 1u);
}

TEST_F(HandoverTest, ARestoreTakesTheFirstFreeSessionWithoutAClassTest) {
    PoolControl& c = make(5, 2, 2);
    ASSERT_EQ(c.kickOffAllThreads(), 0);
    // Session 0 is idle (2) while session 1 is still new (0), so both are free and their order
    // decides.
    session(0)->setState(2);  // idle, whatever its storage stage last did
    const auto sd = store_->description();
    // The helper serves here just to build a job with an empty file. The result of the handover
    // and the outcome of the restore are left unchecked; the test looks at which session became
    // busy.
    Job& job = backupJob(u"C", 0);
    job.set->set_object_id(dsStruct64_t{0, 1});
    c.sendJobToNextFreeSessionHead(job.block(), ensure(sd));
    EXPECT_EQ(session(0)->getState(), 1);
    EXPECT_EQ(session(1)->getState(), 0);
}

TEST_F(HandoverTest, ARestoreOfACompressedObjectRebuildsAFreeSession) {
    // The object: one file backed up compressed.
    PoolControl& c = make(5, 1, 1, 1, 1);
    ASSERT_EQ(c.kickOffAllThreads(), 0);
    const auto sd = store_->description();
    // 5 * 4096 + 17 = 20497 bytes, mostly zeros with a changing value at every seventh place:
    // repetitive enough to compress, yet varied enough to reveal misplaced data, with a partial
    // block at the end.
    std::string bytes(5 * B + 17, '\0');
    for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i % 251);
    // The job starts with an empty file, which is then overwritten with the test's own bytes; the
    // object's size has to be corrected to match.
    Job& backup = backupJob(u"DEFAULT", 0);
    kvztest::writeFile(kvz::toMultibyte(backup.object->fileName()), bytes);
    backup.object->set_fl_size(static_cast<uint32_t>(bytes.size()), 0);
    ASSERT_EQ(c.sendJobToNextFreeSessionHead(backup.block(), ensure(sd)), 0);
    ASSERT_TRUE(waitDone(1)) << supervisor_->all_logs();
    EXPECT_EQ(c.terminateAllThreads(), 0);
    // The backup's sessions are gone, so the count is set back by hand before the restore builds
    // its own in the first slot.
    c.dyn_info.currSessions = 0;

    // The restore's session is built before the object's settings are known.
    c.stat_info.type = 2;
    c.stat_info.compress = 0;
    c.kickOffOneSession();
    ASSERT_NE(session(0), nullptr);
    // Kept for comparison: this session has no compression stage and cannot decode the object, so
    // the handover below must replace it.
    const uint16_t serial = session(0)->getSerial();
    EXPECT_TRUE(session(0)->cmpr_mod_.empty());

    // A backup leaves two kinds of object: the set's own under "kvzmux", whose id the restore asks
    // for, and one for the file under "kvz", whose info tells how the data was compressed.
    const auto mux = objects(u"NODE1", "kvzmux");
    const auto stubs = objects(u"NODE1", "kvz");
    ASSERT_EQ(mux.size(), 1u);
    ASSERT_EQ(stubs.size(), 1u);
    ObjInfo info;
    ASSERT_TRUE(
        ObjInfo::decode(reinterpret_cast<const unsigned char*>(stubs[0].objInfo), stubs[0].objInfolen, info));
    ASSERT_EQ(info.iRlCompression, 4);
    kvztest::TempDir fresh("kvz-restored");
    const std::string target = fresh.file("restored");
    // The set name must be the one the backup used, "job0.mux" for the first job of the fixture,
    // while the path points to a new file so that the source is not overwritten.
    Job restore(target, u"DEFAULT", 7, "job0.mux", static_cast<int64_t>(bytes.size()));
    restore.object->set_objectInfo(info);
    restore.set->set_object_id(dsStruct64_t{mux[0].objId.hi, mux[0].objId.lo});
    c.stat_info.compress = info.iRlCompression;  // as the restore request sets it

    EXPECT_EQ(c.sendJobToNextFreeSessionHead(restore.block(), ensure(sd)), 0);
    ASSERT_NE(session(0), nullptr);
    EXPECT_NE(session(0)->getSerial(), serial);
    EXPECT_EQ(session(0)->getCompression(), 4);
    EXPECT_EQ(session(0)->cmpr_mod_.entries(), 1u);
    EXPECT_EQ(session(0)->getState(), 1);
    // The count still includes the backup, so the restore is the second finished job.
    ASSERT_TRUE(waitDone(2)) << supervisor_->all_logs();
    EXPECT_TRUE(kvztest::readFile(target) == bytes);
    EXPECT_EQ(c.geterror(), 0);
}

TEST_F(HandoverTest, ALibraryStreamStoresUnderTheSignOnOfEachJobAndReadsBack) {
    store_->add_node("NODE2", kvztest::TempStore::kPassword);
    PoolControl& c = make(6, 1, 1);
    OKR_Task* head = nullptr;
    ASSERT_EQ(c.initBlapiStream(&head), 0);
    ASSERT_NE(session(0), nullptr);
    // Without compression the storage stage is the first one, and the caller feeds it directly.
    // The session therefore has no head stage of its own.
    EXPECT_EQ(head, session(0)->vorn_mod_[0]->getTask());
    EXPECT_EQ(session(0)->getHead(), nullptr);

    kvztest::Object_Set first(1, u"first.mux"), second(1, u"second.mux");
    // The same records go into both sets, so they also serve as the expected data when the second
    // set is read back.
    const auto records = first.records(3, 100);
    size_t done = 0;
    for (auto [set, node] : {std::pair{&first, u"NODE1"}, std::pair{&second, u"NODE2"}}) {
        SCOPED_TRACE(kvz::toMultibyte(node));
        ASSERT_EQ(c.sendJobToNextFreeVorn(ensure(store_->description(node))), 0);
        EXPECT_EQ(session(0)->getState(), 1);
        // A second request while the stream's session is busy finds none.
        EXPECT_EQ(c.sendJobToNextFreeVorn(ensure(store_->description(node))), -1);
        EXPECT_EQ(c.geterror(), 2);
        // The refused request left error 2 in the control; it is cleared so that the next round
        // begins without it.
        c.setError(0);
        // The order is fixed: the begin message opens the set, the data blocks follow, and the end
        // message lets the job finish. A result of -1 from a put means that the stage refused the
        // block.
        ASSERT_NE(head->put(OKR_Task::make_message(BEGIN_OPERATION, set->operation())), -1);
        for (const auto& r : records) ASSERT_NE(head->put(kvztest::data_block(r)), -1);
        ASSERT_NE(head->put(OKR_Task::make_message(END_OPERATION, set->operation())), -1);
        ASSERT_TRUE(waitDone(++done)) << supervisor_->all_logs();
        session(0)->setState(2);
    }
    // An idle session handed a job of another sign-on stores under the new one.
    ASSERT_EQ(objects(u"NODE1", "kvzmux").size(), 1u);
    const auto stored = objects(u"NODE2", "kvzmux");
    ASSERT_EQ(stored.size(), 1u);

    // The stream's close takes its pipeline down; a restore stream reads the object back.
    EXPECT_EQ(c.terminateAllThreads(), 0);
    c.dyn_info.currSessions = 0;
    c.stat_info.type = 2;
    auto* reader = new kvztest::Recording_Sink(supervisor_.get());
    // This counted pointer keeps the reader alive for the checks at the end, whatever the session
    // does with its own reference.
    OKR_CountedPtr<kvztest::Recording_Sink> keep(reader);
    ASSERT_EQ(reader->open(), 0);
    ASSERT_EQ(c.blapiHelper(reader), 0);
    ASSERT_NE(session(0), nullptr);
    ASSERT_EQ(session(0)->io_mod_.entries(), 1u);
    EXPECT_EQ(session(0)->io_mod_[0]->getTask(), reader);
    EXPECT_EQ(session(0)->io_mod_[0]->isTaken(), 1);
    // In a restore the data flows the other way: the storage stage hands its blocks to the
    // caller's reader.
    EXPECT_EQ(session(0)->vorn_mod_[0]->getTask()->successor(), reader);
    // One stream per session: a second restore stream finds no slot.
    auto* other = new kvztest::Recording_Sink(supervisor_.get());
    OKR_CountedPtr<kvztest::Recording_Sink> keepOther(other);
    EXPECT_EQ(c.blapiHelper(other), -1);

    // The set written under NODE2 is the one read back, so the restore needs that node's sign-on
    // too.
    second.set->set_object_id(dsStruct64_t{stored[0].objId.hi, stored[0].objId.lo});
    ASSERT_EQ(c.sendJobToNextFreeSessionHead(OKR_Task::make_message(BEGIN_OPERATION, second.set.get()),
                                             ensure(store_->description(u"NODE2"))),
              0);
    ASSERT_TRUE(reader->events.wait([&] { return !reader->kinds.empty() && reader->kinds.back() == "END"; }));
    // The session's thread fills the reader, so its records are compared under the same mutex that
    // guards its events.
    std::lock_guard<std::mutex> lock(reader->events.mutex);
    EXPECT_EQ(reader->records, records);
}

TEST_F(HandoverTest, ARebuiltLibraryRestoreSessionKeepsTheCallersReadStage) {
    // A library stream stored compressed.
    PoolControl& c = make(6, 1, 1, 1, 1);
    OKR_Task* head = nullptr;
    ASSERT_EQ(c.initBlapiStream(&head), 0);
    // With compression the caller's blocks enter at the compression stage instead of the storage
    // stage.
    ASSERT_EQ(head, session(0)->cmpr_mod_[0]->getTask());
    ASSERT_EQ(c.sendJobToNextFreeVorn(ensure(store_->description())), 0);
    kvztest::Object_Set set(1);
    const auto records = set.records(4, 300);
    ASSERT_NE(head->put(OKR_Task::make_message(BEGIN_OPERATION, set.operation())), -1);
    for (const auto& r : records) ASSERT_NE(head->put(kvztest::data_block(r)), -1);
    ASSERT_NE(head->put(OKR_Task::make_message(END_OPERATION, set.operation())), -1);
    ASSERT_TRUE(waitDone(1)) << supervisor_->all_logs();
    EXPECT_EQ(c.terminateAllThreads(), 0);
    c.dyn_info.currSessions = 0;

    // The restore stream opens before the object's settings are known.
    c.stat_info.type = 2;
    c.stat_info.compress = 0;
    auto* reader = new kvztest::Recording_Sink(supervisor_.get());
    OKR_CountedPtr<kvztest::Recording_Sink> keep(reader);
    ASSERT_EQ(reader->open(), 0);
    ASSERT_EQ(c.blapiHelper(reader), 0);
    const auto stored = objects(u"NODE1", "kvzmux");
    ASSERT_EQ(stored.size(), 1u);
    set.set->set_object_id(dsStruct64_t{stored[0].objId.hi, stored[0].objId.lo});
    // The object and the control must both name the compression before the handover: the object's
    // info describes the stored data, and the control's setting is what the open session no longer
    // matches.
    set.operation()->objectInfo().iRlCompression = 4;
    c.stat_info.compress = 4;
    ASSERT_EQ(c.sendJobToNextFreeSessionHead(OKR_Task::make_message(BEGIN_OPERATION, set.set.get()),
                                             ensure(store_->description())),
              0);
    // The rebuilt session decodes and still feeds the caller's read stage, which keeps running.
    ASSERT_EQ(session(0)->getCompression(), 4);
    ASSERT_EQ(session(0)->io_mod_.entries(), 1u);
    // The pointer is unchanged, so the rebuild replaced the stages around the reader but not the
    // reader, whose owner is still reading from it.
    EXPECT_EQ(session(0)->io_mod_[0]->getTask(), reader);
    // The decoding stage now stands between storage and reader; without it the reader would
    // receive compressed blocks.
    EXPECT_EQ(session(0)->cmpr_mod_[0]->getTask()->successor(), reader);
    ASSERT_TRUE(reader->events.wait([&] { return !reader->kinds.empty() && reader->kinds.back() == "END"; }))
        << supervisor_->all_logs();
    std::lock_guard<std::mutex> lock(reader->events.mutex);
    // Equal records show that the decoded data arrived complete and in order through the rebuilt
    // session.
    EXPECT_EQ(reader->records, records);
}

}  // namespace
}  // namespace ctrltest
