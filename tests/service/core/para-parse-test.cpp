/*
 * Runs the profile parser on files in a temporary folder and checks what it leaves in a Para:
 * result, message ids, server passwords and version numbers. The fixture writes the configuration
 * file, hands the profile to the parser under its lock, and gathers message ids through a sink in
 * the order they are reported. The failure table reuses one Para, which must be emptied and reset
 * between cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "service/core/config-file.h"
#include "service/core/para.h"
#include "service/core/profile-parse.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;
using kestel::ParaMessage;

namespace {

class ParaParseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-parse");
        ASSERT_FALSE(dir_.empty());
        profile_ = dir_ / "initSID.utl";
        zuq_ = dir_ / "initSID.zuq";
        para_.messageSink = [this](const ParaMessage& m) { ids_.push_back(m.id); };
    }
    // A folder left read-only by a failure case would not let remove_all delete the files in it,
    // so the access comes back first.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    // The password is stored scrambled, so a test that reads the plain text back through
    // getVornPassword also covers the decoding. Mode 0600 leaves the file writable, which parse
    // demands: see the 0444 case.
    void writeZuq(const fs::path& path, int32_t version, const std::string& server,
                  const std::string& password) {
        kestel::ZuqContents contents;
        contents.version = version;
        contents.records.push_back({server, kvz::scramblePassword(password, kvz::kDefaultScrambleKey)});
        std::string bytes;
        ASSERT_TRUE(kestel::encodeZuq(contents, bytes));
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0600);
    }

    int32_t parse(const fs::path& profile) {
        std::lock_guard<std::mutex> lock(kestel::parserLock());
        return para_.parse(kvz::widen(profile.string()));
    }

    fs::path dir_, profile_, zuq_;
    Para para_{std::u16string()};
    std::vector<std::string> ids_;
};

const char* const kProfile = "SERVER srv1 SESSIONS 1 BRBACKUPMGTCLASS mdb BRARCHIVEMGTCLASS mlog\n";

TEST_F(ParaParseTest, ReadsProfileAndConfigurationFile) {
    std::ofstream(profile_) << kProfile;
    writeZuq(zuq_, 4, "SRV1", "secret1");
    // With these four settings and MAX_VERSIONS in the profile the version moves on: the file
    // holds 4, so old_version is 4 and akt_version 4 + 1 = 5.
    para_.parameter.bi_caller = kestel::CALLER_BRBACKUP;
    para_.parameter.bi_backup = kestel::BACKUP_FULL;
    para_.parameter.bi_request = kestel::REQUEST_NEW;
    para_.parameter.bi_function = kestel::FUNCTION_BACKUP;
    std::ofstream(profile_, std::ios::app) << "MAX_VERSIONS 3\n";
    EXPECT_EQ(parse(profile_), 0);
    EXPECT_TRUE(ids_.empty());
    EXPECT_EQ(para_.parsed, 1);
    EXPECT_EQ(para_.parameter.configfile, kvz::widen(zuq_.string()));
    EXPECT_EQ(para_.parameter.num_servers, 1);
    EXPECT_EQ(para_.getVornPassword(u"SRV1"), u"secret1");
    EXPECT_EQ(para_.parameter.servers[0]->backup_classes[0]->name, u"MDB");
    EXPECT_EQ(para_.parameter.old_version, 4);
    EXPECT_EQ(para_.parameter.akt_version, 5);
}

TEST_F(ParaParseTest, ConfigFileStatement) {
    // initSID.zuq is never written here, so the password can come only from the file the statement
    // names.
    const fs::path other = dir_ / "other.zuq";
    std::ofstream(profile_) << kProfile << "CONFIG_FILE " << other.string() << "\n";
    writeZuq(other, 0, "SRV1", "pw");
    EXPECT_EQ(parse(profile_), 0);
    EXPECT_EQ(para_.getVornPassword(u"SRV1"), u"pw");
}

TEST_F(ParaParseTest, Failures) {
    // result is what parse returns, parsed the flag it leaves. They are independent: a
    // configuration file that is absent or cannot be written gives -1 with parsed at 1, a damaged
    // one -1 with parsed at 0.
    struct Case {
        const char* what;
        const char* profile;  // nullptr: no profile
        int zuqMode;          // 0: no configuration file
        bool readOnlyDirectory;
        const char* zuqBytes;  // nullptr: a good file
        int32_t result;
        std::vector<std::string> messages;
        uint8_t parsed;
    };
    const std::vector<Case> cases = {
        {"no profile", nullptr, 0600, false, nullptr, -1, {"ZUQ1013E"}, 0},
        {"a bad statement", "BACKUPIDPREFIX ABCDEFG\n", 0600, false, nullptr, 2, {"ZUQ1002E", "ZUQ1001E"}, 0},
        {"no configuration file", kProfile, 0, false, nullptr, -1, {"ZUQ1012E"}, 1},
        {"a read-only configuration file", kProfile, 0444, false, nullptr, -1, {"ZUQ1012E"}, 1},
        {"a read-only directory", kProfile, 0600, true, nullptr, -1, {"ZUQ1012E"}, 1},
        {"a damaged configuration file", kProfile, 0600, false, "short", -1, {"ZUQ1211E"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(profile_);
        fs::remove(zuq_);
        if (c.profile) std::ofstream(profile_) << c.profile;
        if (c.zuqMode != 0) {
            if (c.zuqBytes) {
                std::ofstream(zuq_) << c.zuqBytes;
            } else {
                writeZuq(zuq_, 0, "SRV1", "pw");
            }
            ::chmod(zuq_.c_str(), static_cast<mode_t>(c.zuqMode));
        }
        // Access is taken away only after both files are written, since none can be created in a
        // 0555 folder.
        if (c.readOnlyDirectory) ::chmod(dir_.c_str(), 0555);
        // init alone keeps the servers of the previous case, so cleanup goes with it; ids_ is
        // cleared last so that only messages of parse count.
        para_.cleanup();
        para_.init();
        ids_.clear();
        EXPECT_EQ(parse(profile_), c.result);
        ::chmod(dir_.c_str(), 0700);
        EXPECT_EQ(ids_, c.messages);
        EXPECT_EQ(para_.parsed, c.parsed);
        EXPECT_EQ(para_.rc, 2);
    }
}

}  // namespace
