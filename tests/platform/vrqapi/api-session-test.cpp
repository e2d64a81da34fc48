// Sign-on, return-code texts, session information, file spaces and the
// activity log through the C API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::StoreFixture;

// Exercises sign-on, code texts, session data, file spaces, management classes and logging, with a
// store of its own for each test that needs one. rcText asks with handle 0, so it also works after
// a refused sign-on, when there is no session. The text can carry details of the latest failure,
// which is why a test reads it before making further calls. The default option file from vlqSetUp
// outlives a single call, so the test that sets it also cleans it up.
std::string rcText(int16_t rc) {
    char buf[1025];
    vlqRCMsg(0, rc, buf);
    return buf;
}

TEST(SignOn, CodesAndTexts) {
    StoreFixture fx;
    // Added in lower case and signed on as "OLD" below, so the cases also cover node names that
    // differ in case.
    fx.adm({"add-node", "--node", "old", "--password-file", fx.passwordFile, "--expired"});
    struct Case {
        const char* name;
        const char* node;
        const char* password;
        const char* options;
        int16_t rc;
        const char* text;
    };
    // An expired password is reported only to a caller who supplied the right one; with a wrong
    // password the same node answers VLQ_RC_AUTH_FAILURE. Null options pick the first stanza of
    // the option file.
    const Case cases[] = {
        {"right password", "NODE1", "secret-1", "-se=SRV1", 0, "QPT0000I"},
        {"node name in any case", "node1", "secret-1", "-servername=srv1", 0, "QPT0000I"},
        {"wrong password", "NODE1", "secret-2", "-se=SRV1", VLQ_RC_AUTH_FAILURE,
         "QPT0137E Authentication failure"},
        {"password case counts", "NODE1", "SECRET-1", "-se=SRV1", VLQ_RC_AUTH_FAILURE, "QPT0137E"},
        {"no password", "NODE1", nullptr, "-se=SRV1", VLQ_RC_AUTH_FAILURE, "QPT0137E"},
        {"unknown node", "NOBODY", "secret-1", "-se=SRV1", VLQ_RC_UNKNOWN_NODE,
         "QPT0053E The node name is not known"},
        {"expired password", "OLD", "secret-1", "-se=SRV1", VLQ_RC_PASSWORD_EXPIRED,
         "QPT0052E The password of the node has expired"},
        {"expired, wrong password", "OLD", "nope", "-se=SRV1", VLQ_RC_AUTH_FAILURE, "QPT0137E"},
        {"server not in option file", "NODE1", "secret-1", "-se=SRV9", VLQ_RC_SERVER_NOT_IN_OPTFILE,
         "QPT0409E The server is not named in the option file."},
        {"bad option", "NODE1", "secret-1", "-se=SRV1 -bogus=1", VLQ_RC_INVALID_OPTION, "QPT0410E"},
        {"first stanza without -se", "NODE1", "secret-1", nullptr, 0, "QPT0000I"},
    };
    for (const auto& c : cases) {
        // Starts non-zero so that the zero expected after a refusal must have been written during
        // the sign-on.
        uint32_t h = 77;
        int16_t rc = fx.signOn(c.node, c.password, c.options, h);
        EXPECT_EQ(rc, c.rc) << c.name;
        // rfind from position 0 tests for a prefix, so a case may give just the message number.
        EXPECT_EQ(rcText(rc).rfind(c.text, 0), 0u) << c.name << ": " << rcText(rc);
        if (rc == 0) {
            EXPECT_NE(h, 0u);
            EXPECT_EQ(vlqTerminate(h), 0);
        } else {
            EXPECT_EQ(h, 0u) << c.name;
        }
    }
}

