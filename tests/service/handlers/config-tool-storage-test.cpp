// The configuration tool's storage requests on a store of the embedded server: archive classes of
// a server, from a profile or from a configuration file, and the sign-on test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "framework/text/wide.h"
#include "tests/service/handlers/config-tool-fixture.h"
#include "tests/support/temp-store.h"

namespace {

using namespace kestel;

class ConfigToolStorageTest : public ConfigToolTest {
  protected:
    void SetUp() override {
        ConfigToolTest::SetUp();
        store_.admin({"define-mc", "--store", store_.store_dir(), "--name", "ARCH2"});
        zuq_ = root_ + "/init.bki";
        storeServerPassword(zuq_, u"SRV1", kvztest::TempStore::kPassword16);
        profile_ = root_ + "/init.utl";
        writeFile(profile_,
                  "MAX_SESSIONS 1\nSERVER SRV1\nSESSIONS 1\nVORNNODE NODE1\nCONFIG_FILE " + zuq_ + "\n");
        ::setenv("VLQI_CONFIG", store_.option_file().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VLQI_CONFIG");
        ConfigToolTest::TearDown();
    }
    Cfg_GetMCsResult_Message getMCs(const std::string& profile, const std::string& zuq,
                                    const std::u16string& server, const std::u16string& node = u"") {
        Cfg_GetMCs_Message request;
        request.setUtlFileName(wide(profile));
        request.setZuqFileName(wide(zuq));
        request.setServerName(server);
        request.setNodeName(node);
        return ask<Cfg_GetMCsResult_Message>(request);
    }
    int32_t vornInit(const std::u16string& password, const std::string& zuq) {
        Cfg_VORNinit_Message request;
        request.setServerName(u"srv1");
        request.setZuqFileName(wide(zuq));
        request.setPassword(password);
        request.setNodeName(u"NODE1");
        const auto answer = ask<Cfg_VORNinitResult_Message>(request);
        EXPECT_EQ(answer.getText(), u"");
        return answer.getRc();
    }

    kvztest::TempStore store_;
    std::string zuq_, profile_;
};

// DEFAULT and ARCH2 have an archive copy group, BACKONLY has none; the server lists by name.
const std::u16string kArchiveClasses = u"ARCH2\nDEFAULT\n";

TEST_F(ConfigToolStorageTest, ArchiveClassesOfTheProfilesServer) {
    const auto answer = getMCs(profile_, "", u"srv1");
    EXPECT_EQ(answer.getServerName(), u"srv1");
    EXPECT_EQ(answer.getMcsList(), kArchiveClasses);
}

TEST_F(ConfigToolStorageTest, WithoutProfileTheConfigurationFileAndTheOptionFolderServe) {
    // The option file is the server's own beside VLQI_CONFIG, whatever VLQI_CONFIG names.
    const std::string folder = store_.option_file().substr(0, store_.option_file().rfind('/'));
    ::setenv("VLQI_CONFIG", (folder + "/client.opt").c_str(), 1);
    EXPECT_EQ(getMCs("", zuq_, u"SRV1", u"NODE1").getMcsList(), kArchiveClasses);
    // A configuration file without the password: the sign-on fails, nothing is listed.
    EXPECT_EQ(getMCs("", root_ + "/missing.bki", u"SRV1", u"NODE1").getMcsList(), u"");
}

TEST_F(ConfigToolStorageTest, WithoutConfigFileTheProfilesOwnConfigurationFileServes) {
    // The profile is read through its descriptor; its configuration file is still the one named
    // after the profile beside it.
    writeFile(profile_, "MAX_SESSIONS 1\nSERVER SRV1\nSESSIONS 1\nVORNNODE NODE1\n");
    EXPECT_EQ(getMCs(profile_, "", u"SRV1").getMcsList(), u"");
    writeFile(root_ + "/init.zuq", readFile(zuq_));
    EXPECT_EQ(getMCs(profile_, "", u"SRV1").getMcsList(), kArchiveClasses);
}

TEST_F(ConfigToolStorageTest, UnknownServerOrRefusedProfileListsNothing) {
    EXPECT_EQ(getMCs(profile_, "", u"OTHER").getMcsList(), u"");
    const std::string outside = outside_ + "/init.utl";
    writeFile(outside, readFile(profile_));
    EXPECT_EQ(getMCs(outside, "", u"SRV1").getMcsList(), u"");
}

TEST_F(ConfigToolStorageTest, SignOnTestAnswersZeroOrOneAndLeavesTheFile) {
    const std::string bytes = readFile(zuq_);
    EXPECT_EQ(vornInit(kvztest::TempStore::kPassword16, zuq_), 0);
    EXPECT_EQ(vornInit(u"wrong", zuq_), 1);
    EXPECT_EQ(vornInit(kvztest::TempStore::kPassword16, outside_ + "/init.bki"), 1);
    EXPECT_EQ(readFile(zuq_), bytes);
}

}  // namespace

namespace {

TEST_F(ConfigToolStorageTest, ProfilesConfigurationFileMustLieInTheAllowedFolders) {
    // A profile in the allowed folder that names a configuration file outside: no sign-on with
    // that file's password, whether named directly or through a link inside.
    const std::string outsideZuq = outside_ + "/init.bki";
    storeServerPassword(outsideZuq, u"SRV1", kvztest::TempStore::kPassword16);
    ASSERT_EQ(::symlink(outsideZuq.c_str(), (root_ + "/link.bki").c_str()), 0);
    for (const std::string& named : {outsideZuq, root_ + "/link.bki"}) {
        writeFile(profile_,
                  "MAX_SESSIONS 1\nSERVER SRV1\nSESSIONS 1\nVORNNODE NODE1\nCONFIG_FILE " + named + "\n");
        EXPECT_EQ(getMCs(profile_, "", u"SRV1").getMcsList(), u"") << named;
    }
    // The same file copied inside serves.
    writeFile(zuq_, readFile(outsideZuq));
    writeFile(profile_,
              "MAX_SESSIONS 1\nSERVER SRV1\nSESSIONS 1\nVORNNODE NODE1\nCONFIG_FILE " + zuq_ + "\n");
    EXPECT_EQ(getMCs(profile_, "", u"SRV1").getMcsList(), kArchiveClasses);
}

TEST_F(ConfigToolStorageTest, AFifoAsConfigurationFileIsRefusedAtOnce) {
    const std::string fifo = root_ + "/fifo.bki";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (int i = 0; i < 2; ++i) {
        const FifoRelease release(fifo);
        if (i == 0)
            EXPECT_EQ(getMCs("", fifo, u"SRV1", u"NODE1").getMcsList(), u"");
        else
            EXPECT_EQ(vornInit(kvztest::TempStore::kPassword16, fifo), 1);
        EXPECT_FALSE(release.fired()) << "the request waited on the FIFO";
    }
}

}  // namespace
