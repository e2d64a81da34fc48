/*
 * Runs the server checks of vorn_init() against a store of the embedded server and looks at the
 * messages, flags and files they leave. parse() writes a profile with its passwords and builds a
 * new Para from it, vornInit() checks its servers, and check_setup() then judges what is left of
 * them. A sink collects the messages in ids_ and texts_, which last over several parses. Sleeps
 * run on a replaced clock, where they can be counted. Faults are injected through the environment,
 * in child processes that report by exit code.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/config-file.h"
#include "service/core/para-setup.h"
#include "service/core/para.h"
#include "service/core/profile-parse.h"
#include "tests/storage/wrapper/temp-store.h"
#include "tests/support/fast-clock.h"
#include "tests/support/stored-objects.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;
using kestel::ParaMessage;

namespace {

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test with a store of the embedded server, and a profile and configuration file in a
// folder of their own; the program-name file goes to that folder too (TMP).
class ServerCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-check");
        ASSERT_FALSE(dir_.empty());
        // The old value is copied before setenv(), which may end the life of the pointer getenv()
        // gave. hadTmp_ keeps an unset TMP apart from an empty one.
        if (const char* tmp = std::getenv("TMP")) oldTmp_ = tmp, hadTmp_ = true;
        setenv("TMP", dir_.c_str(), 1);
        storeDir_ = fs::path(store_.option_file()).parent_path();
    }
    void TearDown() override {
        if (hadTmp_)
            setenv("TMP", oldTmp_.c_str(), 1);
        else
            unsetenv("TMP");
        fs::remove_all(dir_);
    }

    // An option file for `server` beside the store's own, naming `stanza`.
    void optionFile(const std::string& server, const std::string& stanza) {
        // With server and stanza the same the file leads to the store. A different stanza, as for
        // SRV2 naming SRV1, makes the lookup of the server fail.
        std::ofstream(storeDir_ / (server + ".opt"))
            << "SERVERNAME " << stanza << "\nSTOREDIR " << store_.store_dir() << "\n";
    }

    // Writes the profile and its configuration file with the passwords given, then parses it.
    int32_t parse(const std::string& profile,
                  const std::vector<std::pair<std::string, std::string>>& passwords) {
        const fs::path path = dir_ / "initSID.utl";
        std::ofstream(path) << profile;
        kestel::ZuqContents contents;
        for (const auto& [server, password] : passwords)
            contents.records.push_back({server, kvz::scramblePassword(password, kvz::kDefaultScrambleKey)});
        std::string bytes;
        EXPECT_TRUE(kestel::encodeZuq(contents, bytes));
        // The stream is a temporary that closes at the end of the statement, so the bytes are
        // written out before the mode is set and the profile parsed.
        std::ofstream(dir_ / "initSID.zuq", std::ios::binary) << bytes;
        ::chmod((dir_ / "initSID.zuq").c_str(), 0600);

        // Replaces the Para of an earlier parse, so references from server() and fields set on the
        // old one are gone. The sink goes in before parse() to catch its messages too.
        para_ = std::make_unique<Para>(std::u16string());
        para_->messageSink = [this](const ParaMessage& m) {
            ids_.push_back(m.id);
            texts_.push_back(kvz::narrow(m.text));
        };
        para_->parameter.bi_caller = kestel::CALLER_BRBACKUP;
        para_->parameter.bi_function = kestel::FUNCTION_BACKUP;
        para_->vlqi_config = kvz::widen((storeDir_ / "dsm.opt").string());
        // Becomes the ending of the program-name file, _kvz4sap_kestel.12.
        para_->init_int1 = 12;
        std::lock_guard<std::mutex> lock(kestel::parserLock());
        const int32_t result = para_->parse(kvz::widen(path.string()));
        if (result != 0) {
            for (const std::string& t : texts_) ADD_FAILURE() << t;
        }
        return result;
    }

    int32_t vornInit() {
        std::lock_guard<std::mutex> lock(kestel::jobInitLock());
        return para_->vorn_init();
    }

    kestel::Vornserver& server(size_t i) { return *para_->parameter.servers.at(i); }

    // The order matters: members are built from the top down and torn down in reverse, so the
    // clock exists before it is installed and outlives both its installation and the store.
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    TempStore store_;
    fs::path dir_;
    fs::path storeDir_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    std::unique_ptr<Para> para_;
    std::vector<std::string> ids_;
    std::vector<std::string> texts_;
};

const char* const kGoodProfile =
    "MAX_SESSIONS 1\n"
    "SERVER srv1\n"
    "   VORNNODE node1\n"
    "   SESSIONS 2\n"
    "   BRBACKUPMGTCLASS default backonly\n"
    "   BRARCHIVEMGTCLASS backonly default\n";

TEST_F(ServerCheckTest, GoodServer) {
    ASSERT_EQ(parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}), 0);
    EXPECT_EQ(server(0).getPasswd(), TempStore::kPassword16);
    EXPECT_EQ(vornInit(), 0);
    EXPECT_TRUE(ids_.empty()) << (texts_.empty() ? "" : texts_[0]);
    EXPECT_EQ(para_->servers_ok, 1);

    const kestel::Vornserver& s = server(0);
    EXPECT_EQ(s.ok, 1);
    // BACKONLY is bracketed in both lists. In the archive list check_setup() below gives it no
    // copy number: copy 1 goes to DEFAULT, although that stands second.
    EXPECT_EQ(s.getBackupMgmtclassList(), u"DEFAULT [BACKONLY] ");
    EXPECT_EQ(s.getArchiveMgmtclassList(), u"[BACKONLY] DEFAULT ");
    EXPECT_EQ(s.getServerVersion(), u"1.0.0.0");
    EXPECT_EQ(s.getServerAddress(), u"127.0.0.1");
    EXPECT_EQ(s.getServerHost(), u"localhost");
    EXPECT_EQ(s.getServerType(), u"Linux/embedded");
    EXPECT_EQ(s.getSigninId(), u"NODE1");
    // One wait of 2 seconds for one server; three failed servers in the next test make 3 waits and
    // 6000 ms.
    EXPECT_EQ(clock_.sleeps(), 1);
    EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(2000));

    // The program-name file: empty and the owner's alone.
    struct stat st {};
    // lstat() does not follow a link, so a link at this path would fail the test for a regular
    // file.
    ASSERT_EQ(::lstat((dir_ / "_kvz4sap_kestel.12").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(para_->check_setup(), 0);
    EXPECT_EQ(para_->mode, 0);
    // SESSIONS allows 2, but MAX_SESSIONS 1 leaves one to assign.
    EXPECT_EQ(s.assigned_sessions, 1);
    EXPECT_EQ(s.archive_classes[1]->copy, 1);
    EXPECT_EQ(s.archive_classes[0]->copy, 0);
}

TEST_F(ServerCheckTest, FailedServersAreReportedAndTheLoopGoesOn) {
    optionFile("SRVPW", "SRVPW");  // the store, but the wrong password
    optionFile("SRV2", "SRV1");    // an option file without the server's stanza
    // SRV3 has no option file at all.
    const std::string profile =
        "MAX_SESSIONS 1\n"
        "SERVER srvpw VORNNODE node1 SESSIONS 1 BRBACKUPMGTCLASS default\n"
        "SERVER srv2\n"
        "SERVER srv3\n";
    ASSERT_EQ(
        parse(profile, {{"SRVPW", "wrong"}, {"SRV2", TempStore::kPassword}, {"SRV3", TempStore::kPassword}}),
        0);
    // Still 0 although the servers failed. The failures show in rc, servers_ok and the ok of each
    // server; it is check_setup() that returns -1 when no server is left, with rc going from 1 to
    // 2.
    EXPECT_EQ(vornInit(), 0);
    ASSERT_EQ(ids_, (std::vector<std::string>{"ZUQ1214E", "ZUQ1214E", "ZUQ1214E"}));
    EXPECT_NE(texts_[0].find("QPT0137E"), std::string::npos) << texts_[0];
    EXPECT_NE(texts_[1].find("Server not found in configuration file."), std::string::npos) << texts_[1];
    EXPECT_NE(texts_[2].find("QPT0406E"), std::string::npos) << texts_[2];
    for (const std::string& t : texts_) EXPECT_EQ(t.rfind("ZUQ1214E: VRQ Error: '", 0), 0u) << t;
    EXPECT_EQ(para_->rc, 1);
    EXPECT_EQ(para_->servers_ok, 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(server(i).ok, 0);
    EXPECT_EQ(clock_.sleeps(), 3);
    EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(6000));

    EXPECT_EQ(para_->check_setup(), -1);
    EXPECT_EQ(ids_.back(), "ZUQ1201E");
    EXPECT_EQ(para_->rc, 2);
}

// A refusal of the management-class query, or of the check session's opening, is asked again on a
// new session once; refused again, the server is not available.
TEST_F(ServerCheckTest, ManagementClassQueryRefusedOnceOrForGood) {
    // In this style the child runs the test binary anew up to its own EXPECT_EXIT, so each case
    // has a process of its own. The parent does not run the scenario.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* faults;
        bool available;
    } cases[] = {
        {"vlqBeginQuery:1:2900", true}, {"vlqGetNextQObj:1:-50", true},    {"vlqQuerySessInfo:1:-50", true},
        {"vlqInit:1-4:-50", true},      {"vlqBeginQuery:1-2:2900", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // A fault names the call, which of its calls to refuse and the code to return:
        // vlqBeginQuery:1:2900 hits the first attempt alone, so the retry succeeds, while 1-2 hits
        // the retry as well.
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            const bool parsed = parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}) == 0;
            vornInit();
            // Expectations failing in the child would not reach the parent, so everything goes
            // into one flag and the exit code. The single sleep in both outcomes shows that the
            // retry does not wait a second time.
            const bool ok =
                parsed &&
                (c.available ? ids_.empty() && para_->servers_ok == 1 && server(0).ok == 1 &&
                                   server(0).countAvailableBackupMgmtclasses() > 0
                             : ids_ == std::vector<std::string>{"ZUQ1214E"} && para_->servers_ok == 0 &&
                                   server(0).ok == 0 && server(0).countAvailableBackupMgmtclasses() == 0) &&
                clock_.sleeps() == 1;
            if (!ok) fprintf(stderr, "%s\n", texts_.empty() ? "no message" : texts_[0].c_str());
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

TEST_F(ServerCheckTest, PlantedLinkAtTheProgramNameFile) {
    const fs::path victim = dir_ / "victim";
    // Writing through the link would empty this file. The check has to replace the link itself by
    // an empty regular file and leave the target as it is.
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir_ / "_kvz4sap_kestel.12");
    ASSERT_EQ(parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}), 0);
    EXPECT_EQ(vornInit(), 0);
    EXPECT_EQ(para_->servers_ok, 1);
    EXPECT_EQ(readBytes(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "_kvz4sap_kestel.12"));
    EXPECT_EQ(fs::file_size(dir_ / "_kvz4sap_kestel.12"), 0u);
}

TEST_F(ServerCheckTest, TooLongTextsFailTheServer) {
    struct Case {
        const char* what;
        std::u16string Para::*field;
        size_t length;
        const char* named;
    };
    const Case cases[] = {
        {"VLQI_DIR", &Para::vlqi_dir, 1280, "VLQI_DIR"},
        {"VLQI_LOG", &Para::vlqi_log, 1300, "VLQI_LOG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // parse() does not clear these. The field is set after it, because it builds a new Para
        // and an earlier value would be lost.
        ids_.clear();
        texts_.clear();
        ASSERT_EQ(parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}), 0);
        (*para_).*c.field = std::u16string(c.length, u'd');
        EXPECT_EQ(vornInit(), 0);
        ASSERT_EQ(ids_, std::vector<std::string>{"ZUQ1214E"});
        EXPECT_NE(texts_[0].find(c.named), std::string::npos) << texts_[0];
        EXPECT_EQ(server(0).ok, 0);
    }
    // 1279 bytes fit the set-up record.
    ids_.clear();
    ASSERT_EQ(parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}), 0);
    // The separator takes the extra 1: a folder path of 20 characters gets 1258 letters, 20 + 1 +
    // 1258 = 1279, one below the length that fails above.
    para_->vlqi_log = kvz::widen((dir_ / std::string(1279 - dir_.string().size() - 1, 'l')).string());
    ASSERT_EQ(para_->vlqi_log.size(), 1279u);
    EXPECT_EQ(vornInit(), 0);
    EXPECT_TRUE(ids_.empty());

    // A program-name path of 256 bytes or more.
    ids_.clear();
    texts_.clear();
    // A folder name of 240 characters is still legal on common file systems. With the separator
    // and the 18 characters of _kvz4sap_kestel.12 it comes to 259 before dir_ is counted, past the
    // limit of 256.
    const fs::path deep = dir_ / std::string(240, 't');
    fs::create_directory(deep);
    setenv("TMP", deep.c_str(), 1);
    ASSERT_EQ(parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}), 0);
    EXPECT_EQ(vornInit(), 0);
    ASSERT_EQ(ids_, std::vector<std::string>{"ZUQ1214E"});
    EXPECT_NE(texts_[0].find("program-name path"), std::string::npos) << texts_[0];
}

// A file backup's check also asks the server for the greatest id of the job's prefix, by the query
// rule: a refusal is asked again once on a new session; one that stays is kept with its reason, and
// the server stays checked. Another job's check does not ask.
TEST_F(ServerCheckTest, AFileBackupsCheckAsksForTheGreatestIdOfItsPrefix) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The SAQ___ id is the greatest of the three but has another prefix, so SAP___B403041207 must
    // win, and not merely the first id stored.
    for (const char16_t* id : {u"SAP___B403041020", u"SAP___B403041207", u"SAQ___B403042000"})
        ASSERT_TRUE(kvztest::storeEmptyObject(store_.description(), "kvzmux",
                                              u"\\" + std::u16string(id) + u"_0",
                                              std::u16string(id) + u"_SRV1@DEFAULT#000000 00000"));
    struct Case {
        const char* name;
        const char* faults;  // the first query begun is the class query
        bool asked;
        bool answered;
        const char* refusal;
    };
    // Query 1 asks for the classes, so fault 2 refuses the first ids query and 2-3 its retry as
    // well.
    const Case cases[] = {
        {"answered", "", true, true, ""},
        {"refused once", "vlqBeginQuery:2:2900", true, true, ""},
        {"refused twice", "vlqBeginQuery:2-3:2900", true, false,
         "server SRV1 refused the query of its ids: "},
        {"not a file backup", "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("VRQ_FAULTS", c.faults, 1);
        auto scenario = [&] {
            const bool parsed = parse(kGoodProfile, {{"SRV1", TempStore::kPassword}}) == 0;
            // The prefix turns the question on. It is set between parse(), which makes the server
            // entry, and the check that reads it; without it neither an id nor a reason is kept.
            if (c.asked) server(0).ids_prefix = u"SAP___";
            vornInit();
            const kestel::Vornserver& s = server(0);
            // The prefix test on the reason passes for an empty expected text whatever the reason
            // is, so its emptiness is compared separately.
            const bool ok =
                parsed && ids_.empty() && para_->servers_ok == 1 && s.ok == 1 &&
                s.stored_ids_answered == c.answered &&
                s.newest_stored_id ==
                    (c.answered ? std::optional<std::u16string>(u"SAP___B403041207") : std::nullopt) &&
                s.stored_ids_refusal.rfind(c.refusal, 0) == 0 &&
                s.stored_ids_refusal.empty() == (c.refusal[0] == '\0');
            if (!ok)
                fprintf(stderr, "answered=%d refusal=%s %s\n", s.stored_ids_answered,
                        s.stored_ids_refusal.c_str(), texts_.empty() ? "" : texts_[0].c_str());
            std::exit(ok ? 0 : 1);  // the store and the folders stay for the next case
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

}  // namespace
