// vrqadm: store creation, nodes, passwords, classes and listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::run;
using vrqtest::StoreFixture;
using vrqtest::vrqadm;

// The node is named in lower case to the tool and in upper case at sign-on, so the test also pins
// that both spellings reach the same node.
TEST(Vrqadm, PasswordChangesAndExpiry) {
    StoreFixture fx;
    uint32_t h = 0;
    fx.adm({"expire-password", "--node", "node1"});
    // The password given here is still the right one, so the code must tell an expired password
    // apart from a wrong one.
    EXPECT_EQ(fx.signOn("NODE1", StoreFixture::kPassword, "-se=SRV1", h), VLQ_RC_PASSWORD_EXPIRED);
    // The new password comes on standard input, never on the command line.
    auto r =
        run({vrqadm(), "set-password", "--store", fx.storeDir, "--node", "NODE1", "--password-file", "-"},
            "new-secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("new-secret"), std::string::npos);
    // After the change the old password is plainly wrong, no longer expired, and the new one signs
    // on without a further change.
    EXPECT_EQ(fx.signOn("NODE1", StoreFixture::kPassword, "-se=SRV1", h), VLQ_RC_AUTH_FAILURE);
    ASSERT_EQ(fx.signOn("NODE1", "new-secret", "-se=SRV1", h), 0);
    vlqTerminate(h);
    // The catalog keeps a salted hash only, and others cannot read it.
    EXPECT_EQ(vrqtest::readFile(fx.storeDir + "/catalog.db").find("new-secret"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((fx.storeDir + "/catalog.db").c_str(), &st), 0);
    // The mask 07 keeps the permission bits of others: mode 0640 gives 0 and passes, 0644 gives 4
    // and fails.
    EXPECT_EQ(st.st_mode & 07, 0u);
}

TEST(Vrqadm, RefusesBadRequests) {
    StoreFixture fx;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::string pw = fx.passwordFile;
    // Status 2 goes with a command line that cannot be accepted as written, such as a missing
    // command, a password argument or a retention of "x". Status 1 goes with a well-formed request
    // that is refused for what it meets: a node, store or stanza that exists, one that does not,
    // or an empty password file.
    const Case cases[] = {
        {"no command", {}, 2},
        {"unknown command", {"explode"}, 2},
        {"password on the command line",
         {"add-node", "--store", fx.storeDir, "--node", "X", "--password", "p"},
         2},
        {"node exists", {"add-node", "--store", fx.storeDir, "--node", "node1", "--password-file", pw}, 1},
        {"store exists", {"create", "--store", fx.storeDir}, 1},
        {"server stanza exists",
         {"create", "--store", fx.folder() + "/second", "--server", "srv1", "--optfile", fx.optFile},
         1},
        {"no store there", {"list-objects", "--store", fx.folder() + "/none"}, 1},
        {"empty password file",
         {"add-node", "--store", fx.storeDir, "--node", "Y", "--password-file", "/dev/null"},
         1},
        {"bad retention", {"define-mc", "--store", fx.storeDir, "--name", "M", "--archive-days", "x"}, 2},
        {"unknown node", {"expire-password", "--store", fx.storeDir, "--node", "ghost"}, 1},
    };
    for (const auto& c : cases) {
        // Each case carries its own --store or leaves it out on purpose, so the program is run
        // directly and not through fx.adm, which would append one.
        std::vector<std::string> argv = {vrqadm()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run(argv).status, c.status) << c.name;
    }
}

TEST(Vrqadm, ListsWhatTheApiStored) {
    StoreFixture fx;
    fx.adm({"define-mc", "--name", "keep", "--archive-days", "nolimit"});
    uint32_t h = fx.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "kvzmux"), 0);
    ASSERT_EQ(vlqBeginTxn(h), 0);
    // The class is defined as "keep" and asked for as "KEEP". The five data bytes fit in one piece
    // of 100, and the listing below must show the size as 5.
    ASSERT_EQ(vrqtest::sendArchive(h, vrqtest::objName("kvzmux", "", "\\KEY_1"),
                                   "SAP___2412151030 #1.COPY 001", "12345", "", 100, "KEEP"),
              0);
    uint16_t reason;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    auto found = vrqtest::queryArchive(h, "kvzmux", "", "*", nullptr);
    ASSERT_EQ(found.size(), 1u);
    // A class that keeps archives without limit shows up as year 9999. The unary plus hands the
    // macro a promoted copy, not a reference to the field.
    EXPECT_EQ(+found[0].expDate.year, 9999);
    vlqTerminate(h);

    // Here the store is found through the server stanza in the option file, while the later calls
    // name its folder. The two tabs in a row in the expected line enclose the empty high-level
    // name.
    auto r = run({vrqadm(), "list-objects", "--server", "SRV1", "--optfile", fx.optFile, "--fs", "kvz*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\tNODE1\tkvzmux\t\t\\KEY_1\tarchive\tKEEP\t5\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SAP___2412151030 #1.COPY 001"), std::string::npos);
    r = run({vrqadm(), "list-filespaces", "--store", fx.storeDir});
    EXPECT_NE(r.out.find("NODE1\tkvzmux\tZOLTV3\t"), std::string::npos) << r.out;
    r = run({vrqadm(), "list-mcs", "--store", fx.storeDir});
    EXPECT_NE(r.out.find("KEEP\tno\tnolimit\t"), std::string::npos) << r.out;

    // remove-object takes the object and its data file; an id the store does not hold is refused.
    const uint64_t n = found[0].id;
    const std::string id = std::to_string(n);
    char data[64];
    // The data file lies in a folder named by the id's low byte in two hex digits, under the whole
    // id in decimal: id 300 gives 300 & 0xff = 44, so /data/2c/300.obj.
    std::snprintf(data, sizeof data, "/data/%02x/%llu.obj", static_cast<unsigned>(n & 0xff),
                  static_cast<unsigned long long>(n));
    // The file must be seen before the removal, or its absence afterwards would prove nothing
    // about remove-object.
    ASSERT_EQ(::access((fx.storeDir + data).c_str(), F_OK), 0);
    r = run({vrqadm(), "remove-object", "--store", fx.storeDir, "--id", id});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({vrqadm(), "list-objects", "--store", fx.storeDir});
    EXPECT_EQ(r.out.find("KEY_1"), std::string::npos) << r.out;
    EXPECT_NE(::access((fx.storeDir + data).c_str(), F_OK), 0);
    EXPECT_EQ(run({vrqadm(), "remove-object", "--store", fx.storeDir, "--id", id}).status, 1);
}

}  // namespace
