// The restore request after a real inquiry of the embedded storage server. The run has no
// session (maxSessions 0), so the completed set stays with the run's lists for the checks.
#include "tests/engine/handlers/handler-fixture.h"

namespace handlertest {
namespace {

RestoreMessage restore(std::vector<ZOLT_FilePart> parts, int32_t idx = 4,
                       const std::u16string& server = u"SRV1") {
    RestoreMessage m;
    m.setParts(std::move(parts));
    m.setServer(server);
    m.setNode(u"NODE1");
    m.setPassword(kvztest::TempStore::kPassword16);
    m.setIdx(idx);
    m.setSize(123.0);
    return m;
}

class Restore : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        useStore();
    }
    // A backint restore run: the inquiry of the files (by `prefix`), the restore, then Stop.
    ZOLT_Control& play(std::vector<ZOLT_FilePart> inquired, RestoreMessage request) {
        startPeer({Peer::send(inquire(std::move(inquired))), Peer::send(request), Peer::send(stop()),
                   Peer::collect()});
        ZOLT_Control& ctrl = backint("restore");
        ctrl.stat_info.maxSessions = 0;
        return ctrl;
    }
    // The set completed for a request whose description is `description`, else the stored set
    // of that description (a request reads a copy of the stored set, which stays as it was found).
    ObjSetDescr* setOf(const std::u16string& description) {
        for (const auto& set : ctrl_->request_sets)
            if (set->description() == description) return set.get();
        for (size_t i = 0; i < ctrl_->inquire_set_list->size(); ++i)
            if (ctrl_->inquire_set_list->at(i).description() == description)
                return &ctrl_->inquire_set_list->at(i);
        return nullptr;
    }
    std::vector<std::string> restoreErrors(const std::vector<kvztest::PeerFrame>& frames) {
        std::vector<std::string> out;
        for (const auto& f : framesOf(frames, Restore_Err_Message::kType)) {
            const auto m = kvztest::decodeFrame<Restore_Err_Message>(f);
            // The mark last: 1 is a file given up at once (its stored object is gone).
            out.push_back(std::to_string(m.getIdx()) + " " + kvz::narrow(m.getText1()) + " " +
                          kvz::narrow(m.getText2()) +
                          (m.getInt2() != 0 ? " #" + std::to_string(m.getInt2()) : ""));
        }
        return out;
    }
};

TEST_F(Restore, ANormalRestoreTakesTheGreatestVersionAndCompletesItsSet) {
    storeStub(u"/db/f1", u"PFX1231700000001 1", 10);
    storeStub(u"/db/f1", u"PFX1231700000002 2", 20, 0, 2, 1);
    storeMux(u"PFX1231700000001 1");
    storeMux(u"PFX1231700000002 2");
    ZOLT_Control& ctrl = play({filePart(u"/db/f1", u"PFX123")}, restore({filePart(u"/db/f1", u"PFX123")}));
    EXPECT_EQ(runLoop(ctrl), 0);
    ObjSetDescr* set = setOf(u"PFX1231700000002 2");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->numObjects(), 1);
    EXPECT_EQ(set->index(), 4);
    EXPECT_EQ(set->mux_filename(), u"\\PFX1231700000002_0");
    EXPECT_EQ(set->object(0)->description(), u"PFX1231700000002 2");
    EXPECT_EQ(set->object(0)->parent(), set);
    EXPECT_EQ(set->object(0)->operation_index(), 4);
    EXPECT_EQ(setOf(u"PFX1231700000001 1")->numObjects(), 0);
    // The first description decides the pipeline's settings.
    EXPECT_EQ(ctrl.stat_info.multiplexing, 2);
    EXPECT_EQ(ctrl.stat_info.compress, 1);
    EXPECT_EQ(ctrl.stat_info.bytestodo, 123.0);
    EXPECT_TRUE(restoreErrors(finish()).empty());
}

TEST_F(Restore, ARedoLogRestoreTakesTheVersionOfItsBackupId) {
    storeStub(u"/db/r1", u"PFX1231700000002 1.COPY 5");
    storeStub(u"/db/r1", u"PFX1231700000002 2.COPY 5");
    storeMux(u"PFX1231700000002 1.COPY 5");
    storeMux(u"PFX1231700000002 2.COPY 5");
    ZOLT_Control& ctrl =
        play({filePart(u"/db/r1", u"PFX123")}, restore({filePart(u"/db/r1", u"PFX1231700000002 1.COPY 5")}));
    EXPECT_EQ(runLoop(ctrl), 0);
    ObjSetDescr* set = setOf(u"PFX1231700000002 1.COPY 5");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->numObjects(), 1);
    EXPECT_EQ(set->object(0)->description(), u"PFX1231700000002 1.COPY 5");
    finish();
}