TEST(SignOn, OptionFileAndStoreProblems) {
    StoreFixture fx;
    vlqApiVersion v{4, 2, 1};
    uint32_t h = 0;
    std::string missing = fx.folder() + "/none.opt";
    EXPECT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", nullptr, missing.c_str(), "-se=SRV1"),
              VLQ_RC_OPTFILE_NOT_FOUND);
    // An option file that is a directory is one that cannot be read.
    std::string dir = fx.folder() + "/dir.opt";
    std::filesystem::create_directory(dir);
    EXPECT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", nullptr, dir.c_str(), "-se=SRV1"),
              VLQ_RC_OPTFILE_NOT_FOUND);
    // Only the code is passed in, so the path and the system's reason must have been remembered
    // from the vlqInit just before. Another failing call in between could replace them.
    EXPECT_NE(rcText(VLQ_RC_OPTFILE_NOT_FOUND).find(dir + ": Is a directory"), std::string::npos)
        << rcText(VLQ_RC_OPTFILE_NOT_FOUND);
    // The option file is readable and names the server, but its store directory does not exist,
    // which has a code of its own.
    std::string noStore = fx.folder() + "/nostore.opt";
    vrqtest::writeFile(noStore, "SERVERNAME SRV1\n STOREDIR " + fx.folder() + "/nowhere\n");
    EXPECT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", nullptr, noStore.c_str(), "-se=SRV1"),
              VLQ_RC_STORE_NOT_FOUND);
    // The library reports itself as 4.2.1, so a caller built for 4.3.0 is newer than it and is
    // refused.
    vlqApiVersion newer{4, 3, 0};
    EXPECT_EQ(vlqInit(&h, &newer, "NODE1", nullptr, "secret-1", nullptr, fx.optFile.c_str(), "-se=SRV1"),
              VLQ_RC_WRONG_VERSION);
    EXPECT_EQ(vlqInit(nullptr, &v, "NODE1", nullptr, "secret-1", nullptr, fx.optFile.c_str(), nullptr),
              VLQ_RC_NULL_ARGUMENT);
}

TEST(SignOn, DefaultOptionFileFromSetUp) {
    StoreFixture fx;
    vlqEnvSetUp env{};
    env.stVersion = 3;
    // Copies at most one byte less than the field; the zeroed last byte then ends even a path that
    // was cut.
    std::strncpy(env.configFile, fx.optFile.c_str(), sizeof env.configFile - 1);
    ASSERT_EQ(vlqSetUp(VLQ_MULTITHREAD, &env), 0);
    vlqApiVersion v{4, 2, 1};
    uint32_t h = 0;
    ASSERT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", nullptr, nullptr, "-se=SRV1"), 0);
    vlqSessInfo info{};
    info.stVersion = 2;
    ASSERT_EQ(vlqQuerySessInfo(h, &info), 0);
    // vlqInit was given no option file, so this shows that the one from vlqSetUp was used.
    EXPECT_EQ(std::string(info.confFile), fx.optFile);
    EXPECT_EQ(vlqCleanUp(VLQ_MULTITHREAD), 0);
    // The session outlives the clean-up; the default option file does not.
    EXPECT_EQ(vlqQuerySessInfo(h, &info), 0);
    EXPECT_EQ(vlqTerminate(h), 0);
    // The variable can change where an option file is looked for, so the failure is expected only
    // when it is unset.
    if (!std::getenv("VLQI_CONFIG")) {
        EXPECT_EQ(vlqInit(&h, &v, "NODE1", nullptr, "secret-1", nullptr, nullptr, "-se=SRV1"),
                  VLQ_RC_OPTFILE_NOT_FOUND);
    }
    vlqEnvSetUp wrong{};
    wrong.stVersion = 2;
    EXPECT_EQ(vlqSetUp(VLQ_MULTITHREAD, &wrong), VLQ_RC_WRONG_VERSION);
}

