// The inquire request against the embedded storage server.
#include "tests/engine/handlers/handler-fixture.h"

namespace handlertest {
namespace {

// All three ids start with PFX123, so that prefix finds every one of them, while their first 16
// characters differ. Two carry a COPY suffix and the middle one does not, which is what decides
// the outcome in prefix mode.
constexpr char16_t kCopy2[] = u"PFX1231700000003 1.COPY 7";  // greatest first
constexpr char16_t kPlain[] = u"PFX1231700000002 6";
constexpr char16_t kCopy1[] = u"PFX1231700000001 2.COPY 5";

// Every test gets a storage server of its own, filled before the run starts. The controller
// outlives play(), so its lists can be examined until finish() destroys it.
class Inquire : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        useStore();
    }
    // A backint run of the function word: the requests, Stop, the loop's result.
    std::optional<int> play(const char* function, std::vector<InquireMessage> requests) {
        // The requests are sent one after another without waiting for answers, and Stop ends the
        // loop after the last of them.
        std::vector<Peer::Step> steps;
        for (auto& r : requests) steps.push_back(Peer::send(r));
        steps.push_back(Peer::send(stop()));
        steps.push_back(Peer::collect());
        startPeer(std::move(steps));
        return runLoop(backint(function));
    }
};

TEST_F(Inquire, PrefixModeReportsTheLatestVersionAndEveryCopy) {
    // Of these, the first is reported as the latest version and the third as a copy, although it
    // is the oldest. The middle one is neither latest nor a copy and is left out.
    storeStub(u"/db/f1", kCopy2);
    storeStub(u"/db/f1", kPlain);
    storeStub(u"/db/f1", kCopy1);
    EXPECT_EQ(play("restore", {inquire({filePart(u"/db/f1", u"PFX123")})}), 0);
    EXPECT_EQ(ctrl_->geterror(), 0);
    EXPECT_TRUE(ctrl_->file_list->empty());
    EXPECT_TRUE(notFound().empty());
    const auto frames = finish();
    EXPECT_EQ(inquired(frames), (std::vector<std::string>{"/db/f1 PFX1231700000003 1.COPY 7",
                                                          "/db/f1 PFX1231700000001 2.COPY 5"}));
    // All reports and the closing Inquire_OK are one uninterrupted run of frames.
    EXPECT_EQ(replyTypes(frames), (std::vector<int32_t>{229, 229, 213}));
    const auto ok = kvztest::decodeFrame<Inquire_OK_Message>(framesOf(frames, 213)[0]);
    // The index of the request, -1 from inquire(), comes back in the confirmation.
    EXPECT_EQ(ok.getIdx(), -1);
    const auto first = kvztest::decodeFrame<InquiredMessage>(framesOf(frames, 229)[0]);
    EXPECT_EQ(first.getServer(), u"SRV1");
    // 5 is the default size storeStub() writes into the object info, so the size reported is the
    // one read back from storage.
    EXPECT_EQ(first.getSize(), 5.0);
}

TEST_F(Inquire, LongModeReportsEveryVersionOfEachFile) {
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeStub(u"/db/f1", u"PFX1231700000001 2.COPY 3");
    storeStub(u"/db/f2", u"PFX1231700000001 1");
    // The id given here is the full 16 characters instead of the short PFX123, and this selects
    // every version. For /db/f1 the greater id, "2.COPY 3", comes before "1", and the files keep
    // the order of the request.
    EXPECT_EQ(
        play("restore",
             {inquire({filePart(u"/db/f1", u"PFX1231700000001"), filePart(u"/db/f2", u"PFX1231700000001")})}),
        0);
    const auto frames = finish();
    EXPECT_EQ(inquired(frames),
              (std::vector<std::string>{"/db/f1 PFX1231700000001 2.COPY 3", "/db/f1 PFX1231700000001 1",
                                        "/db/f2 PFX1231700000001 1"}));
    // One confirmation closes the whole request, not one per file.
    EXPECT_EQ(framesOf(frames, 213).size(), 1u);
}