TEST_F(Restore, TwoFilesOfOneSetShareItInPartOrder) {
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeStub(u"/db/f2", u"PFX1231700000001 1");
    storeMux(u"PFX1231700000001 1");
    ZOLT_Control& ctrl = play({filePart(u"/db/f1", u"PFX123"), filePart(u"/db/f2", u"PFX123")},
                              restore({filePart(u"/db/f2", u"PFX123"), filePart(u"/db/f1", u"PFX123")}));
    EXPECT_EQ(runLoop(ctrl), 0);
    ObjSetDescr* set = setOf(u"PFX1231700000001 1");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->numObjects(), 2);
    EXPECT_EQ(set->object(0)->fileName(), u"/db/f2");
    EXPECT_EQ(set->object(1)->fileName(), u"/db/f1");
    EXPECT_EQ(set->object(0)->parent(), set);
    EXPECT_EQ(set->object(1)->parent(), set);
    EXPECT_EQ(set->object(1)->objectNumber(), set->object(0)->objectNumber() + 1);
    EXPECT_EQ(ctrl.file_list->size(), 2u);
    finish();
    EXPECT_EQ(log_.count("ZUQ0027I"), 2u);
}

TEST_F(Restore, BackupsOfOneSecondSharingADescriptionEachTakeTheirOwnSet) {
    // Jobs of three services started in one second: each backup stores its data object, then its
    // stub, under one name and description. A set stored after a stub is another backup's.
    const std::u16string description = u"PFX1231700000001 1";
    const std::u16string files[] = {u"/db/a", u"/db/b", u"/db/c"};
    for (const auto& file : files) {
        storeMux(description);
        storeStub(file, description);
    }
    std::vector<ZOLT_FilePart> inquired;
    for (const auto& file : files) inquired.push_back(filePart(file, u"PFX123"));
    // Requests for c, a and b: the order of the requests does not decide.
    startPeer({Peer::send(inquire(inquired)), Peer::send(restore({filePart(files[2], u"PFX123")}, 3)),
               Peer::send(restore({filePart(files[0], u"PFX123")}, 1)),
               Peer::send(restore({filePart(files[1], u"PFX123")}, 2)), Peer::send(stop()), Peer::collect()});
    ZOLT_Control& ctrl = backint("restore");
    ctrl.stat_info.maxSessions = 0;
    EXPECT_EQ(runLoop(ctrl), 0);
    ASSERT_EQ(ctrl.inquire_set_list->size(), 3u);
    uint64_t previousStub = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(kvz::narrow(files[k]));
        const OKR_Object_Description* od = nullptr;
        for (size_t i = 0; i < ctrl.inquire_list->size(); ++i)
            if (ctrl.inquire_list->at(i).fileName() == files[k]) od = &ctrl.inquire_list->at(i);
        ASSERT_NE(od, nullptr);
        ASSERT_NE(od->parent(), nullptr);
        const ObjSetDescr& set = *od->parent();
        EXPECT_EQ(set.index(), k + 1);
        ASSERT_EQ(set.numObjects(), 1);
        EXPECT_EQ(set.object(0), od);
        // The set stored just before the file's own stub.
        const uint64_t stub = ds64_value(od->object_id());
        EXPECT_LT(ds64_value(set.object_id()), stub);
        EXPECT_GT(ds64_value(set.object_id()), previousStub);
        previousStub = stub;
    }
    EXPECT_TRUE(restoreErrors(finish()).empty());
}

