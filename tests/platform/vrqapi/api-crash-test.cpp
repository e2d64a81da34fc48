// Atomicity against lost processes and injected faults, and several
// processes on one store.  Faults are injected into child processes (the
// rules are read once per process).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::StoreFixture;

std::vector<std::string> childArgs(const StoreFixture& fx, std::vector<std::string> rest) {
    std::vector<std::string> a = {vrqtest::childProgram(), fx.optFile, StoreFixture::kServer,
                                  StoreFixture::kNode, fx.passwordFile};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// After the next open of the store: no object of the child, no stray file.
void expectNothingLeft(const StoreFixture& fx) {
    uint32_t h = fx.signOn();  // opening the store cleans up after dead sessions
    int16_t rc = 0;
    EXPECT_TRUE(vrqtest::queryArchive(h, "CHILDFS", "*", "*", nullptr, &rc).empty());
    EXPECT_EQ(rc, VLQ_RC_ABORT_NO_MATCH);
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/data").empty());
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/tmp").empty());
    vlqTerminate(h);
}

// After the next open: no object of the child, and `files` data files (of others) only.
void expectNothingLeftBut(const StoreFixture& fx, size_t files) {
    uint32_t h = fx.signOn();
    int16_t rc = 0;
    EXPECT_TRUE(vrqtest::queryArchive(h, "CHILDFS", "*", "*", nullptr, &rc).empty());
    EXPECT_EQ(vrqtest::filesBelow(fx.storeDir + "/data").size(), files);
    EXPECT_TRUE(vrqtest::filesBelow(fx.storeDir + "/tmp").empty());
    vlqTerminate(h);
}

std::string expectedChildData() {
    std::string s(200000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

TEST(Crash, KilledInTheMiddleOfATransactionLeavesNothing) {
    StoreFixture fx;
    vrqtest::Child child(childArgs(fx, {"hold", "3"}));
    ASSERT_EQ(child.readLine(), "READY");
    EXPECT_FALSE(vrqtest::filesBelow(fx.storeDir + "/tmp").empty());  // its staged data
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    expectNothingLeft(fx);
}

TEST(Crash, KilledAfterDataFilesMovedBeforeCatalogCommit) {
    StoreFixture fx;
    auto r = vrqtest::run(childArgs(fx, {"commit", "3"}), {}, {"VRQ_FAULTS=vlqEndTxn:1:kill:at=files"});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out;
    EXPECT_FALSE(vrqtest::filesBelow(fx.storeDir + "/data").empty());  // moved, not committed
    expectNothingLeft(fx);
}

TEST(Crash, ACommitAfterALostOneTakesItsIdsAndTheRestAreRemoved) {
    StoreFixture fx;
    // Signed on before the crash: no recovery runs for this session.
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "OTHERFS"), 0);
    auto r = vrqtest::run(childArgs(fx, {"commit", "3"}), {}, {"VRQ_FAULTS=vlqEndTxn:1:kill:at=files"});
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.out;
    ASSERT_EQ(vrqtest::filesBelow(fx.storeDir + "/data").size(), 3u);
    // This commit takes the first id the lost one had used, and moves its own file over that one.
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, vrqtest::objName("OTHERFS", "", "/mine"), "d", "my data"), 0);
    uint16_t reason = 0;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    vlqTerminate(h);
    expectNothingLeftBut(fx, 1);
    h = fx.signOn();
    auto mine = vrqtest::queryArchive(h, "OTHERFS", "", "/mine", nullptr);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(vrqtest::readArchive(h, mine[0].id, 4096), "my data");
    vlqTerminate(h);
}

TEST(Crash, KilledAtTheThirdSend) {
    StoreFixture fx;
    auto r = vrqtest::run(childArgs(fx, {"commit", "3"}), {}, {"VRQ_FAULTS=vlqSendData:3:kill"});
    EXPECT_EQ(r.status, 128 + SIGKILL);
    expectNothingLeft(fx);
}

