// The configuration tool's storage requests on a store of the embedded server: archive classes of
// a server, from a profile or from a configuration file, and the sign-on test.
#include <gtest/gtest.h>
#include <stdlib.h>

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
