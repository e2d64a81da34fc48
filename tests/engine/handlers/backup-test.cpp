// The backup request: object sets, file elements, the file-space start, library positions.
#include "engine/handlers/backup-message-handler.h"
#include "tests/engine/handlers/handler-fixture.h"

namespace handlertest {
namespace {

// The first 16 characters, PFX1231700000001, are the part that shows up in the expected data
// object names, as in \PFX1231700000001_7. The rest, " 1", is dropped there, so changing this id
// means changing those literals too.
constexpr char16_t kBid[] = u"PFX1231700000001 1";

// Each request carries the same backup id, server and password, so two requests differ only in
// files, index and node. The defaults, index 7 and NODE1, are what many expectations below spell
// out as literals.
BackupMessage backup(std::vector<ZOLT_FilePart> parts, int32_t idx = 7,
                     const std::u16string& node = u"NODE1") {
    BackupMessage m;
    m.setParts(std::move(parts));
    m.setDescription(kBid);
    m.setServer(u"SRV1");
    m.setNode(node);
    m.setPassword(kvztest::TempStore::kPassword16);
    m.setMgmtClass(u"DEFAULT");
    m.setIdx(idx);
    return m;
}

class Backup : public HandlerTest {};

TEST_F(Backup, ABackintSetHasOneDescriptionPerFile) {
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = backint("backup");
    ctrl.stat_info.blocksize = 65536;
    ctrl.stat_info.multiplexing = 2;
    ctrl.stat_info.compress = 1;
    const BackupMessage m =
        backup({filePart(u"/db/a", u"", 1000), filePart(u"/db/b", u"", 2000), filePart(u"/db/c", u"", 3000)});
    // The set is built by a direct call, so no request loop runs here and the peer only has to
    // read. The sizes 1000, 2000 and 3000 add up to 6000, which fits the low word and leaves the
    // high word 0.
    std::unique_ptr<ObjSetDescr> set(kvz::handlers::backintObjectSet(ctrl, m));
    ASSERT_EQ(set->numObjects(), 3);
    EXPECT_EQ(set->sumSize().hi, 0u);
    EXPECT_EQ(set->sumSize().lo, 6000u);
    EXPECT_EQ(set->mux_filename(), u"\\PFX1231700000001_7");
    EXPECT_EQ(set->index(), 7);
    const char16_t* names[] = {u"/db/a", u"/db/b", u"/db/c"};
    for (int32_t i = 0; i < 3; ++i) {
        // The test takes over each description and frees it at the end of its pass, so no entry
        // may be read again after the loop.
        std::unique_ptr<OKR_Object_Description> od(set->object(i));
        EXPECT_EQ(od->fileName(), names[i]);
        EXPECT_EQ(od->savename(), std::u16string(u"\\\\.\\") + names[i]);
        EXPECT_EQ(od->fileNum(), i);
        // Object numbers start at 1 while file numbers start at 0, so /db/a is file 0 and object
        // 1.
        EXPECT_EQ(od->objectNumber(), i + 1);
        EXPECT_EQ(od->parent(), set.get());
        EXPECT_EQ(od->operation_index(), 7);
        EXPECT_EQ(od->imuxIndex(), 7);
        EXPECT_EQ(od->blockSizeDisc(), 65536);
        EXPECT_EQ(od->blockSizeVorn(), 65536);
        EXPECT_EQ(od->numMultiplex(), 2);
        EXPECT_EQ(od->rlCompression(), 1);
        EXPECT_EQ(od->fl_size(), 1000 * (i + 1));
        EXPECT_EQ(od->version(), 31);
    }
    // The counter holds the next number to hand out: it stands at 4 once 1, 2 and 3 are taken.
    EXPECT_EQ(ctrl.dyn_info.objectCount, 4);
    // The descriptions are gone by now and only the array is left to free. The pointer is read
    // through the set, so this has to come before the set itself goes out of scope.
    delete[] set->objects();
}

// A retried set names its files again: they keep their numbers, a new file takes the next one.
TEST_F(Backup, ARetriedSetKeepsItsObjectNumbers) {
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = backint("backup");
    // Builds a set, notes its object numbers and frees everything again. Numbers that survive to
    // the next call must therefore come from the controller, not from an earlier set.
    auto numbers = [&](const BackupMessage& m) {
        std::unique_ptr<ObjSetDescr> set(kvz::handlers::backintObjectSet(ctrl, m));
        std::vector<int32_t> out;
        for (int32_t i = 0; i < set->numObjects(); ++i) {
            std::unique_ptr<OKR_Object_Description> od(set->object(i));
            out.push_back(od->objectNumber());
        }
        delete[] set->objects();
        return out;
    };
    const BackupMessage first = backup({filePart(u"/db/a", u"", 10), filePart(u"/db/b", u"", 20)});
    EXPECT_EQ(numbers(first), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(numbers(first), (std::vector<int32_t>{1, 2}));
    // /db/b keeps its 2 although it is now first in the request, and /db/c takes the free 3. Three
    // distinct names leave the counter at 4, however often they were sent.
    EXPECT_EQ(numbers(backup({filePart(u"/db/b", u"", 20), filePart(u"/db/c", u"", 30)})),
              (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(ctrl.dyn_info.objectCount, 4);
}

TEST_F(Backup, SizesAndNamesTable) {
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = backint("backup");
    // 5 * 1073741824 is 5368709120, that is 1 * 4294967296 + 1073741824, hence the halves 1 and
    // 1073741824. The fraction of 4096.7 is cut off, not rounded up. The index becomes the suffix
    // of the data object's name.
    const struct {
        double size;
        uint32_t hi, lo;
        int32_t idx;
        const char16_t* mux;
    } cases[] = {{5.0 * 1073741824, 1, 1073741824, 7, u"\\PFX1231700000001_7"},
                 {4096.7, 0, 4096, 12, u"\\PFX1231700000001_12"}};
    for (const auto& c : cases) {
        std::unique_ptr<ObjSetDescr> set(
            kvz::handlers::backintObjectSet(ctrl, backup({filePart(u"/f", u"", c.size)}, c.idx)));
        std::unique_ptr<OKR_Object_Description> od(set->object(0));
        EXPECT_EQ(od->estsize().hi, c.hi);
        EXPECT_EQ(od->estsize().lo, c.lo);
        EXPECT_EQ(static_cast<uint64_t>(od->fl_size()), (uint64_t{c.hi} << 32) | c.lo);
        EXPECT_EQ(set->sumSize().hi, c.hi);
        EXPECT_EQ(set->sumSize().lo, c.lo);
        EXPECT_EQ(set->mux_filename(), c.mux);
        delete[] set->objects();
    }
}

TEST_F(Backup, ABackintRequestListsItsFilesAndStartsTheFileSpacesOncePerServerAndNode) {
    useStore();
    // backup() sends one password for whichever node it names, so the second node is registered
    // with that same password.
    store_->add_node("NODE2", kvztest::TempStore::kPassword);
    const BackupMessage three =
        backup({filePart(u"/db/a", u"", 1000), filePart(u"/db/b", u"", 2000), filePart(u"/db/c", u"", 3000)});
    // Files per request are 3, 1 and 1. The second request changes only the index, the third
    // changes the node, so just the third can add another file-space entry.
    startPeer({Peer::send(three), Peer::send(backup({filePart(u"/db/d", u"", 1)}, 8)),
               Peer::send(backup({filePart(u"/db/e", u"", 1)}, 9, u"NODE2")), Peer::send(stop()),
               Peer::collect()});
    ZOLT_Control& ctrl = backint("backup");
    // This total is the "of 5" in the progress line checked at the end.
    ctrl.stat_info.filestodo = 5;
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(ctrl.file_list->size(), 5u);
    ASSERT_EQ(ctrl.fs_list->size(), 2u);
    EXPECT_EQ(ctrl.fs_list->front().node, u"NODE1");
    EXPECT_EQ(ctrl.fs_list->back().node, u"NODE2");
    // Ending the controller destroys its lists, so the checks on file_list and fs_list have to
    // stand before this call.
    finish();
    EXPECT_EQ(log_.count("ZUQ0027I"), 5u);
    const std::string first = log_.textOf("ZUQ0027I");
    EXPECT_NE(first.find("Object: 1 of 5 in process: /db/a Size: "), std::string::npos) << first;
    EXPECT_NE(first.find(", MGMNT-CLASS: DEFAULT, VRQ-Server: SRV1 .\n"), std::string::npos) << first;
}

TEST_F(Backup, LibraryRequestsGetTheirPositionsAndNoFiles) {
    useStore();
    startPeer(
        {Peer::send(backup({filePart(u"/db/a", u"", 1)}, 7)), Peer::send(backup({}, 12)), Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.type = 1;
    // Gives each object set three slots, which the loop over objects() below relies on.
    ctrl.stat_info.multiplexing = 3;
    // The results are positions in bkp_list, so 0 is the first request's place and 1 the second's.
    EXPECT_EQ(ctrl.recvBackupMessage(), 0);
    EXPECT_EQ(ctrl.recvBackupMessage(), 1);
    ASSERT_EQ(ctrl.bkp_list->size(), 2u);
    const ObjSetDescr& set = *(*ctrl.bkp_list)[1].set;
    // A library request without files still yields a set that counts one object, while its slots
    // stay null.
    EXPECT_EQ(set.numObjects(), 1);
    EXPECT_EQ(set.mux_filename(), u"\\PFX1231700000001_12");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.objects()[i], nullptr);
    EXPECT_TRUE(ctrl.file_list->empty());
    EXPECT_EQ(ctrl.fs_list->size(), 1u);
    finish();
    EXPECT_EQ(log_.count("ZUQ0027I"), 0u);
}

TEST_F(Backup, AServerNameThatCannotNameAFileIsRefused) {
    BackupMessage m = backup({filePart(u"/db/a", u"", 1)});
    m.setServer(u"../etc");
    startPeer({Peer::send(m), Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    // The refusal is a negative result, which cannot be mistaken for a position, and nothing is
    // left in bkp_list.
    EXPECT_EQ(ctrl.recvBackupMessage(), -1);
    EXPECT_TRUE(ctrl.bkp_list->empty());
    EXPECT_EQ(ctrl.geterror(), 2);
    const auto frames = finish();
    EXPECT_TRUE(framesOf(frames, Config_OK_Message::kType).empty());
    // The service gets an error message with empty text, and no Config_OK goes out.
    EXPECT_GE(errorTexts(frames).count(""), 1u);
}

}  // namespace
}  // namespace handlertest