TEST_F(Restore, AFailedMatchSendsOneRestoreErrPerFileOfTheRequest) {
    const struct {
        const char* name;
        bool mux;                          // the data object is stored
        std::vector<ZOLT_FilePart> parts;  // of the restore request
        std::vector<std::string> errors;
        size_t missing;  // ZUQ5009E lines: the data object is not on the server
    } cases[] = {
        {"no set",
         false,
         {filePart(u"/db/f1", u"PFX123"), filePart(u"/db/f1", u"PFX123")},
         {"4 No Mux file found. /db/f1 #1", "4 No Mux file found. /db/f1 #1"},
         1},
        {"unmatched file",
         true,
         {filePart(u"/db/f1", u"PFX123"), filePart(u"/db/zz", u"PFX123")},
         {"4 No Mux file found. /db/f1", "4 No Mux file found. /db/zz"},
         0},
        {"no parts", true, {}, {"4 No Mux file found. "}, 0},
    };
    for (const auto& c : cases) {
        useStore();
        const size_t missingBefore = log_.count("ZUQ5009E");
        storeStub(u"/db/f1", u"PFX1231700000001 1");
        if (c.mux) storeMux(u"PFX1231700000001 1");
        ZOLT_Control& ctrl = play({filePart(u"/db/f1", u"PFX123")}, restore(c.parts));
        EXPECT_EQ(runLoop(ctrl), 0) << c.name;  // the request fails alone: the loop reads on to the Stop
        EXPECT_EQ(ctrl.geterror(), 2) << c.name;
        const auto frames = finish();
        // The service counts the first and passes over the others: none stays due.
        EXPECT_EQ(restoreErrors(frames), c.errors) << c.name;
        EXPECT_EQ(log_.count("ZUQ5009E") - missingBefore, c.missing) << c.name;
        EXPECT_EQ(log_.count("ZUQ2006E"), 0u) << c.name;
    }
}

// Stubs whose data object is gone (left by an older run, or written by another program): their
// request fails alone, each file given up at once (a lasting fault: no retry is asked for) and told
// once also when the request comes again, and the next request is restored.
TEST_F(Restore, AMissingDataObjectFailsItsRequestAloneAndIsToldOncePerFile) {
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeStub(u"/db/f2", u"PFX1231700000001 1");
    storeStub(u"/db/f3", u"PFX1231700000002 1");
    storeMux(u"PFX1231700000002 1");
    const std::vector<ZOLT_FilePart> lost = {filePart(u"/db/f1", u"PFX123"), filePart(u"/db/f2", u"PFX123")};
    startPeer({Peer::send(inquire({filePart(u"/db/f1", u"PFX123"), filePart(u"/db/f2", u"PFX123"),
                                   filePart(u"/db/f3", u"PFX123")})),
               Peer::send(restore(lost, 4)), Peer::send(restore(lost, 4)),
               Peer::send(restore({filePart(u"/db/f3", u"PFX123")}, 5)), Peer::send(stop()),
               Peer::collect()});
    ZOLT_Control& ctrl = backint("restore");
    ctrl.stat_info.maxSessions = 0;
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(ctrl.geterror(), 2);
    ObjSetDescr* set = setOf(u"PFX1231700000002 1");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->numObjects(), 1);
    EXPECT_EQ(restoreErrors(finish()),
              (std::vector<std::string>{"4 No Mux file found. /db/f1 #1", "4 No Mux file found. /db/f2 #1",
                                        "4 No Mux file found. /db/f1 #1", "4 No Mux file found. /db/f2 #1"}));
    EXPECT_EQ(log_.count("ZUQ5009E"), 2u);
    EXPECT_EQ(
        log_.count("ZUQ5009E: The data object \\PFX1231700000001_0 of backup PFX1231700000001 1 is not on "
                   "server SRV1: /db/f2 is not restored."),
        1u);
}

TEST_F(Restore, AnotherServersVersionIsNotRestored) {
    ZOLT_Control& ctrl = play({}, restore({filePart(u"/db/f3", u"PFX123")}));
    auto other = std::make_unique<OKR_Object_Description>(
        dsStruct64_t{0, 1}, u"DEFAULT", u"\\\\.\\/db/f3", u"/db/f3", u"PFX1231700000009 9",
        dsStruct64_t{0, 1}, OKR_Object_Description::RestoreOrder{});
    ctrl.inquire_list->insert(std::move(other), u"SRV2");
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(restoreErrors(finish()), std::vector<std::string>{"4 No Mux file found. /db/f3"});
}

TEST_F(Restore, NotFoundFilesAreReportedUnlessInquired) {
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeMux(u"PFX1231700000001 1");
    ZOLT_Control& ctrl = play({filePart(u"/db/f1", u"PFX123")}, restore({filePart(u"/db/f1", u"PFX123")}));
    for (const char16_t* name : {u"/db/x1", u"/db/f1", u"/db/f1", u"/db/x2"})
        ctrl.notfound_list->insert(std::make_unique<FileElement>(name, u"PFX123"));
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_TRUE(ctrl.notfound_list->empty());
    finish();
    std::vector<std::string> reported;
    for (const auto& line : log_.lines())
        if (line.number == 196) reported.push_back(line.text);
    EXPECT_EQ(reported, (std::vector<std::string>{"/db/x1", "/db/x2"}));
}

}  // namespace
}  // namespace handlertest
