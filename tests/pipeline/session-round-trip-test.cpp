// Files backed up through a backint backup session into a temporary store and restored through a
// restore session of the same settings into a fresh folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "storage/stages/vorn-task.h"
#include "storage/wrapper/query.h"
#include "tests/pipeline/file-stage-fixture.h"
#include "tests/pipeline/session-fixture.h"
#include "tests/support/stored-objects.h"

namespace {

using namespace OKR_Vorn;
using sessiontest::SessionTest;

// Drives one backup and one restore through the head stages of real sessions. What links the two
// is the store: restore() looks up there the objects that backup() left.
class SessionRoundTrip : public SessionTest {
  protected:
    static constexpr int32_t B = 4096;

    // Gives the storage stage the description of the temporary store. It must be queued before
    // BEGIN_OPERATION is sent, so that the stage knows its store when the first data or request
    // reaches it.
    void ensure(OKR_Task* storage) {
        const Session_Description sd = store_->description();
        ASSERT_NE(storage->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd)), -1);
    }
    // The list of finished operations keeps growing from one call to the next, so callers pass the
    // count they saw before starting plus the number they expect.
    bool waitDone(size_t n) {
        return supervisor_->events.wait([&] { return supervisor_->done.size() >= n; });
    }
    std::vector<vlqArchiveResp> query(Session& s, const std::string& fs) {
        return kvztest::storedObjects(s, fs);
    }

    void backup(const std::vector<std::string>& files, int mux, int compr) {
        controller_.function = 1;
        Control_Session* s = build(0, mux, compr);
        ASSERT_NE(s->getHead(), nullptr);
        // In a backup the storage stage is at the far end of the pipeline, so it is addressed
        // through vorn_mod_ and not through the head.
        ensure(s->vorn_mod_[0]->getTask());
        std::vector<std::unique_ptr<OKR_Object_Description>> objects;
        std::vector<OKR_Object_Description*> pointers;
        for (size_t j = 0; j < files.size(); ++j) {
            objects.push_back(kvztest::describe(files[j], files[j], B,
                                                static_cast<int64_t>(kvztest::readFile(files[j]).size())));
            // Each file carries the number of streams and its own index in the set, so that the
            // shared multiplexed object can be split into files again.
            objects.back()->set_iNumMultiplex(mux);
            objects.back()->set_iFileNum(static_cast<int32_t>(j));
        }
        for (auto& o : objects) pointers.push_back(o.get());
        // The message to the head holds the address of this local set, which in turn points at the
        // descriptions in objects. They have to stay alive until the operation is done and the
        // session destroyed.
        ObjSetDescr set(pointers.data(), static_cast<int32_t>(pointers.size()), u"DEFAULT",
                        u"SAP___2601011200 1.1#001.mux", u"SAP___2601011200 1.1#001", 0);
        for (auto& o : objects) o->set_parent(&set);
        // Counted before the message goes out: a small backup could finish before a later count,
        // and the wait would then miss it.
        const size_t before = supervisor_->done.size();
        ASSERT_NE(s->getHead()->put(OKR_Task::make_message(BEGIN_OPERATION, &set)), -1);
        // A backup reports once for the whole set, however many files it has; the restore below
        // reports once per file.
        ASSERT_TRUE(waitDone(before + 1)) << supervisor_->all_logs();
        destroy(s);
    }

    void restore(const std::vector<std::string>& sources, const std::vector<std::string>& targets, int mux,
                 int compr) {
        std::vector<vlqArchiveResp> muxObjects, stubs;
        {
            // The inner scope ends this query session before the restore session opens its own.
            Session s(store_->description());
            // The data of all files lies in one object under "kvzmux", while "kvz" has an entry
            // for each file with the information needed to restore it.
            muxObjects = query(s, "kvzmux");
            stubs = query(s, "kvz");
        }
        ASSERT_EQ(muxObjects.size(), 1u);
        std::vector<std::unique_ptr<OKR_Object_Description>> objects;
        std::vector<OKR_Object_Description*> pointers;
        for (size_t j = 0; j < sources.size(); ++j) {
            const auto it = std::find_if(stubs.begin(), stubs.end(), [&](const vlqArchiveResp& r) {
                // The slash is part of the compared tail, so the whole last path component has to
                // match: "/file1" fits ".../file1" but not ".../myfile1".
                return std::string(r.objName.ll).ends_with(sources[j].substr(sources[j].rfind('/')));
            });
            ASSERT_NE(it, stubs.end());
            ObjInfo info;
            ASSERT_TRUE(
                ObjInfo::decode(reinterpret_cast<const unsigned char*>(it->objInfo), it->objInfolen, info));
            EXPECT_EQ(info.iRlCompression, compr ? 4 : 0);
            // The block size comes from the stored information, not from B, so the restore works
            // with what the backup really recorded.
            objects.push_back(kvztest::describe(sources[j], targets[j], info.iBlockSizeDisk));
            objects.back()->set_objectInfo(info);
        }
        for (auto& o : objects) pointers.push_back(o.get());
        ObjSetDescr set(pointers.data(), static_cast<int32_t>(pointers.size()), u"DEFAULT",
                        u"SAP___2601011200 1.1#001.mux", u"restore", 0);
        for (auto& o : objects) o->set_parent(&set);
        // Points the set at the multiplexed object found in the store, which is what the storage
        // stage has to read.
        set.set_object_id(dsStruct64_t{muxObjects[0].objId.hi, muxObjects[0].objId.lo});

        controller_.function = 2;
        Control_Session* s = build(1, mux, compr);
        // In a restore the data starts at the storage stage, so it is the head itself, and the
        // description and BEGIN_OPERATION go through the same queue in that order.
        ASSERT_EQ(s->getHead(), s->vorn_mod_[0]->getTask());
        ensure(s->getHead());
        const size_t before = supervisor_->done.size();
        ASSERT_NE(s->getHead()->put(OKR_Task::make_message(BEGIN_OPERATION, &set)), -1);
        ASSERT_TRUE(waitDone(before + sources.size())) << supervisor_->all_logs();
        destroy(s);
    }

    std::unique_ptr<kvztest::TempStore> store_;
};

