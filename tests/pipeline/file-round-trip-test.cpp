// Files backed up through the fan-out and the file send stage into the real storage stages on a
// temporary store, and restored through the storage get stage and the file receive stage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pipeline/compressor-task.h"
#include "pipeline/decompressor-task.h"
#include "pipeline/demultiplexor-tasks.h"
#include "pipeline/file-receive-task.h"
#include "pipeline/file-send-task.h"
#include "pipeline/multifile-stages.h"
#include "pipeline/multiplexor-tasks.h"
#include "storage/stages/vorn-get-task.h"
#include "storage/stages/vorn-send-task.h"
#include "storage/wrapper/query.h"
#include "tests/pipeline/file-stage-fixture.h"
#include "tests/support/stored-objects.h"

namespace {

using namespace OKR_Vorn;

// Backs up real files into a temporary store through a chain of stages, then restores them through
// a second chain and compares the results. backup() and restore() build their chains from the
// number of streams and the compression flag, wire each stage to its successor, open them, start
// the work with one BEGIN_OPERATION for the whole set and wait on the supervisor. A backup has to
// come first, as restore() takes block size, stream count and object id from what the store holds.
// start_over() gives each case a new store and supervisor, while the scratch folder lasts for the
// whole test.
class FileRoundTripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        supervisor_ = OKR_CountedPtr<Progress_Supervisor>(new Progress_Supervisor(&context_));
        ASSERT_EQ(supervisor_->open(), 0);
    }
    // Stages go before the supervisor, whose raw pointer they hold. start_over() calls this in the
    // middle of a test, so it must leave the fixture ready for another SetUp.
    void TearDown() override {
        for (auto& s : stages_) s->stop();
        stages_.clear();
        supervisor_->stop();
    }
    // The order counts: the stages using the old store are stopped before it is replaced. A new
    // store makes sure restore() finds exactly one multiplexed object, and a new supervisor starts
    // the logs and done notices from nothing.
    void start_over() {
        TearDown();
        store_ = std::make_unique<TempStore>();
        SetUp();
    }

    // stages_ takes over the new stage and holds it until TearDown. The plain pointer returned
    // keeps the stage's own type for wiring and is valid just as long.
    template <class Stage>
    Stage* add(Stage* stage) {
        stages_.emplace_back(stage);
        return stage;
    }
    bool wait_done(size_t n) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    // Tells a storage stage which session to use. Has to be put before the stage's
    // BEGIN_OPERATION.
    void ensure(OKR_Task* stage) {
        const Session_Description sd = store_->description();
        ASSERT_NE(stage->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
    }

    // One object set of these files through a backup session of `mux` streams, compressed when
    // `compr`; waits for the storage stage's done notice.
    void backup(const std::vector<std::string>& files, int32_t block, int32_t mux = 1, bool compr = false) {
        auto* send = add(new VORN_Send_Task("VORN_Send_Task", supervisor_.get(), 50, 1));
        // Filled from the storage end towards the files. Opening in this order means a stage's
        // successor is open before the stage itself; stopping runs the other way round.
        std::vector<OKR_Task*> started{send};
        // entry[i] is the stage where stream i begins for now; each layer added below takes the
        // old entry as its successor and then becomes the entry. With one stream and no
        // compression the fan-out feeds the storage stage directly. The array holds eight, so mux
        // may not exceed 8.
        std::array<OKR_Task*, 8> entry{};
        entry.fill(send);
        if (mux > 1) {
            auto* out =
                add(new Multiplexor_Output_Task("Multiplexor_Output_Task", supervisor_.get(), mux, 50, 2));
            out->set_successor(send);
            started.push_back(out);
            for (int32_t i = 0; i < mux; ++i) {
                auto* in = add(new Multiplexor_Input_Task("Multiplexor_Input_Task", supervisor_.get(),
                                                          static_cast<uint32_t>(i), 50, 3 + i));
                in->set_successor(out);
                started.push_back(in);
                entry[static_cast<size_t>(i)] = in;
            }
        }
        if (compr) {
            for (int32_t i = 0; i < mux; ++i) {
                // Placed ahead of the multiplexor inputs, so each stream is compressed by itself
                // before the streams are merged. restore() undoes the two steps in the opposite
                // order.
                auto* zip = add(new Compress_Zip_Task("Compress_Zip_Task", supervisor_.get(), 50, 20 + i, 4));
                zip->set_successor(entry[static_cast<size_t>(i)]);
                started.push_back(zip);
                entry[static_cast<size_t>(i)] = zip;
            }
        }
        auto* fanout =
            add(new multifile_backup("multifile_backup", supervisor_.get(), 50, 30, mux, entry.data()));
        started.push_back(fanout);
        for (OKR_Task* t : started) {
            // Set before open(), and the same for the whole chain.
            t->set_block_size(block);
            ASSERT_EQ(t->open(), 0);
        }
        ensure(send);

        objects_.clear();
        pointers_.clear();
        for (size_t j = 0; j < files.size(); ++j) {
            const std::string& f = files[j];
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            objects_.push_back(kvztest::describe(f, f, block, st.st_size));
            // Stream count and file number go into the description before the set is sent;
            // restore() checks the stream count as read back from the store.
            objects_.back()->set_iNumMultiplex(mux);
            objects_.back()->set_iFileNum(static_cast<int32_t>(j));
        }
        // The set is given the address of this array, so nothing may be added to pointers_ while
        // set_ is in use.
        for (auto& o : objects_) pointers_.push_back(o.get());
        set_ = std::make_unique<ObjSetDescr>(pointers_.data(), static_cast<int32_t>(pointers_.size()),
                                             u"DEFAULT", u"SAP___2601011200 1.1#001.mux",
                                             u"SAP___2601011200 1.1#001", 0);
        for (auto& o : objects_) o->set_parent(set_.get());
        // The whole set brings one done notice, not one per file. Counting from the present number
        // keeps earlier notices out.
        const size_t before = supervisor_->done.size();
        ASSERT_NE(fanout->put(OKR_Task::make_message(BEGIN_OPERATION, set_.get())), -1);
        ASSERT_TRUE(wait_done(before + 1)) << supervisor_->all_logs();
        // From the fan-out back to the storage stage, so that no stage loses its successor while
        // it still runs. The stages remain in stages_ and are stopped once more by TearDown.
        for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop();
    }

    std::vector<vlqArchiveResp> query(Session& s, const std::string& fs) {
        return kvztest::storedObjects(s, fs);
    }

    // Restores the stored set into `targets` (the stub of sources[i] goes to targets[i]) through a
    // restore session of `mux` streams, decompressing when `compr`, and waits for one done notice
    // per file, or for a failure report when `fails`.
    void restore(const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                 int32_t mux = 1, bool compr = false, bool fails = false) {
        // The session for the queries lives in this block alone and is closed before the restore
        // stages are set up.
        std::vector<vlqArchiveResp> mux_objects, stubs;
        {
            Session s(store_->description());
            mux_objects = query(s, "kvzmux");
            stubs = query(s, "kvz");
        }
        // The data of all files lies in one object, while every file has a stub of its own.
        ASSERT_EQ(mux_objects.size(), 1u);
        restored_.clear();
        restored_pointers_.clear();
        for (size_t j = 0; j < sources.size(); ++j) {
            // Compares from the last slash on, slash included, so the whole file name must match:
            // "/source1" does not match a stub that ends in "/source11".
            const auto it = std::find_if(stubs.begin(), stubs.end(), [&](const vlqArchiveResp& r) {
                return std::string(r.objName.ll).ends_with(sources[j].substr(sources[j].rfind('/')));
            });
            ASSERT_NE(it, stubs.end());
            // The stub's object info is decoded here and handed to the description. The block size
            // for the restore comes from it too, which is why restore() has no parameter for it.
            ObjInfo info;
            ASSERT_TRUE(
                ObjInfo::decode(reinterpret_cast<const unsigned char*>(it->objInfo), it->objInfolen, info));
            EXPECT_EQ(info.iNumMultiplex, mux);
            EXPECT_EQ(info.iRlCompression, compr ? 4 : 0);
            restored_.push_back(kvztest::describe(sources[j], targets[j], info.iBlockSizeDisk));
            restored_.back()->set_objectInfo(info);
        }
        for (auto& o : restored_) restored_pointers_.push_back(o.get());
        restore_set_ = std::make_unique<ObjSetDescr>(
            restored_pointers_.data(), static_cast<int32_t>(restored_pointers_.size()), u"DEFAULT",
            u"SAP___2601011200 1.1#001.mux", u"restore", 0);
        for (auto& o : restored_) o->set_parent(restore_set_.get());
        // Ties the set to the stored data: the id is that of the multiplexed object found above,
        // not of a stub.
        restore_set_->set_object_id(dsStruct64_t{mux_objects[0].objId.hi, mux_objects[0].objId.lo});

        // One block size serves the whole chain, as backup() wrote every file of the set with the
        // same one.
        const int32_t block = restored_.front()->blockSizeDisc();
        // Made first because its per-file stages are the successors that the other stages are
        // wired to below.
        auto* files =
            add(new multifile_restore("multifile_restore", supervisor_.get(), 50, 40, mux, nullptr));
        std::vector<OKR_Task*> started;
        // Last stage of stream i: the demultiplexor output, or the decompressor behind it.
        std::array<OKR_Task*, 8> last{};
        // The stage that the storage stage will feed: the demultiplexor input if there are several
        // streams, else the decompressor, else the file stage itself. Whichever is built first
        // sets it.
        OKR_Task* first = nullptr;
        Demultiplexor_Input_Task* demux = nullptr;
        if (mux > 1) {
            demux =
                add(new Demultiplexor_Input_Task("Demultiplexor_Input_Task", supervisor_.get(), mux, 50, 41));
            started.push_back(demux);
            first = demux;
            for (int32_t i = 0; i < mux; ++i) {
                auto* out = add(new Demultiplexor_Output_Task("Demultiplexor_Output_Task", supervisor_.get(),
                                                              static_cast<uint32_t>(i), 50, 42 + i));
                started.push_back(out);
                last[static_cast<size_t>(i)] = out;
            }
            // Handed over while last still holds the demultiplexor outputs; the loop below puts
            // the decompressors in their place.
            demux->set_streams(last.data());
        }
        for (int32_t i = 0; i < mux; ++i) {
            if (!compr) continue;
            auto* unzip =
                add(new Compress_Unzip_Task("Compress_Unzip_Task", supervisor_.get(), 50, 50 + i, 1));
            started.push_back(unzip);
            // Empty with a single stream, where no demultiplexor stands in front; the decompressor
            // then becomes the first stage.
            if (last[static_cast<size_t>(i)]) last[static_cast<size_t>(i)]->set_successor(unzip);
            if (!first) first = unzip;
            last[static_cast<size_t>(i)] = unzip;
        }
        for (int32_t i = 0; i < mux; ++i) {
            // With one stream and no compression last[0] is still null, and the storage stage is
            // wired straight to the file stage below.
            if (last[static_cast<size_t>(i)])
                last[static_cast<size_t>(i)]->set_successor(files->fileTasks()[i]);
        }
        if (!first) first = files->fileTasks()[0];
        auto* get = add(new VORN_Get_Task("VORN_Get_Task", supervisor_.get(), 50, 60));
        get->set_successor(first);
        for (OKR_Task* t : started) t->set_block_size(block);
        get->set_block_size(block);
        // Open before its successors, but without work until the BEGIN_OPERATION below, by which
        // time the others are open as well.
        ASSERT_EQ(get->open(), 0);
        for (OKR_Task* t : started) ASSERT_EQ(t->open(), 0);
        ASSERT_EQ(files->open(), 0);
        ensure(get);
        const size_t before = supervisor_->done.size();
        ASSERT_NE(get->put(OKR_Task::make_message(BEGIN_OPERATION, restore_set_.get())), -1);
        // A failed restore sends no done notice for its file, so the wait is for one of the two
        // failure messages.
        if (fails) {
            // A stage's failure, or a fault of the stored object.
            ASSERT_TRUE(supervisor_->events.wait([&] {
                return supervisor_->count_logs_locked("ZUQ9002E") > 0 ||
                       supervisor_->count_logs_locked("ZUQ5002E") > 0;
            })) << supervisor_->all_logs();
        } else {
            ASSERT_TRUE(wait_done(before + sources.size())) << supervisor_->all_logs();
            // From one of the per-file stages, each under its own id.
            EXPECT_NE(files->fileTask(static_cast<uint32_t>(supervisor_->done.back().task_id)), nullptr);
        }
        // In the direction of the data: the source first, so that nothing new arrives, then the
        // stages between, and the file stages last.
        get->stop();
        for (OKR_Task* t : started) t->stop();
        files->stop();
    }

    // The contents are compared inside EXPECT_TRUE, which keeps a mismatch from printing megabytes
    // of data. The access time is left out, since reading the files here can change it.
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
    // Declared after stages_ and therefore destroyed before it. TearDown has emptied stages_ by
    // then, so no stage is left with a pointer to a destroyed description.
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
    // The sizes sit on and around block borders: no data at all, exactly three blocks (12288),
    // three blocks and 17 bytes (12305), and with the large block eight full ones and 5 bytes
    // (1048581). They differ from case to case, which keeps the file names apart in the shared
    // folder.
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
        // Access time first, then modification time. Set after the file is written, because
        // writing would move the modification time again.
        struct timespec times[2] = {{1234567890, 0}, {1300000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        // Sixteen bytes that must vanish: for the empty source the target has to be cut down to
        // nothing.
        kvztest::writeFile(target, "an older version");
        backup({source}, c.block);
        restore({source}, {target});
        expect_same(source, target);
        EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
    }
}

TEST_F(FileRoundTripTest, MultiplexedAndCompressedStreamsGiveBackEveryFile) {
    constexpr int32_t B = 4096;
    struct Case {
        int32_t mux;
        bool compr;
        std::vector<size_t> sizes;
    };
    // B is 4096. The sizes mix empty, one-byte, whole-block and uneven files, so the streams
    // finish at different times.
    const Case cases[] = {
        {1, true, {10 * B + 3}},
        {3, false, {0, 3 * B + 17, 20 * B}},
        {3, true, {5 * B, 1, 7 * B + 100}},
        {3, false, {2 * B + 1, B}},  // fewer files than streams
    };
    // Runs on across the cases, since the scratch folder is not emptied between them and every
    // file needs a name of its own.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mux " << c.mux << " compr " << c.compr << " files " << c.sizes.size());
        start_over();
        std::vector<std::string> sources, targets;
        for (size_t j = 0; j < c.sizes.size(); ++j) {
            const std::string id = std::to_string(n++);
            sources.push_back(dir_.path("source" + id));
            targets.push_back(dir_.path("target" + id));
            // Runs of zeros between the patterned stretches, for the null-run code to find.
            std::string bytes = kvztest::pattern(c.sizes[j], static_cast<unsigned>(n));
            // A file of 40963 bytes gets five runs, at 0, 8192, 16384, 24576 and 32768; a sixth at
            // 40960 would pass the end. Files of 3000 bytes or less get none.
            for (size_t k = 0; k + 3000 < bytes.size(); k += 8192) std::fill_n(bytes.begin() + k, 3000, '\0');
            kvztest::writeFile(sources.back(), bytes);
            // Mode and time depend on the file's place in the list: 0600, 0610 and 0620, with the
            // time one second later for each. Files restored under each other's names would show
            // up.
            ASSERT_EQ(::chmod(sources.back().c_str(), 0600 | (j << 3)), 0);
            struct timespec times[2] = {{1100000000, 0}, {1200000000 + static_cast<time_t>(j), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, sources.back().c_str(), times, 0), 0);
        }
        backup(sources, B, c.mux, c.compr);
        restore(sources, targets, c.mux, c.compr);
        for (size_t j = 0; j < sources.size(); ++j) expect_same(sources[j], targets[j]);
        EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
    }
}

