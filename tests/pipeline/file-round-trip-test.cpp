// Files backed up through the fan-out and the file send stage into the real storage stages on a
// temporary store, and restored through the storage get stage and the file receive stage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pipeline/file-receive-task.h"
#include "pipeline/file-send-task.h"
#include "pipeline/multifile-stages.h"
#include "storage/stages/vorn-get-task.h"
#include "storage/stages/vorn-send-task.h"
#include "storage/wrapper/query.h"
#include "tests/pipeline/file-stage-fixture.h"

namespace {

using namespace OKR_Vorn;

class FileRoundTripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    void TearDown() override {
        for (auto& s : stages_) s->stop();
        stages_.clear();
        supervisor_->stop();
    }
    void start_over() {
        TearDown();
        store_ = std::make_unique<TempStore>();
        SetUp();
    }

    template <class Stage>
    Stage* add(Stage* stage) {
        stages_.emplace_back(stage);
        return stage;
    }
    bool wait_done(size_t n) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    void ensure(OKR_Task* stage) {
        const Session_Description sd = store_->description();
        ASSERT_NE(stage->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
    }

    // One object set of these files through a backup session of `mux` streams; waits for the
    // storage stage's done notice.
    void backup(const std::vector<std::string>& files, int32_t block, int32_t mux = 1) {
        auto* send = add(new VORN_Send_Task("VORN_Send_Task", supervisor_.get(), 50, 1));
        send->set_block_size(block);
        ASSERT_EQ(send->open(), 0);
        ensure(send);
        std::array<OKR_Task*, 8> succ{};
        for (int32_t i = 0; i < mux; ++i) succ[static_cast<size_t>(i)] = send;
        auto* fanout =
            add(new multifile_backup("multifile_backup", supervisor_.get(), 50, 2, mux, succ.data()));
        fanout->set_block_size(block);
        ASSERT_EQ(fanout->open(), 0);

        objects_.clear();
        pointers_.clear();
        for (size_t j = 0; j < files.size(); ++j) {
            const std::string& f = files[j];
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            objects_.push_back(kvztest::describe(f, f, block, st.st_size));
            objects_.back()->set_iNumMultiplex(mux);
            objects_.back()->set_iFileNum(static_cast<int32_t>(j));
        }
        for (auto& o : objects_) pointers_.push_back(o.get());
        set_ = std::make_unique<ObjSetDescr>(pointers_.data(), static_cast<int32_t>(pointers_.size()),
                                             u"DEFAULT", u"SAP___2601011200 1.1#001.mux",
                                             u"SAP___2601011200 1.1#001", 0);
        for (auto& o : objects_) o->set_parent(set_.get());
        const size_t before = supervisor_->done.size();
        ASSERT_NE(fanout->put(OKR_Task::make_message(BEGIN_OPERATION, set_.get())), -1);
        ASSERT_TRUE(wait_done(before + 1)) << supervisor_->all_logs();
        fanout->stop();
        send->stop();
    }

    std::vector<vlqArchiveResp> query(Session& s, const std::string& fs) {
        s.set_filespace(fs);
        auto data = new_archive_query_data(new_file_object_name(fs, u"", u"*"), "*");
        Archive_Query q(s, *data);
        std::vector<vlqArchiveResp> out;
        while (q.get_next() == VLQ_RC_MORE_DATA) out.push_back(q.response());
        return out;
    }

    // Restores the stored set into `targets` (stub i of the backup's file i goes to targets[i]) and
    // waits for one done notice per file, or for a failure report when `fails`.
    void restore(const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                 int32_t mux = 1, bool fails = false) {
        std::vector<vlqArchiveResp> mux_objects, stubs;
        {
            Session s(store_->description());
            mux_objects = query(s, "kvzmux");
            stubs = query(s, "kvz");
        }
        ASSERT_EQ(mux_objects.size(), 1u);
        restored_.clear();
        restored_pointers_.clear();
        for (size_t j = 0; j < sources.size(); ++j) {
            const auto it = std::find_if(stubs.begin(), stubs.end(), [&](const vlqArchiveResp& r) {
                return std::string(r.objName.ll).ends_with(sources[j].substr(sources[j].rfind('/')));
            });
            ASSERT_NE(it, stubs.end());
            ObjInfo info;
            ASSERT_TRUE(
                ObjInfo::decode(reinterpret_cast<const unsigned char*>(it->objInfo), it->objInfolen, info));
            restored_.push_back(kvztest::describe(sources[j], targets[j], info.iBlockSizeDisk));
            restored_.back()->set_objectInfo(info);
        }
        for (auto& o : restored_) restored_pointers_.push_back(o.get());
        restore_set_ = std::make_unique<ObjSetDescr>(
            restored_pointers_.data(), static_cast<int32_t>(restored_pointers_.size()), u"DEFAULT",
            u"SAP___2601011200 1.1#001.mux", u"restore", 0);
        for (auto& o : restored_) o->set_parent(restore_set_.get());
        restore_set_->set_object_id(dsStruct64_t{mux_objects[0].objId.hi, mux_objects[0].objId.lo});

        auto* files = add(new multifile_restore("multifile_restore", supervisor_.get(), 50, 3, mux, nullptr));
        ASSERT_EQ(files->open(), 0);
        auto* get = add(new VORN_Get_Task("VORN_Get_Task", supervisor_.get(), 50, 4));
        ASSERT_EQ(mux, 1);  // more streams need the demultiplexor
        get->set_successor(files->fileTasks()[0]);
        ASSERT_EQ(get->open(), 0);
        ensure(get);
        const size_t before = supervisor_->done.size();
        ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, restore_set_.get())), -1);
        if (fails) {
            ASSERT_TRUE(supervisor_->events.wait([&] {
                return supervisor_->count_logs_locked("ZUQ9002E") > 0;
            })) << supervisor_->all_logs();
        } else {
            ASSERT_TRUE(wait_done(before + sources.size())) << supervisor_->all_logs();
            EXPECT_EQ(supervisor_->done.back().task_id, 3);
        }
        get->stop();
        files->stop();
    }

    void expect_same(const std::string& source, const std::string& target) {
        EXPECT_TRUE(kvztest::readFile(source) == kvztest::readFile(target)) << target;
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(source.c_str(), &a), 0);
        ASSERT_EQ(::stat(target.c_str(), &b), 0);
        EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
        EXPECT_EQ(a.st_mtime, b.st_mtime);
        EXPECT_EQ(a.st_size, b.st_size);
    }

    OKR_Log_Context context_{50};
    kvz::FastClock clock_;
    kvz::ScopedClock scoped_clock_{clock_};
    kvztest::Scratch dir_;
    std::unique_ptr<TempStore> store_ = std::make_unique<TempStore>();
    OKR_CountedPtr<Progress_Supervisor> supervisor_;
    std::vector<OKR_CountedPtr<OKR_Task>> stages_;
    std::vector<std::unique_ptr<OKR_Object_Description>> objects_, restored_;
    std::vector<OKR_Object_Description*> pointers_, restored_pointers_;
    std::unique_ptr<ObjSetDescr> set_, restore_set_;
};