TEST(ReturnCodes, TextFormat) {
    const int16_t codes[] = {0,   2,    52,   53,   121,  124,  137,  157,  409, 410,
                             610, 2014, 2025, 2041, 2062, 2200, 2302, 2901, -50};
    for (int16_t rc : codes) {
        std::string t = rcText(rc);
        // Three letters, four digits, a severity letter and a space make nine characters; anything
        // beyond them is the message itself.
        ASSERT_GT(t.size(), 9u) << rc;
        EXPECT_EQ(t.substr(0, 3), "QPT") << t;
        char number[8];
        // The sign is dropped and the number padded to four digits, so -50 gives "0050" and 2
        // gives "0002".
        std::snprintf(number, sizeof number, "%04d", rc < 0 ? -rc : rc);
        EXPECT_EQ(t.substr(3, 4), number) << t;
        EXPECT_NE(std::string("IWE").find(t[7]), std::string::npos) << t;
        EXPECT_EQ(t[8], ' ') << t;
    }
    char buf[1025];
    // An unknown code is reported as such and the buffer is still filled; the message has its own
    // number, 1000, and names 31000 in its text.
    EXPECT_EQ(vlqRCMsg(1, 31000, buf), VLQ_RC_INVALID_RC);
    EXPECT_EQ(std::string(buf), "QPT1000E Return code 31000 is not known.");
    EXPECT_EQ(vlqRCMsg(0, 0, nullptr), VLQ_RC_NULL_BUFFER);
}

TEST(Session, InformationAndVersions) {
    // Both settings belong to the store and come back below in the session information.
    StoreFixture fx({"--max-txn-objects", "3", "--delimiter", "\\"});
    uint32_t h = 0;
    vlqApiVersion v{4, 2, 1};
    ASSERT_EQ(vlqInit(&h, &v, "node1", "alice", "secret-1", "KVZ ORQ WIN32", fx.optFile.c_str(), "-se=SRV1"),
              0);
    vlqSessInfo info{};
    info.stVersion = 2;
    ASSERT_EQ(vlqQuerySessInfo(h, &info), 0);
    // Packed fields are read by value (+), never bound to a reference.
    EXPECT_EQ(+info.maxObjPerTxn, 3);
    EXPECT_EQ(info.hldelim, '\\');
    EXPECT_EQ(std::string(info.id), "NODE1");
    EXPECT_EQ(std::string(info.owner), "alice");
    EXPECT_EQ(std::string(info.nodeType), "KVZ ORQ WIN32");
    EXPECT_EQ(std::string(info.dfltMCName), "DEFAULT");
    EXPECT_EQ(info.archDel, VLQ_ARCHDEL_YES);
    vlqSessInfo wrong{};
    wrong.stVersion = 1;
    EXPECT_EQ(vlqQuerySessInfo(h, &wrong), VLQ_RC_WRONG_VERSION);
    // A handle that was not issued, as opposed to the one terminated further down, which must be
    // refused as well.
    EXPECT_EQ(vlqQuerySessInfo(h + 1000, &info), VLQ_RC_INVALID_HANDLE);

    vlqApiVersion api{};
    ASSERT_EQ(vlqQueryApiVersion(&api), 0);
    EXPECT_EQ(+api.version, 4);
    EXPECT_EQ(+api.release, 2);
    EXPECT_EQ(+api.level, 1);
    vlqApiVersionEx ex{};
    ASSERT_EQ(vlqQueryApiVersionEx(&ex), 0);
    EXPECT_EQ(+ex.level, 1);
    EXPECT_EQ(vlqTerminate(h), 0);
    EXPECT_EQ(vlqTerminate(h), VLQ_RC_INVALID_HANDLE);
}