TEST(Faults, RefusalsAndFailedCommitsAreAllOrNothing) {
    struct Case {
        const char* name;
        const char* rules;
        const char* output;
    };
    const Case cases[] = {
        {"157 on the third send", "vlqSendData:3:157", "SEND 157\nEND 2302 157\n"},
        {"every send refused", "vlqSendData:*:157", "SEND 157\nEND 2302 157\n"},
        {"commit refused with a reason", "vlqEndTxn:1:2302:reason=2901", "END 2302 2901\n"},
        {"store error at the end of an object", "vlqEndSendObj:2:2900", "SEND 2900\nEND 2302 2041\n"},
    };
    for (const auto& c : cases) {
        StoreFixture fx;
        auto r = vrqtest::run(childArgs(fx, {"commit", "3"}), {}, {std::string("VRQ_FAULTS=") + c.rules});
        EXPECT_EQ(r.out, c.output) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        expectNothingLeft(fx);
    }
}

// A commit that fails, whatever the injected code, ends its transaction as a server's does: the
// session begins the next one, whose commit stores its own object and none of the failed one's.
TEST(Faults, AFailedCommitEndsItsTransaction) {
    for (const char* rules : {"vlqEndTxn:1:2900", "vlqEndTxn:1:2302:reason=2901", "vlqEndTxn:1:-50"}) {
        SCOPED_TRACE(rules);
        StoreFixture fx;
        auto r = vrqtest::run(childArgs(fx, {"again", "2"}), {}, {std::string("VRQ_FAULTS=") + rules});
        const std::string first = std::string(rules).find("reason=") != std::string::npos
                                      ? "END 2302 2901\n"
                                      : "END " + std::string(rules).substr(12) + " 0\n";
        EXPECT_EQ(r.out, first + "BEGIN 0\nEND 0 0\n");
        EXPECT_EQ(r.status, 0);
        uint32_t h = fx.signOn();
        int16_t rc = 0;
        EXPECT_EQ(vrqtest::queryArchive(h, "CHILDFS", "*", "*", nullptr, &rc).size(), 1u);
        vlqTerminate(h);
    }
}

TEST(Faults, AWriteFailureOfTheStoreRefusesTheTransaction) {
    StoreFixture fx;
    auto r = vrqtest::run(childArgs(fx, {"commit", "2"}), {}, {"CHILD_FILE_LIMIT=150000"});
    EXPECT_EQ(r.out, "SEND 157\nEND 2302 2900\n");
    EXPECT_EQ(r.status, 1);
    expectNothingLeft(fx);
}

TEST(Faults, PartialAcceptsAreResentAndStoredWhole) {
    StoreFixture fx;
    auto r = vrqtest::run(childArgs(fx, {"commit", "2"}), {},
                          {"VRQ_FAULTS=vlqSendData:1:0:accept=100;vlqSendData:4-5:0:accept=1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "END 0 0\n");
    uint32_t h = fx.signOn();
    auto found = vrqtest::queryArchive(h, "CHILDFS", "", "/held/*", nullptr);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& f : found)
        EXPECT_TRUE(vrqtest::readArchive(h, f.id, 65536) == expectedChildData()) << f.ll;
    vlqTerminate(h);
}

TEST(Faults, InjectedSignOnCodes) {
    StoreFixture fx;
    auto r = vrqtest::run(childArgs(fx, {"commit", "1"}), {}, {"VRQ_FAULTS=vlqInit:1:-50"});
    EXPECT_EQ(r.out, "INIT -50\n");
    r = vrqtest::run(childArgs(fx, {"commit", "1"}), {}, {"VRQ_FAULTS=vlqInit:2:610"});  // only the 2nd call
    EXPECT_EQ(r.out, "END 0 0\n");
}

TEST(Concurrency, TwoProcessesWriteAndQueryOneStore) {
    StoreFixture fx;
    constexpr int kEach = 15;
    vrqtest::Child a(childArgs(fx, {"write", std::to_string(kEach), "a"}));
    vrqtest::Child b(childArgs(fx, {"write", std::to_string(kEach), "b"}));
    // Meanwhile this process queries too; what it sees only grows.
    uint32_t h = fx.signOn();
    size_t last = 0;
    for (int i = 0; i < 20; ++i) {
        size_t now = vrqtest::queryArchive(h, "CHILDFS", "", "*", nullptr).size();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(a.readLine(), "DONE 15");
    EXPECT_EQ(b.readLine(), "DONE 15");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(vrqtest::queryArchive(h, "CHILDFS", "", "/a/*", nullptr).size(), size_t(kEach));
    EXPECT_EQ(vrqtest::queryArchive(h, "CHILDFS", "", "/b/*", nullptr).size(), size_t(kEach));
    vlqTerminate(h);
}

}  // namespace
