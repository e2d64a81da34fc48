// The configuration tool's system queries and who may ask: the drive list of a fixture machine,
// the owner of a local peer's socket from a fixture socket table, types without a handler and
// values of the wrong kind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/msg/message-dispatcher.h"
#include "framework/text/wide.h"
#include "service/core/job-setup.h"
#include "service/core/service-state.h"
#include "tests/service/handlers/config-tool-fixture.h"
#include "tests/support/disk-fixture.h"

namespace {

using namespace kestel;

// "0100007F:1F90": an IPv4 socket end as the kernel's socket table prints it.
std::string tableEnd(const kvz::os::SocketAddress& address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.raw());
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", in->sin_addr.s_addr, address.port());
    return text;
}

// Both roots point at the fixture's folders before a test sends anything. SetUp enters root as the
// socket's owner, so a test that is not about ownership gets past the peer check.
class ConfigToolPeerTest : public ConfigToolTest {
  protected:
    void SetUp() override {
        ConfigToolTest::SetUp();
        ::setenv("KVZ_PROC_ROOT", disks_.procRoot().c_str(), 1);
        ::setenv("KVZ_SYS_ROOT", disks_.sysRoot().c_str(), 1);
        ownTool(0);
    }
    // The socket table names the tool's end of the connection as owned by `uid`.
    void ownTool(uid_t uid) {
        std::filesystem::create_directories(disks_.procRoot() + "/net");
        // Opening the file truncates it, so a later call replaces the owner instead of adding a
        // second entry. The stream is a temporary and closes at the end of the statement, so the
        // table is complete before the next request. The client's own end stands in the local
        // column.
        std::ofstream(disks_.procRoot() + "/net/tcp")
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
               "inode\n"
            << "   0: " << tableEnd(client_.localAddress()) << " " << tableEnd(client_.peerAddress())
            << " 01 00000000:00000000 00:00000000 00000000 " << uid << " 0 1 1\n";
    }
    kvztest::DiskFixture disks_;
};

TEST_F(ConfigToolPeerTest, DriveListHoldsTheFixedDrivesInMountPointOrder) {
    // The mounts are entered with /srv before /, so the expected order cannot come from the order
    // of entry.
    disks_.disk("sda", 8, 0);
    disks_.partition("sda", "sda1", 8, 1);
    disks_.partition("sda", "sda2", 8, 2);
    disks_.disk("sdb", 8, 16, true);
    disks_.partition("sdb", "sdb1", 8, 17);
    disks_.mount("8:2", "/srv", "xfs", "/dev/sda2");
    disks_.mount("8:1", "/", "ext4", "/dev/sda1");
    disks_.mount("8:17", "/media/usb", "vfat", "/dev/sdb1");  // removable
    disks_.mount("0:30", "/run", "tmpfs", "tmpfs");
    Cfg_GetDriveList_Message request;
    // The USB partition drops out because its disk is removable, and /run because no disk backs
    // it. A folder gets a closing slash, but "/" is not doubled.
    EXPECT_EQ(ask<Cfg_GetDriveListResult_Message>(request).getDriveList(), u"/\n/srv/\n");

    // Having no drives is still an answer, with an empty list, unlike a refusal, which sends
    // nothing.
    disks_.noMounts();
    EXPECT_EQ(ask<Cfg_GetDriveListResult_Message>(request).getDriveList(), u"");
}

TEST_F(ConfigToolPeerTest, LocalPeerMustOwnItsSocketAsRootOrTheServicesUser) {
    const std::string file = root_ + "/p.utl";
    struct Case {
        uid_t uid;
        bool allowed;
    };
    // When the tests run as root, the first two cases are the same one.
    for (const Case& c : {Case{0, true}, Case{::geteuid(), true}, Case{4242, false}}) {
        ownTool(c.uid);
        Cfg_PutFile_Message put;
        put.setFileName(wide(file));
        put.setContent(u"x");
        if (c.allowed) {
            EXPECT_EQ(ask<Cfg_PutFileResult_Message>(put).getRc(), 0) << c.uid;
        } else {
            ::unlink(file.c_str());
            // The file is removed first because the allowed cases have written it; otherwise the
            // stat below would find their copy and not show that the refused request wrote
            // nothing.
            EXPECT_EQ(handle(put), kConfigToolRefused);
            EXPECT_TRUE(nothingSent());
            struct stat st {};
            EXPECT_NE(::stat(file.c_str(), &st), 0);
        }
    }
    // No entry for the connection at all: refused too.
    std::ofstream(disks_.procRoot() + "/net/tcp") << "  sl  local_address rem_address\n";
    Cfg_GetDriveList_Message drives;
    EXPECT_EQ(handle(drives), kConfigToolRefused);
    EXPECT_TRUE(nothingSent());
}

TEST_F(ConfigToolPeerTest, UnservedTypeAndWrongKindsAreNotAnswered) {
    Cfg_GetDriveList_Message unserved;
    // The message keeps its class and changes just the type number, so the dispatcher finds no
    // handler for it.
    unserved.header().setType(1009);
    EXPECT_EQ(handle(unserved), OKR_MessageDispatcher::kNoHandler);
    EXPECT_TRUE(nothingSent());

    // The port serves as a marker: if the handler ran in spite of the wrong kinds, 1234 would be
    // overwritten. The state is shared by the process, so the port goes back to 0 at the end.
    serviceState().setMonitorPort(1234);
    InitOkWithTexts wrong;
    EXPECT_EQ(handle(wrong), OKR_MessageDispatcher::kWrongValueType);
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(serviceState().monitorPort(), 1234);
    serviceState().setMonitorPort(0);
}

}  // namespace

namespace {

class Probe : public OKR_MessageHandler {
  public:
    explicit Probe(int32_t type) : OKR_MessageHandler(type) {}
    int32_t handleMessage(OKR_MessageBlock&) override { return 0; }
};

// registerHandler hands the new handler back when its type is already taken and returns null when
// it accepts it. Offering a Probe therefore shows whether a type is served, without sending a
// message.
TEST(ConfigToolRegistration, EveryJobServesTheFamilyAndTheInfoMessage) {
    JobSetup setup;
    addConfigToolHandlers(setup);
    kvz::os::Socket connection;
    OKR_MessageDispatcher dispatcher;
    JobContext job{1, connection, dispatcher, nullptr};
    setup.registerHandlers(job);
    for (int32_t type : {1041, 1023, 1003, 1007, 1011, 1013, 1019, 1033, 1025, 1029, 1037, 1047, 1081})
        EXPECT_NE(dispatcher.registerHandler(std::make_unique<Probe>(type)), nullptr) << type;  // taken
    for (int32_t type : {1001, 1005, 1009, 1015, 1049})
        EXPECT_EQ(dispatcher.registerHandler(std::make_unique<Probe>(type)), nullptr) << type;  // free
}

}  // namespace
