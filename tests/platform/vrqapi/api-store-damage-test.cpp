// A damaged store: each kind of damage gives its code and a text that names
// the cause, and no transaction that stored nothing answers 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/vrqapi/vrqapi.h"
#include "sized-mount.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::objName;
using vrqtest::StoreFixture;

std::string rcMsg(uint32_t h, int16_t rc) {
    char buf[VLQ_MAX_RCMSG_LENGTH + 1];
    vlqRCMsg(h, rc, buf);
    return buf;
}

// What one attempt to store an object answered: the sign-on's code, else the
// send's and the end's, and the texts of the failures.
struct Outcome {
    int16_t init = 0, send = 0, end = 0;
    uint16_t reason = 0;
    std::string text;        // of the sign-on's or the end's failure
    std::string reasonText;  // of the reason, asked with the session
    bool stored = false;     // the object is found and reads back
};

// Signs on through the option file and stores one object; with `damage`, a
// first object is stored (the session then has its staging directory) and the
// store is damaged before the second.
Outcome storeOne(const std::string& optFile, const std::function<void()>& damage = {}) {
    Outcome o;
    vlqApiVersion v{4, 2, 1};
    uint32_t h = 0;
    o.init = vlqInit(&h, &v, "NODE1", nullptr, "secret-1", "TEST", optFile.c_str(), "-se=SRV1");
    if (o.init != 0) {
        o.text = rcMsg(0, o.init);
        return o;
    }
    uint16_t reason = 0;
    if (damage) {
        EXPECT_EQ(vlqBeginTxn(h), 0);
        EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "/first"), "damage", "first"), 0);
        EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
        damage();
    }
    EXPECT_EQ(vlqBeginTxn(h), 0);
    o.send = vrqtest::sendArchive(h, objName("fs", "", "/one"), "damage", "some bytes");
    o.end = vlqEndTxn(h, VLQ_VOTE_COMMIT, &o.reason);
    if (o.end != 0) {
        o.text = rcMsg(h, o.end);
        o.reasonText = rcMsg(h, static_cast<int16_t>(o.reason));
    }
    auto found = vrqtest::queryArchive(h, "fs", "", "/one", nullptr);
    o.stored = found.size() == 1 && vrqtest::readArchive(h, found[0].id, 4096) == "some bytes";
    vlqTerminate(h);
    return o;
}

struct Expected {
    int16_t init, send, end;
    uint16_t reason;
    bool stored;
    std::vector<std::string> cause;  // parts of the failure's text (the store's path is added)
};

void check(const char* name, const Outcome& o, const Expected& e, const std::string& path) {
    EXPECT_EQ(o.init, e.init) << name << ": " << o.text;
    EXPECT_EQ(o.send, e.send) << name << ": " << o.text;
    EXPECT_EQ(o.end, e.end) << name << ": " << o.text;
    EXPECT_EQ(o.reason, e.reason) << name << ": " << o.text;
    EXPECT_EQ(o.stored, e.stored) << name;
    if (o.init == 0 && o.end == 0) return;
    std::vector<std::string> parts = e.cause;
    parts.push_back(path);
    for (const auto& part : parts) {
        EXPECT_NE(o.text.find(part), std::string::npos) << name << ": " << o.text;
        if (o.reason) {
            EXPECT_NE(o.reasonText.find(part), std::string::npos) << name << ": " << o.reasonText;
        }
    }
}

constexpr int16_t kRefused = VLQ_RC_SEND_REFUSED, kAborted = VLQ_RC_CHECK_REASON_CODE;
constexpr uint16_t kStoreError = VLQ_RC_STORE_ERROR;