TEST_F(FileRoundTripTest, OneStreamGivesBackEveryFileByteForByteWithModeAndTime) {
    struct Case {
        size_t size;
        int32_t block;
        mode_t mode;
    };
    const Case cases[] = {
        {0, 4096, 0600},
        {3 * 4096, 4096, 0644},
        {3 * 4096 + 17, 4096, 0751},
        {1048576 + 5, 131072, 0440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        start_over();
        const std::string source = dir_.path("source" + std::to_string(c.size));
        const std::string target = dir_.path("target" + std::to_string(c.size));
        kvztest::writeFile(source, kvztest::pattern(c.size, 9));
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        struct timespec times[2] = {{1234567890, 0}, {1300000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        kvztest::writeFile(target, "an older version");
        backup({source}, c.block);
        restore({source}, {target});
        expect_same(source, target);
        EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
    }
}

TEST_F(FileRoundTripTest, AStoredBlockOfAnotherLayoutLeavesNoTarget) {
    // A data object whose second block claims more valid bytes than a block holds.
    constexpr int32_t B = 4096;
    auto* send = add(new VORN_Send_Task("VORN_Send_Task", supervisor_.get(), 50, 1));
    ASSERT_EQ(send->open(), 0);
    ensure(send);
    const std::string source = dir_.path("source");
    kvztest::writeFile(source, "x");
    objects_.push_back(kvztest::describe(source, source, B, 2 * B));
    pointers_.push_back(objects_.back().get());
    set_ = std::make_unique<ObjSetDescr>(pointers_.data(), 1, u"DEFAULT", u"SAP___2601011200 1.1#001.mux",
                                         u"SAP___2601011200 1.1#001", 0);
    objects_.back()->set_parent(set_.get());
    ASSERT_NE(send->put(OKR_Task::make_message(BEGIN_OPERATION, objects_.back().get())), -1);
    ASSERT_NE(send->put(kvztest::block(kvztest::pattern(B), B, B)), -1);
    ASSERT_NE(send->put(kvztest::block(kvztest::pattern(B), B, B + 1)), -1);
    ASSERT_NE(send->put(OKR_Task::make_message(END_OPERATION, objects_.back().get())), -1);
    ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
    send->stop();

    const std::string target = dir_.path("target");
    restore({source}, {target}, 1, true);
    EXPECT_GE(supervisor_->count_logs("(mb->length() == H + B && h_length(mb) <= B) not satisfied."), 1);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"source"});
    EXPECT_EQ(supervisor_->done.size(), 1u);  // the backup's only
}

}  // namespace