TEST(FileSpaces, RegisterUpdateAndQuery) {
    StoreFixture fx;
    uint32_t h = fx.signOn();
    EXPECT_EQ(vrqtest::registerFs(h, "kvzmux"), 0);
    EXPECT_EQ(vrqtest::registerFs(h, "kvzmux"), VLQ_RC_FS_ALREADY_REGED);
    EXPECT_EQ(vrqtest::registerFs(h, "kvz"), 0);
    // A name of 1024 characters is refused as a bad field, not cut short.
    EXPECT_EQ(vrqtest::registerFs(h, std::string(1024, 'x')), VLQ_RC_INVALID_FIELD);

    vlqUpdFSData upd{};
    upd.stVersion = 1;
    upd.fsAttr.driveLetter = 'Z';
    upd.fsAttr.fsInfoLength = 2;
    // Two bytes without a terminating zero; readers must go by fsInfoLength, as the check on "rr"
    // below does.
    std::memcpy(upd.fsAttr.fsInfo, "rr", 2);
    // The mask asks for the start date while the date in upd stays zero. The query below still
    // expects a year, so the date is supplied on the other side of the call.
    EXPECT_EQ(vlqUpdateFS(h, "kvzmux", &upd, VLQ_FSUPD_BACKSTARTDATE), 0);
    upd.occupancy = vlqU64{1, 5};
    EXPECT_EQ(vlqUpdateFS(h, "kvzmux", &upd, VLQ_FSUPD_BACKCOMPLETEDATE | VLQ_FSUPD_OCCUPANCY), 0);
    EXPECT_EQ(vlqUpdateFS(h, "nosuch", &upd, VLQ_FSUPD_BACKSTARTDATE), VLQ_RC_FS_NOT_REGISTERED);
    // A bit outside the known update flags fails the call instead of being ignored.
    EXPECT_EQ(vlqUpdateFS(h, "kvzmux", &upd, 0x1000), VLQ_RC_INVALID_FIELD);

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
        int16_t end;
    };
    const Case cases[] = {
        {"*", {"kvz", "kvzmux"}, VLQ_RC_FINISHED},
        {"kvz", {"kvz"}, VLQ_RC_FINISHED},
        {"kvz???", {"kvzmux"}, VLQ_RC_FINISHED},
        {"other*", {}, VLQ_RC_ABORT_NO_MATCH},
    };
    for (const auto& c : cases) {
        vlqQryFSData q{1, c.pattern};
        ASSERT_EQ(vlqBeginQuery(h, qtFilespace, &q), 0);
        vlqFSResp r{};
        r.stVersion = 3;
        vlqDataBlk b{1, sizeof r, 0, reinterpret_cast<char*>(&r)};
        std::vector<std::string> names;
        int16_t rc;
        while ((rc = vlqGetNextQObj(h, &b)) == VLQ_RC_MORE_DATA) {
            EXPECT_EQ(b.numBytes, sizeof r);
            // The name is copied here, since r is the buffer that the next fetch fills again.
            names.push_back(r.fsName);
            if (names.back() == "kvzmux") {
                EXPECT_NE(+r.backStartDate.year, 0);
                EXPECT_NE(+r.backCompleteDate.year, 0);
                EXPECT_EQ(+r.occupancy.hi, 1u);
                EXPECT_EQ(+r.occupancy.lo, 5u);
                EXPECT_EQ(std::string(r.fsType), "ZOLTV3");
                EXPECT_EQ(std::string(r.fsAttr.fsInfo, r.fsAttr.fsInfoLength), "rr");
            }
        }
        // The code that ends the loop tells an empty answer from an exhausted one: no match at the
        // first fetch, or finished after at least one record.
        EXPECT_EQ(rc, c.end) << c.pattern;
        EXPECT_EQ(names, c.names) << c.pattern;
        EXPECT_EQ(vlqEndQuery(h), 0);
    }
    vlqTerminate(h);
}

