// The embedded server on a full disk: sends fail cleanly, deletes still go
// through (from a fresh process), and the store then takes data again without
// losing a committed byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "sized-mount.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::objName;

constexpr uint64_t kDiskBytes = 32 << 20;
constexpr size_t kObjectBytes = 1 << 20;

// A store made with vrqadm on the mounted file system; its option file and
// password file stay outside it.
struct MountedStore {
    explicit MountedStore(const std::string& mountPath)
        : storeDir(mountPath + "/store"), optFile(folder.file("srv1.opt")), passwordFile(folder.file("pw")) {
        vrqtest::writeFile(passwordFile, "secret-1\n");
        auto r = vrqtest::run(
            {vrqtest::vrqadm(), "create", "--store", storeDir, "--server", "SRV1", "--optfile", optFile});
        EXPECT_EQ(r.status, 0) << r.err;
        r = vrqtest::run({vrqtest::vrqadm(), "add-node", "--store", storeDir, "--node", "NODE1",
                          "--password-file", passwordFile});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    uint32_t signOn() const {
        vlqApiVersion v{4, 2, 1};
        uint32_t h = 0;
        EXPECT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", "TEST", optFile.c_str(), "-se=SRV1"), 0);
        return h;
    }
    std::vector<std::string> child(const std::vector<std::string>& rest) const {
        std::vector<std::string> a = {vrqtest::childProgram(), optFile, "SRV1", "NODE1", passwordFile};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }

    kvztest::TempDir folder{"kvz-fullstore"};
    std::string storeDir, optFile, passwordFile;
};

// Writes a file until the file system is full.
void fillUp(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    for (size_t piece : {block.size(), size_t{4096}, size_t{1}})
        for (int i = 0; i < 4096 && ::write(fd, block.data(), piece) == static_cast<ssize_t>(piece); ++i) {
        }
    ::close(fd);
}

std::string rcMsg(uint32_t h, int16_t rc) {
    char buf[VLQ_MAX_RCMSG_LENGTH + 1];
    vlqRCMsg(h, rc, buf);
    return buf;
}

TEST(FullDisk, DeletesGoThroughAndTheStoreTakesDataAgain) {
    vrqtest::SizedMount disk(kDiskBytes);
    if (!disk.mounted()) GTEST_SKIP() << "no size-limited file system: " << disk.why();
    MountedStore st(disk.path());
    std::map<std::string, std::string> committed;  // name -> data

    // Fill the disk to the last block: objects of shrinking sizes, each size
    // until the store refuses it.
    uint32_t h = st.signOn();
    ASSERT_EQ(vrqtest::registerFs(h, "CHILDFS"), 0);
    int refusals = 0, n = 0;
    for (size_t size : {kObjectBytes, kObjectBytes / 16, size_t{4096}, size_t{512}}) {
        for (int t = 0; t < 40; ++t, ++n) {
            ASSERT_EQ(vlqBeginTxn(h), 0);
            const std::string ll = "/fill/" + std::to_string(n);
            const std::string data = vrqtest::randomBytes(size, static_cast<unsigned>(n));
            int16_t send = vrqtest::sendArchive(h, objName("CHILDFS", "", ll), "fill", data, {}, 256 * 1024);
            uint16_t reason = 0;
            int16_t end = vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason);
            if (send == 0 && end == 0) {
                committed[ll] = data;
                continue;
            }
            ++refusals;
            EXPECT_TRUE(send == 0 || send == VLQ_RC_SEND_REFUSED) << send;
            EXPECT_EQ(end, VLQ_RC_CHECK_REASON_CODE);
            EXPECT_EQ(reason, VLQ_RC_STORE_FULL);
            const std::string text = rcMsg(h, end);
            EXPECT_TRUE(text.find("No space left on device") != std::string::npos ||
                        text.find("database or disk is full") != std::string::npos)
                << text;
            break;
        }
    }
    bool full = refusals == 4;
    ASSERT_TRUE(full) << "the disk never filled";
    ASSERT_GE(committed.size(), 4u);
    EXPECT_EQ(vlqTerminate(h), 0);
    // What the catalog's files gave back at the close goes to another writer
    // of the disk, as on a busy machine.
    fillUp(disk.path() + "/other");

    // A fresh process, with no session open, deletes.
    auto r = vrqtest::run(st.child({"delete", "3"}));
    EXPECT_EQ(r.out, "DELETED 3\nEND 0 0\n");

    // The store takes data again, and every committed object is whole.
    h = st.signOn();
    ASSERT_EQ(vlqBeginTxn(h), 0);
    const std::string again = vrqtest::randomBytes(kObjectBytes, 999);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("CHILDFS", "", "/again"), "again", again), 0);
    uint16_t reason = 0;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0)
        << reason << " " << rcMsg(h, VLQ_RC_CHECK_REASON_CODE);
    committed["/again"] = again;
    auto found = vrqtest::queryArchive(h, "CHILDFS", "*", "*", nullptr);
    EXPECT_EQ(found.size(), committed.size() - 3);
    for (const auto& f : found) {
        ASSERT_TRUE(committed.count(f.ll)) << f.ll;
        EXPECT_TRUE(vrqtest::readArchive(h, f.id, 65536) == committed.at(f.ll)) << f.ll;
    }
    EXPECT_EQ(vlqTerminate(h), 0);
}

}  // namespace