TEST_F(SessionRoundTrip, FilesComeBackByteForByte) {
    struct Row {
        int mux;
        int compr;
        std::vector<size_t> sizes;
    };
    // The sizes are an empty file, exactly one block of 4096 bytes, and 12293 bytes, which is
    // three full blocks and a tail of 5. Eight streams for three files leave some streams without
    // a file, and the last row puts the largest file first.
    const Row rows[] = {
        {1, 0, {0}},
        {1, 0, {B}},
        {1, 1, {3 * B + 5}},
        {3, 0, {0, B, 3 * B + 5}},
        {3, 1, {0, B, 3 * B + 5}},
        {8, 0, {0, B, 3 * B + 5}},
        {8, 1, {3 * B + 5, 0, B}},
    };
    controller_.kind = 5;
    controller_.block = B;
    log_.setVerbosity(50);  // the stages' own traces are not wanted here
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "mux " << row.mux << " compr " << row.compr << " files " << row.sizes.size());
        // A fresh store for each row keeps the lookup in restore() to the objects of this row,
        // where exactly one multiplexed object is expected.
        store_ = std::make_unique<kvztest::TempStore>();
        kvztest::Scratch from, to;
        std::vector<std::string> sources, targets;
        for (size_t size : row.sizes) {
            // The counter runs on across the rows, so file names do not repeat, and its raised
            // value also varies the content.
            const std::string name = "file" + std::to_string(n++);
            sources.push_back(from.path(name));
            targets.push_back(to.path(name));
            std::string bytes = kvztest::pattern(size, static_cast<unsigned>(n));
            // Puts runs of 1000 zero bytes into the data to give compression something to shorten.
            // For 12293 bytes they start at 0, 3000, 6000 and 9000; a run at 12000 would pass the
            // end. Adding to k, instead of subtracting from the size, keeps an empty file from
            // wrapping around.
            for (size_t k = 0; k + 1000 < bytes.size(); k += 3000) std::fill_n(bytes.begin() + k, 1000, '\0');
            kvztest::writeFile(sources.back(), bytes);
        }
        backup(sources, row.mux, row.compr);
        restore(sources, targets, row.mux, row.compr);
        for (size_t j = 0; j < sources.size(); ++j)
            EXPECT_TRUE(kvztest::readFile(sources[j]) == kvztest::readFile(targets[j])) << targets[j];
        EXPECT_EQ(supervisor_->count_logs("ZUQ"), 0) << supervisor_->all_logs();
        EXPECT_TRUE(errors().empty());
    }
}

}  // namespace