TEST(ManagementClasses, QueryAndBinding) {
    StoreFixture fx;
    fx.adm({"define-mc", "--name", "sapmc1", "--archive-days", "30", "--description", "SAP class"});
    fx.adm({"define-mc", "--name", "BACKONLY", "--no-archive"});
    uint32_t h = fx.signOn();

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
        int16_t end;
    };
    // An empty pattern lists the classes in name order, the built-in DEFAULT among them. The class
    // defined as "sapmc1" is stored and returned in upper case.
    const Case cases[] = {
        {"", {"BACKONLY", "DEFAULT", "SAPMC1"}, VLQ_RC_FINISHED},
        {"sapmc1", {"SAPMC1"}, VLQ_RC_FINISHED},
        {"NOSUCH", {}, VLQ_RC_MC_NOT_FOUND},
    };
    for (const auto& c : cases) {
        vlqQryMCData q{1, c.pattern, 1};
        ASSERT_EQ(vlqBeginQuery(h, qtMC, &q), 0);
        vlqMCResp r{};
        vlqDataBlk b{1, sizeof r, 0, reinterpret_cast<char*>(&r)};
        std::vector<std::string> names;
        int16_t rc;
        while ((rc = vlqGetNextQObj(h, &b)) == VLQ_RC_MORE_DATA) {
            names.push_back(r.mcName);
            if (names.back() == "SAPMC1") {
                EXPECT_EQ(+r.archRetainDays, 30);
                EXPECT_EQ(std::string(r.mcDesc), "SAP class");
            }
            // A class without an archive copy group is still listed; the empty group name is how a
            // caller tells that it cannot take archives.
            if (names.back() == "BACKONLY")
                EXPECT_EQ(r.archCopyGroupName[0], '\0');
            else
                EXPECT_NE(r.archCopyGroupName[0], '\0');
        }
        EXPECT_EQ(rc, c.end) << c.pattern;
        EXPECT_EQ(names, c.names);
        vlqEndQuery(h);
    }
    // The file space was not registered in this store; binding works without it and falls back to
    // the default class.
    vlqObjName n = vrqtest::objName("kvzmux", "", "x");
    vlqMcBindKey key{};
    key.stVersion = 1;
    ASSERT_EQ(vlqBindMC(h, &n, stArchive, &key), 0);
    EXPECT_EQ(std::string(key.mcName), "DEFAULT");
    EXPECT_EQ(key.archive_cg_exists, 1);
    // A response buffer that is too small is refused, not overrun.
    vlqQryMCData q{1, "", 1};
    ASSERT_EQ(vlqBeginQuery(h, qtMC, &q), 0);
    char small[100];
    vlqDataBlk b{1, sizeof small, 0, small};
    // The size is checked at the fetch, not when the query begins, and the query must still be
    // ended afterwards.
    EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_BUFFER_TOO_SMALL);
    vlqEndQuery(h);
    vlqTerminate(h);
}

TEST(ActivityLog, EventsReachTheStoreAndTheLocalLog) {
    StoreFixture fx;
    uint32_t h = fx.signOn();
    vlqLogInfo info{"plain event", VLQ_LOG_SERVER};
    EXPECT_EQ(vlqLogEvent(h, &info), 0);
    vlqLogEventExIn in{};
    in.stVersion = 2;
    in.severity = VLQ_SEV_ERROR;
    std::strcpy(in.appMsgID, "ZUQ");
    in.logType = VLQ_LOG_SERVER;
    in.message = "ZUQ1215I rate";
    vlqLogEventExOut out{};
    out.stVersion = 1;
    EXPECT_EQ(vlqLogEventEx(h, &in, &out), 0);
    // A null message is refused while the session is still open, so the code concerns the argument
    // and not the handle.
    vlqLogInfo bad{nullptr, VLQ_LOG_SERVER};
    EXPECT_EQ(vlqLogEvent(h, &bad), VLQ_RC_NULL_ARGUMENT);
    vlqTerminate(h);
    // Read by a separate process after the session has ended, so the events must have reached the
    // store itself.
    auto r = vrqtest::run({vrqtest::vrqadm(), "list-log", "--store", fx.storeDir});
    ASSERT_EQ(r.status, 0);
    // The columns are node, severity letter, message id and text, split by tabs. A plain event has
    // no id, hence two tabs in a row.
    EXPECT_NE(r.out.find("NODE1\tI\t\tplain event"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NODE1\tE\tZUQ\tZUQ1215I rate"), std::string::npos) << r.out;
}

}  // namespace