TEST(StoreDamage, EachDamageGivesItsCodeAndCause) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool inSession;  // damaged under an open session that has stored already
        std::function<void(const std::string& store)> damage;
        Expected expected;
    };
    const Case cases[] = {
        {"tmp/ removed",
         false,
         [](const std::string& s) { fs::remove_all(s + "/tmp"); },
         {0, 0, 0, 0, true, {}}},
        {"tmp/ removed under a session",
         true,
         [](const std::string& s) { fs::remove_all(s + "/tmp"); },
         {0, 0, 0, 0, true, {}}},
        {"tmp/ a file",
         false,
         [](const std::string& s) {
             fs::remove_all(s + "/tmp");
             vrqtest::writeFile(s + "/tmp", "");
         },
         {0, kRefused, kAborted, kStoreError, false, {"/tmp/", "Not a directory"}}},
        {"data/ removed",
         false,
         [](const std::string& s) { fs::remove_all(s + "/data"); },
         {0, 0, kAborted, kStoreError, false, {"/data/", "No such file or directory"}}},
        {"store removed under a session",
         true,
         [](const std::string& s) { fs::remove_all(s); },
         {0, kRefused, kAborted, kStoreError, false, {"/tmp", "No such file or directory"}}},
        {"catalog truncated",
         false,
         [](const std::string& s) { fs::resize_file(s + "/catalog.db", 1000); },
         {VLQ_RC_STORE_ERROR, 0, 0, 0, false, {"catalog.db", "malformed"}}},
        {"catalog emptied",
         false,
         [](const std::string& s) { fs::resize_file(s + "/catalog.db", 0); },
         {VLQ_RC_STORE_ERROR, 0, 0, 0, false, {"catalog.db", "no such table"}}},
        {"catalog a directory",
         false,
         [](const std::string& s) {
             fs::remove(s + "/catalog.db");
             fs::create_directory(s + "/catalog.db");
         },
         {VLQ_RC_STORE_NOT_FOUND, 0, 0, 0, false, {"catalog.db", "Is a directory"}}},
    };
    for (const auto& c : cases) {
        StoreFixture fx;
        {
            uint32_t h = fx.signOn();
            ASSERT_EQ(vrqtest::registerFs(h, "fs"), 0);
            vlqTerminate(h);
        }
        Outcome o;
        if (c.inSession) {
            o = storeOne(fx.optFile, [&] { c.damage(fx.storeDir); });
        } else {
            c.damage(fx.storeDir);
            o = storeOne(fx.optFile);
        }
        check(c.name, o, c.expected, fx.storeDir);
    }
}

TEST(StoreDamage, TmpIsMadeAgainWithTheStoresMode) {
    StoreFixture fx;
    ::chmod(fx.storeDir.c_str(), 02750);
    std::filesystem::remove_all(fx.storeDir + "/tmp");
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "fs"), 0);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "/one"), "", "x"), 0);
    uint16_t reason = 0;
    EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    vlqTerminate(h);
    struct stat st;
    ASSERT_EQ(::stat((fx.storeDir + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

// A failure of the store reaches the activity log with its cause.
TEST(StoreDamage, TheCauseReachesTheActivityLog) {
    StoreFixture fx;
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "fs"), 0);
    std::filesystem::remove_all(fx.storeDir + "/data");
    ASSERT_EQ(vlqBeginTxn(h), 0);
    EXPECT_EQ(vrqtest::sendArchive(h, objName("fs", "", "/one"), "", "x"), 0);
    uint16_t reason = 0;
    EXPECT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), kAborted);
    vlqTerminate(h);
    auto r = vrqtest::run({vrqtest::vrqadm(), "list-log", "--store", fx.storeDir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("NODE1\tE\tQPT2302E\tQPT2302E The transaction was aborted; see the reason code. Cause: "
                   "reason 2900, cannot create " +
                   fx.storeDir + "/data/"),
        std::string::npos)
        << r.out;
}

// A read-only store (a read-only bind mount, as tests run as root): without a
// session its catalog cannot be opened; beside another process's session it
// opens, and a send cannot stage.
TEST(StoreDamage, ReadOnlyStore) {
    StoreFixture fx;
    vrqtest::ReadOnlyView view(fx.storeDir);
    if (!view.mounted()) GTEST_SKIP() << "no read-only view of the store: " << view.why();
    std::string opt = fx.folder() + "/ro.opt";
    vrqtest::writeFile(opt, "SERVERNAME SRV1\n STOREDIR " + view.path() + "\n");
    check("read-only store", storeOne(opt), {VLQ_RC_STORE_ERROR, 0, 0, 0, false, {"Read-only file system"}},
          view.path());
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "fs"), 0);
    check("read-only store beside a session", storeOne(opt),
          {0, kRefused, kAborted, kStoreError, false, {"/tmp/", "Read-only file system"}}, view.path());
    vlqTerminate(h);
}

}  // namespace