TEST_F(FileRoundTripTest, ACorruptedStoredObjectLeavesNoTarget) {
    constexpr int32_t B = 4096;
    // One block as it will be stored: how many bytes it claims to hold, and the two header fields
    // that a multiplexed stream relies on.
    struct Record {
        uint32_t valid;
        uint32_t magic;
        uint32_t sequence;
    };
    struct Case {
        const char* name;
        int32_t mux;
        bool compr;
        std::vector<Record> records;
        const char* refused;
    };
    const uint32_t M = okr_block_header::kMagic;
    // Each case spoils one thing. In the two with one stream it is the length, 4097 in a block of
    // 4096, and the magic is left at 0. In the two with three streams the length is right, and the
    // second block either lacks the magic or has sequence 2 where 1 should follow 0.
    const Case cases[] = {
        {"a valid length above B",
         1,
         false,
         {{B, 0, 0}, {B + 1, 0, 0}},
         "a block says it holds 4097 bytes, more than its 4096"},
        {"a coded record above B",
         1,
         true,
         {{B + 1, 0, 0}},
         "a block says it holds 4097 bytes, more than its 4096"},
        {"a block without the magic",
         3,
         false,
         {{B, M, 0}, {B, 0, 1}},
         "a block does not begin with the mark of a data block"},
        {"a block out of sequence", 3, false, {{B, M, 0}, {B, M, 2}}, "are out of sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        // The stored object as a broken writer would have left it.
        auto* send = add(new VORN_Send_Task("VORN_Send_Task", supervisor_.get(), 50, 1));
        ASSERT_EQ(send->open(), 0);
        ensure(send);
        const std::string source = dir_.path("source");
        kvztest::writeFile(source, "x");
        objects_.clear();
        pointers_.clear();
        objects_.push_back(kvztest::describe(source, source, B, 2 * B));
        // restore() expects to read these two values back from the stub, and it builds its chain
        // for the same streams and compression.
        objects_.back()->set_iNumMultiplex(c.mux);
        objects_.back()->set_iRlCompression(c.compr ? 4 : 0);
        pointers_.push_back(objects_.back().get());
        set_ = std::make_unique<ObjSetDescr>(pointers_.data(), 1, u"DEFAULT", u"SAP___2601011200 1.1#001.mux",
                                             u"SAP___2601011200 1.1#001", 0);
        objects_.back()->set_parent(set_.get());
        ASSERT_NE(send->put(OKR_Task::make_message(BEGIN_OPERATION, objects_.back().get())), -1);
        for (const Record& r : c.records) {
            // The payload is a full B bytes in every record; the length, the magic and the
            // sequence are what the cases vary.
            OKR_MB_Handle mb = kvztest::block(kvztest::pattern(B), B, r.valid);
            okr_set_h_magic(*mb, r.magic);
            okr_set_h_sequence(*mb, dsStruct64_t{0, r.sequence});
            ASSERT_NE(send->put(mb), -1);
        }
        ASSERT_NE(send->put(OKR_Task::make_message(END_OPERATION, objects_.back().get())), -1);
        ASSERT_TRUE(wait_done(1)) << supervisor_->all_logs();
        send->stop();

        // The target does not exist beforehand, so any file of that name at the end would come
        // from the failed restore.
        restore({source}, {dir_.path("target")}, c.mux, c.compr, true);
        // A fault of the stored object, in words: ZUQ5002E naming it, never an internal error.
        EXPECT_GE(supervisor_->count_logs(c.refused), 1) << supervisor_->all_logs();
        EXPECT_GE(supervisor_->count_logs("ZUQ5002E"), 1) << supervisor_->all_logs();
        EXPECT_GE(supervisor_->count_logs("SAP___2601011200 1.1#001.mux"), 1) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs("ZUQ9001E"), 0) << supervisor_->all_logs();
        EXPECT_EQ(supervisor_->count_logs(".cpp"), 0) << supervisor_->all_logs();
        // The fault lies in the stored data, and the set is marked accordingly.
        EXPECT_TRUE(restore_set_->storedObjectGone());
        EXPECT_EQ(supervisor_->done.size(), 1u);  // the backup's only
        // Once the stages are gone, nothing of the restore is left either.
        for (auto& s : stages_) s->stop();
        stages_.clear();
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"source"});
    }
}

}  // namespace
