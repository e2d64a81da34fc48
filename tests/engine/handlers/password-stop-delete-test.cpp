// The password, stop and delete requests against the embedded storage server.
#include "engine/handlers/delete-message-handler.h"
#include "tests/engine/handlers/handler-fixture.h"

namespace handlertest {
namespace {

// The callback table holds plain function pointers with no room for a context, so a test hands its
// password to givePassword through this static. It outlives a test, so set it before the loop
// runs.
std::u16string& hostPassword() {
    static std::u16string p;
    return p;
}
void givePassword(std::u16string* out) {
    *out = hostPassword();
}
// Text output falls back to entry 0, so the output entry leads.
const ZOLT_HostCallback kPasswordHost[] = {{3, reinterpret_cast<void (*)()>(&recordHostLine)},
                                           {6, reinterpret_cast<void (*)()>(&givePassword)},
                                           {0, nullptr}};
// No entry 6 here, so a password request finds no host function to ask. The {0, nullptr} entry
// ends the table.
const ZOLT_HostCallback kNoPasswordHost[] = {{3, reinterpret_cast<void (*)()>(&recordHostLine)},
                                             {0, nullptr}};

// The request names only server and node. The password itself has to come from the host callback.
PasswordMessage passwordRequest() {
    PasswordMessage m;
    m.setServer(u"SRV1");
    m.setNode(u"NODE1");
    return m;
}

// Serves both kinds of delete: with parts, the tests pass 0 as highest and the parts name the
// backups; without parts, the prefix and the highest version select them.
DeleteMessage deleteRequest(int32_t highest, std::vector<ZOLT_FilePart> parts = {}) {
    DeleteMessage m;
    m.setParts(std::move(parts));
    m.setVersion(highest);
    m.setBackupIdPrefix(u"PFX123");
    m.setServer(u"SRV1");
    m.setNode(u"NODE1");
    m.setPassword(kvztest::TempStore::kPassword16);
    return m;
}

// Fixture for scripted runs. Checks on ctrl_ belong between play() and finish(), because finish()
// ends the controller; frames, log lines and the store listing are read after it.
class Requests : public HandlerTest {
  protected:
    // Appends the Stop that lets the loop end and the collect step that gathers the replies, so
    // callers pass only the requests under test. The callbacks are set after the controller exists
    // and before the loop can ask for them.
    std::optional<int> play(const char* function, std::vector<Peer::Step> requests,
                            const ZOLT_HostCallback* host = nullptr) {
        requests.push_back(Peer::send(stop()));
        requests.push_back(Peer::collect());
        startPeer(std::move(requests));
        ZOLT_Control& ctrl = backint(function);
        if (host) ctrl.setCallbacks(host);
        return runLoop(ctrl);
    }
    std::string objects() { return store_->listing("list-objects"); }
};

// Only the right password gives Password_OK and leaves the flag at 0. A wrong one and a missing
// callback both give Password_Err and flag 2, while the loop itself still returns 0.
TEST_F(Requests, APasswordIsProvedBySigningOn) {
    useStore();
    const struct {
        const char* name;
        const ZOLT_HostCallback* host;
        std::u16string password;
        bool ok;
    } cases[] = {{"right", kPasswordHost, kvztest::TempStore::kPassword16, true},
                 {"wrong", kPasswordHost, u"not-it", false},
                 {"no callback", kNoPasswordHost, u"", false}};
    for (const auto& c : cases) {
        hostPassword() = c.password;
        EXPECT_EQ(play("password", {Peer::send(passwordRequest())}, c.host), 0) << c.name;
        EXPECT_EQ(ctrl_->geterror(), c.ok ? 0 : 2) << c.name;
        const auto frames = finish();
        if (c.ok) {
            ASSERT_EQ(framesOf(frames, Password_OK_Message::kType).size(), 1u) << c.name;
            const auto m =
                kvztest::decodeFrame<Password_OK_Message>(framesOf(frames, Password_OK_Message::kType)[0]);
            EXPECT_EQ(m.getPassword(), c.password);
            EXPECT_EQ(m.getServer(), u"SRV1");
        } else {
            ASSERT_EQ(framesOf(frames, Password_Err_Message::kType).size(), 1u) << c.name;
            const auto m =
                kvztest::decodeFrame<Password_Err_Message>(framesOf(frames, Password_Err_Message::kType)[0]);
            EXPECT_EQ(m.getInt1(), 0);
            EXPECT_NE(m.getInt2(), 0) << c.name;
            // The bitwise OR is 0 only if all three numbers are 0.
            EXPECT_EQ(m.getInt3() | m.getInt4() | m.getInt5(), 0);
            EXPECT_FALSE(m.getText().empty());
        }
    }
}

// The names go in as c, a, b and must come out as a, b, c, one line numbered 196 for each. The
// script is written out instead of using play(), since the list must be filled before the loop and
// the Stop carries the value 3.
TEST_F(Requests, StopReportsARestoresNotFoundFilesInOrder) {
    startPeer({Peer::send(stop(3)), Peer::collect()});
    ZOLT_Control& ctrl = backint("restore");
    for (const char16_t* name : {u"/db/c", u"/db/a", u"/db/b"})
        ctrl.notfound_list->insert(std::make_unique<FileElement>(name, std::u16string(u"P") + name));
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(ctrl.stop_value, 3);
    EXPECT_TRUE(ctrl.notfound_list->empty());
    finish();
    std::vector<std::string> reported;
    for (const auto& line : log_.lines())
        if (line.number == 196) reported.push_back(line.text);
    EXPECT_EQ(reported, (std::vector<std::string>{"/db/a", "/db/b", "/db/c"}));  // the list's order
}

// The cases sit on the limits: report 11 prints and 10 does not, even with 101 samples. The tip
// needs more than 100 samples and no full count in slot 4, so 100 samples give none, 101 give one,
// and 101 with a count of 4 give none.
TEST_F(Requests, StopPrintsTheQueueStatisticsOnlyWithSamples) {
    const struct {
        int32_t samples;
        int32_t report;
        int32_t storageFull;
        size_t lines;  // ZUQ2910X and ZUQ2911X
        size_t tip;
    } cases[] = {
        {0, 11, 0, 0, 0}, {100, 11, 0, 2, 0}, {101, 11, 0, 2, 1}, {101, 11, 4, 2, 0}, {101, 10, 0, 0, 0}};
    for (const auto& c : cases) {
        startPeer({Peer::send(stop()), Peer::collect()});
        ZOLT_Control& ctrl = backint("backup");
        ctrl.stat_info.report = c.report;
        ctrl.dyn_info.samples = c.samples;
        for (size_t i = 0; i < 6; ++i) {
            // The byte and piece fields are sums over the samples, so they grow with c.samples and
            // the printed averages stay the same. For i = 1 and 100 samples the sum is 200000,
            // printed as 2000.00. The full counts are printed as they are, without dividing.
            ctrl.dyn_info.queueBytes[i] = 1000.0 * c.samples * static_cast<double>(i + 1);
            ctrl.dyn_info.queueCount[i] = 0.5 * c.samples;
            ctrl.dyn_info.queueFull[i] = static_cast<int32_t>(i);
        }
        // Must follow the loop above, which has just put 4 into this slot. It is the count shown
        // on the VRQTask line.
        ctrl.dyn_info.queueFull[4] = c.storageFull;
        EXPECT_EQ(runLoop(ctrl), 0);
        finish();
        size_t lines = 0, tip = 0;
        std::string text;
        for (const auto& line : log_.lines()) {
            if (line.number == 197 || line.number == 198) {
                ++lines;
                text += line.text;
            }
            // The comparison adds 1 for a tip line and 0 for others.
            tip += line.number == 199;
        }
        EXPECT_EQ(lines, c.lines) << c.samples << " " << c.report;
        EXPECT_EQ(tip, c.tip) << c.samples << " " << c.storageFull;
        if (c.lines) {
            EXPECT_EQ(text,
                      "Average coverage of Message Queues:\n"
                      "\t  FileTask\t1000.00  [bytes], 0.50  [pcs], 0 [full]\n"
                      "\t  Compressor\t2000.00  [bytes], 0.50  [pcs], 1 [full]\n"
                      "\t  MuxIn \t3000.00  [bytes], 0.50  [pcs], 2 [full]\n"
                      "\t  MuxOut\t4000.00  [bytes], 0.50  [pcs], 3 [full]\n"
                      "\t  VRQTask\t5000.00  [bytes], 0.50  [pcs], " +
                          std::to_string(c.storageFull) +
                          " [full]\n"
                          "\t  CtrlTask\t6000.00  [bytes], 0.50  [pcs], 5 [full]\n");
        }
        // Without this the next case would also count the lines of this one.
        log_.clear();
    }
}

TEST_F(Requests, AVersionDeleteTakesNumbersFromOneToTheHighest) {
    const struct {
        const char16_t* description;
        bool deleted;
    } cases[] = {{u"PFX1231700000001 1", true},        {u"PFX1231700000002 2", true},
                 {u"PFX1231700000003 3", true},        {u"PFX1231700000004 4", false},
                 {u"PFX1231700000005", false},         {u"PFX1231700000006 x", false},
                 {u"PFX1231700000007 1.COPY 2", true}, {u"PFX1231700000008 1.COPY 9", false}};
    // Checks the rule on its own first, so a failure here is told apart from one in the server run
    // below.
    for (const auto& c : cases) EXPECT_EQ(kvz::handlers::versionToDelete(c.description, 3), c.deleted);

    useStore();
    // Every case has its own backup id, so no description is part of another and the text search
    // in the listing below cannot match the wrong case.
    for (const auto& c : cases) {
        storeStub(u"/db/f1", c.description);
        storeMux(c.description);
    }
    EXPECT_EQ(play("backup", {Peer::send(deleteRequest(3))}), 0);
    EXPECT_TRUE(ctrl_->inquire_list->empty());
    EXPECT_TRUE(ctrl_->inquire_set_list->empty());
    const auto frames = finish();
    ASSERT_EQ(framesOf(frames, Delete_OK_Message::kType).size(), 1u);
    EXPECT_EQ(kvztest::decodeFrame<Delete_OK_Message>(framesOf(frames, Delete_OK_Message::kType)[0]).getIdx(),
              0);
    // Stub and data object carry the same description, so a deleted case is missing from the
    // listing only when both are gone.
    const std::string listing = objects();
    for (const auto& c : cases)
        EXPECT_EQ(listing.find(kvz::narrow(c.description)) == std::string::npos, c.deleted)
            << kvz::narrow(c.description) << "\n"
            << listing;
    EXPECT_EQ(log_.count("ZUQ2009I"), 1u);
}

// The parts name the backup id without the version that follows it in the stored description. Two
// parts of one backup still get a single Delete_OK, and the data object must go along with both
// stubs.
TEST_F(Requests, ADeleteRunEmptiesTheStore) {
    useStore();
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeStub(u"/db/f2", u"PFX1231700000001 1");
    storeMux(u"PFX1231700000001 1");
    EXPECT_EQ(play("delete", {Peer::send(deleteRequest(0, {filePart(u"/db/f1", u"PFX1231700000001"),
                                                           filePart(u"/db/f2", u"PFX1231700000001")}))}),
              0);
    EXPECT_EQ(ctrl_->geterror(), 0);
    const auto frames = finish();
    EXPECT_EQ(framesOf(frames, Delete_OK_Message::kType).size(), 1u);
    EXPECT_EQ(objects().find("PFX1231700000001"), std::string::npos) << objects();
    EXPECT_EQ(log_.count("ZUQ2009I"), 0u);
}

// A backup id that holds nothing has its own line and makes the run end with a warning; the
// other ids of the request are still deleted.
TEST_F(Requests, ADeleteOfAnIdThatHoldsNothingSaysSoAndWarns) {
    useStore();
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeMux(u"PFX1231700000001 1");
    EXPECT_EQ(play("delete", {Peer::send(deleteRequest(0, {filePart(u"", u"PFX1231700000009"),
                                                           filePart(u"", u"PFX1231700000001")}))}),
              0);
    EXPECT_EQ(ctrl_->geterror(), 1);
    const auto frames = finish();
    EXPECT_EQ(framesOf(frames, Delete_OK_Message::kType).size(), 1u);
    // The first count checks the full text for the id with nothing stored; the second shows that
    // the id which was deleted got no such line.
    EXPECT_EQ(log_.count("ZUQ5011W: Backup PFX1231700000009 holds nothing to delete on server SRV1."), 1u);
    EXPECT_EQ(log_.count("ZUQ5011W"), 1u);
    EXPECT_EQ(objects().find("PFX1231700000001"), std::string::npos) << objects();
}

// Delete_OK is sent for a refused request too, so the reply does not show success. The flag of 2
// does, and the stored backup must still be listed.
TEST_F(Requests, ARefusedDeleteRequestFailsTheRunAndDeletesNothing) {
    useStore();
    storeStub(u"/db/f1", u"PFX1231700000001 1");
    storeMux(u"PFX1231700000001 1");
    EXPECT_EQ(play("delete", {Peer::send(deleteRequest(0, {filePart(u"", u"")}))}), 0);
    EXPECT_EQ(ctrl_->geterror(), 2);
    const auto frames = finish();
    EXPECT_EQ(framesOf(frames, Delete_OK_Message::kType).size(), 1u);
    EXPECT_EQ(log_.count("ZUQ2003I"), 0u);
    EXPECT_NE(objects().find("PFX1231700000001"), std::string::npos) << objects();
}

// The script is written out because the leftover entry must be inserted after the controller is
// made and before the loop starts.
TEST_F(Requests, AFailedDeleteQueryDeletesNothingAndStillConfirms) {
    useStore();
    startPeer({Peer::send(deleteRequest(3)), Peer::send(stop()), Peer::collect()});
    ZOLT_Control& ctrl = backint("backup");
    // What an earlier request left: the failing query must not let it be deleted.
    ctrl.inquire_list->insert(
        std::make_unique<OKR_Object_Description>(dsStruct64_t{0, 1}, u"DEFAULT", u"\\\\.\\/db/f1", u"/db/f1",
                                                 u"PFX1231700000001 1", dsStruct64_t{0, 1},
                                                 OKR_Object_Description::RestoreOrder{}),
        u"SRV1");
    unsetenv("VLQI_CONFIG");  // the query cannot sign on
    EXPECT_EQ(runLoop(ctrl), 0);
    // The leftover entry matches the request in server, prefix and version (1 lies within 1 to 3),
    // so it would qualify for deletion if the failed query left it in the list.
    EXPECT_TRUE(ctrl.inquire_list->empty());
    EXPECT_EQ(ctrl.geterror(), 2);
    const auto frames = finish();
    EXPECT_EQ(framesOf(frames, Delete_OK_Message::kType).size(), 1u);
    EXPECT_EQ(log_.count("ZUQ2003I"), 0u);
    EXPECT_EQ(log_.count("ZUQ5001E"), 1u);
}

}  // namespace
}  // namespace handlertest