TEST_F(Inquire, FilesWithoutAVersionAreRecordedOncePerNameAndPrefix) {
    storeStub(u"/db/f1", kPlain);
    // /db/x1 is asked for twice with the same prefix and recorded once. /db/f1 has a version and
    // so does not appear in the list.
    EXPECT_EQ(play("restore", {inquire({filePart(u"/db/f1", u"PFX123"), filePart(u"/db/x1", u"PFX123"),
                                        filePart(u"/db/x2", u"PFX123"), filePart(u"/db/x1", u"PFX123")})}),
              0);
    // Files sharing a prefix each get their own entry.
    EXPECT_EQ(notFound(), (std::vector<std::string>{"/db/x1 PFX123", "/db/x2 PFX123"}));
    EXPECT_EQ(inquired(finish()).size(), 1u);
}

TEST_F(Inquire, V2RestoreRecordsNothingAsNotFound) {
    env_.set("V2RESTORE", "");
    // The same kind of request as in the test before, where /db/x1 was recorded; with V2RESTORE
    // set the list stays empty.
    EXPECT_EQ(play("restore", {inquire({filePart(u"/db/x1", u"PFX123")})}), 0);
    EXPECT_TRUE(notFound().empty());
    finish();
}

TEST_F(Inquire, OnlyTheRequestsServersVersionsAreReported) {
    storeStub(u"/db/f1", kPlain);
    // play() cannot be used here, because the foreign version has to enter the list after the
    // controller exists and before its loop runs.
    startPeer({Peer::send(inquire({filePart(u"/db/f1", u"PFX123")})), Peer::send(stop()), Peer::collect()});
    ZOLT_Control& ctrl = backint("restore");
    // A version an earlier inquiry found on another server.
    ObjInfo info;
    // Same file, matching prefix and a greater id than the stored one. If the server were ignored,
    // this entry would be reported as the latest version.
    auto other = std::make_unique<OKR_Object_Description>(
        dsStruct64_t{0, 1}, u"DEFAULT", u"\\\\.\\/db/f1", u"/db/f1", u"PFX1231700000009 9",
        dsStruct64_t{0, 1}, OKR_Object_Description::RestoreOrder{});
    // The list takes over the description; `other` is empty afterwards.
    ctrl.inquire_list->insert(std::move(other), u"SRV2");
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(inquired(finish()), (std::vector<std::string>{"/db/f1 PFX1231700000002 6"}));
}

// A query session that cannot open costs the entries it did not answer, each its own line (the
// run fails), never the request: the inquiry is confirmed with nothing reported.
TEST_F(Inquire, AQuerySessionThatCannotOpenCostsItsEntriesNotTheRequest) {
    for (const char* function : {"inquire", "restore"}) {
        EXPECT_EQ(play(function, {inquire({filePart(u"/db/f1", u"PFX123")}, u"bad/server")}), 0) << function;
        // The loop's result and the error code are separate: the run ends with 0 while the code
        // tells of the failure.
        EXPECT_EQ(ctrl_->geterror(), 2);
        const auto frames = finish();
        EXPECT_EQ(framesOf(frames, Inquire_OK_Message::kType).size(), 1u) << function;
        EXPECT_TRUE(framesOf(frames, InquiredMessage::kType).empty()) << function;
        EXPECT_EQ(errorTexts(frames).count("*** ERROR in queryVlq() ***"), 0u) << function;
    }
}

TEST_F(Inquire, AnInquireRunConfirmsAndKeepsTheStubs) {
    storeStub(u"/db/f1", kPlain);
    EXPECT_EQ(play("inquire", {inquire({filePart(u"/db/f1", u"PFX123")})}), 0);
    // The version found stays in inquire_list, but unlike in a restore run no report of it is
    // sent, only the confirmation.
    EXPECT_EQ(ctrl_->inquire_list->size(), 1u);
    EXPECT_EQ(replyTypes(finish()), std::vector<int32_t>{Inquire_OK_Message::kType});
}

TEST_F(Inquire, ARestoreInquiryWithoutPartsSendsOnlyInquireOk) {
    // An empty list of files is no error: the inquiry is confirmed all the same, so the service is
    // not left waiting.
    EXPECT_EQ(play("restore", {inquire({})}), 0);
    EXPECT_EQ(replyTypes(finish()), std::vector<int32_t>{Inquire_OK_Message::kType});
}

}  // namespace
}  // namespace handlertest
