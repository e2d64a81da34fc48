// The call sequences of the earlier engine and its agent processes, which
// read records by byte offset: sign-on with their option strings, the
// session-information fields they keep, class and file-space queries by
// name, and the restore of a multiplexed object in whole stored blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::objName;
using vrqtest::StoreFixture;

// Replays call sequences through the C API, with a fresh StoreFixture for each test and one
// sign-on handle carried through its queries, transactions and restore. Many answers land in plain
// char buffers and are checked at fixed byte offsets, with word and wordPair copying the integers
// out, so a shifted field fails here even if code using the struct still compiles. Queries follow
// one order: vlqBeginQuery, vlqGetNextQObj until it stops returning VLQ_RC_MORE_DATA, then
// vlqEndQuery. The restore depends on the query before it, since the object id it asks for is cut
// from that answer.
uint32_t word(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The high word comes first and each half is in host byte order, so {2, 7} reads as (2 << 32) | 7.
// A single eight-byte copy would swap the halves on a little-endian machine.
uint64_t wordPair(const char* p) {
    return (uint64_t{word(p)} << 32) | word(p + 4);
}

TEST(AgentSequences, SignOnWithEveryCallersOptionString) {
    StoreFixture fx;
    struct Case {
        const char* name;
        const char* owner;
        const char* appType;
        const char* options;
        int16_t rc;
    };
    // Owner and application type may be null or empty, the server option may be shortened to -se,
    // and options that name no server still sign on. SRV2 fails because of the option file, before
    // any session exists.
    const Case cases[] = {
        {"engine check with trace file", nullptr, nullptr, "-SERVERNAME=SRV1 -TRACEFIle=backint.vorn_trace",
         0},
        {"agent", "", "WinNT", "-SERVERNAME=SRV1 -COMPRESSALWAYS=YES -TRACEFILE=backagent_3.vorn_trace", 0},
        {"agent on the default server", "", "WinNT", " -COMPRESSALWAYS=YES", 0},
        {"engine on the default server", nullptr, nullptr, "", 0},
        {"password tool", nullptr, "KVZ ORQ WIN32", "-se=SRV1", 0},
        {"agent on another server", "", "WinNT", "-SERVERNAME=SRV2 -COMPRESSALWAYS=YES",
         VLQ_RC_SERVER_NOT_IN_OPTFILE},
    };
    vlqApiVersion v{4, 2, 1};
    for (const auto& c : cases) {
        uint32_t h = 0;
        int16_t rc = vlqInit(&h, &v, StoreFixture::kNode, c.owner, StoreFixture::kPassword, c.appType,
                             fx.optFile.c_str(), c.options);
        EXPECT_EQ(rc, c.rc) << c.name;
        // A refused sign-on leaves no session to query or terminate.
        if (rc != 0) continue;
        vlqSessInfo info{};
        info.stVersion = 2;
        EXPECT_EQ(vlqQuerySessInfo(h, &info), 0) << c.name;
        EXPECT_EQ(std::string(info.nodeType), c.appType ? c.appType : "") << c.name;
        EXPECT_EQ(vlqTerminate(h), 0);
    }
}

TEST(AgentSequences, SessionInformationTheEngineKeeps) {
    StoreFixture fx;
    // The node shares the fixture's password file, which is why the loop can sign on to both nodes
    // with kPassword.
    fx.adm({"add-node", "--node", "NOARCH", "--password-file", fx.passwordFile, "--no-archive-delete"});
    struct Case {
        const char* node;
        uint8_t archDel;
    };
    for (const Case& c : {Case{"NODE1", VLQ_ARCHDEL_YES}, Case{"NOARCH", VLQ_ARCHDEL_NO}}) {
        uint32_t h = 0;
        ASSERT_EQ(fx.signOn(c.node, StoreFixture::kPassword, "-SERVERNAME=SRV1", h), 0);
        // The engine zero-fills the record and reads it by offset.
        char raw[sizeof(vlqSessInfo)] = {};
        // Sets the record version through its first byte alone; the zeroed bytes after it complete
        // the value 2 on a little-endian machine.
        raw[0] = 2;
        ASSERT_EQ(vlqQuerySessInfo(h, reinterpret_cast<vlqSessInfo*>(raw)), 0);
        vlqSessInfo info;
        std::memcpy(&info, raw, sizeof info);
        EXPECT_EQ(raw[135], '/') << "high-level delimiter";
        // Offset 143 is odd, so the value is copied out instead of being read through a misaligned
        // uint16_t pointer.
        uint16_t maxObj;
        std::memcpy(&maxObj, raw + 143, sizeof maxObj);
        EXPECT_GT(maxObj, 0);
        EXPECT_GT(info.serverVer + info.serverRel + info.serverLev + info.serverSubLev, 0);
        EXPECT_EQ(info.archDel, c.archDel) << c.node;
        EXPECT_EQ(std::string(info.id), c.node);
        EXPECT_NE(std::string(info.serverHost), "");
        EXPECT_LE(std::strlen(info.serverHost), 64u);
        EXPECT_NE(std::string(info.serverType), "");
        EXPECT_EQ(vlqTerminate(h), 0);
    }
}

TEST(AgentSequences, ManagementClassesQueriedOneByName) {
    StoreFixture fx;
    fx.adm({"define-mc", "--name", "SAPARCH", "--archive-days", "30"});
    uint32_t h = fx.signOn();
    struct Case {
        const char* name;
        int16_t first;
        int days;
    };
    // The class is defined in upper case and must also be found as "saparch". DEFAULT exists
    // without being defined here and keeps archives for 365 days.
    const Case cases[] = {
        {"SAPARCH", VLQ_RC_MORE_DATA, 30},
        {"saparch", VLQ_RC_MORE_DATA, 30},
        {"DEFAULT", VLQ_RC_MORE_DATA, 365},
        {"MISSING", VLQ_RC_MC_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        vlqQryMCData q{1, c.name, 1};
        // Beginning the query succeeds even for MISSING; an unknown name shows up at the first
        // vlqGetNextQObj.
        ASSERT_EQ(vlqBeginQuery(h, qtMC, &q), 0) << c.name;
        // The caller hands a zeroed 431-byte buffer without a response version.
        char buf[431] = {};
        vlqDataBlk b{1, sizeof buf, 0, buf};
        EXPECT_EQ(vlqGetNextQObj(h, &b), c.first) << c.name;
        if (c.first == VLQ_RC_MORE_DATA) {
            // The record fills the buffer exactly, so 431 is the full length of the response and
            // not just an upper limit.
            EXPECT_EQ(b.numBytes, sizeof buf);
            vlqMCResp r;
            std::memcpy(&r, buf, sizeof r);
            // The + makes a plain copy, because gtest takes its arguments by reference and a
            // packed field cannot bind to one.
            EXPECT_EQ(+r.archRetainDays, c.days) << c.name;
            EXPECT_NE(buf[289], '\0') << "archive copy group of " << c.name;
            EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_FINISHED) << c.name;
        }
        // Holds on both paths: after the fetch that finishes a found class and after the one that
        // finds nothing, so a stale length from the previous record is never left behind.
        EXPECT_EQ(b.numBytes, 0u) << c.name;
        EXPECT_EQ(vlqEndQuery(h), 0);
    }
    vlqTerminate(h);
}

TEST(AgentSequences, FileSpaceRegisteredAndFoundByName) {
    StoreFixture fx;
    uint32_t h = fx.signOn();
    vlqRegFSData reg{};
    reg.stVersion = 1;
    reg.fsName = "zuqmux";
    reg.fsType = "Backint2";
    reg.fsAttr.driveLetter = 'C';
    // Six bytes cover the five letters of "WinNT" and its terminating zero.
    reg.fsAttr.fsInfoLength = 6;
    std::memcpy(reg.fsAttr.fsInfo, "WinNT", 6);
    ASSERT_EQ(vlqRegisterFS(h, &reg), 0);
    EXPECT_EQ(vlqRegisterFS(h, &reg), VLQ_RC_FS_ALREADY_REGED);
    vlqUpdFSData upd{};
    upd.stVersion = 1;
    // The halves differ within and between the two values, so swapped words or swapped fields
    // would show in the checks at 1060 and 1068.
    upd.occupancy = vlqU64{2, 7};
    upd.capacity = vlqU64{3, 9};
    ASSERT_EQ(vlqUpdateFS(h, "zuqmux", &upd, VLQ_FSUPD_OCCUPANCY | VLQ_FSUPD_CAPACITY), 0);

    struct Case {
        const char* name;
        int16_t first;
    };
    for (const Case& c : {Case{"zuqmux", VLQ_RC_MORE_DATA}, Case{"sapdba", VLQ_RC_ABORT_NO_MATCH}}) {
        vlqQryFSData q{1, c.name};
        ASSERT_EQ(vlqBeginQuery(h, qtFilespace, &q), 0);
        char buf[1600] = {};
        // Here the caller asks for response version 3 in the first byte, unlike the management
        // class query, which leaves its buffer zeroed.
        buf[0] = 3;
        vlqDataBlk b{1, sizeof buf, 0, buf};
        EXPECT_EQ(vlqGetNextQObj(h, &b), c.first) << c.name;
        if (c.first == VLQ_RC_MORE_DATA) {
            EXPECT_EQ(std::string(buf + 2), "zuqmux");
            EXPECT_EQ(wordPair(buf + 1060), (uint64_t{2} << 32) | 7);
            EXPECT_EQ(wordPair(buf + 1068), (uint64_t{3} << 32) | 9);
            EXPECT_EQ(vlqGetNextQObj(h, &b), VLQ_RC_FINISHED);
        }
        EXPECT_EQ(vlqEndQuery(h), 0);
    }
    vlqTerminate(h);
}

// Files stored one object each in "sapdba" under "\oracle" and their data
// multiplexed into one object of "zuqmux", sent whole block by block; the
// restore finds them by pattern and reads the object back in the same
// blocks, the first with the start of the object.
TEST(AgentSequences, MultiplexedObjectFoundAndReadInWholeBlocks) {
    StoreFixture fx;
    uint32_t h = fx.signOn();
    for (const char* fs : {"sapdba", "zuqmux"}) {
        vlqRegFSData reg{};
        reg.stVersion = 1;
        reg.fsName = fs;
        reg.fsType = "Backint2";
        ASSERT_EQ(vlqRegisterFS(h, &reg), 0);
    }
    const std::string bid = "SAP___1234567890";
    const uint32_t block = 8192;
    // Exactly five blocks, 40960 bytes, so the restore has no short block at its end.
    std::string stream = vrqtest::randomBytes(5 * block, 9);
    std::string info(91, '\0');
    info[0] = 2;
    ASSERT_EQ(vlqBeginTxn(h), 0);
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("sapdba", "\\oracle", "/data/f1.dbf"), bid + " 1.COPY", "", info), 0);
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("sapdba", "\\oracle", "/data/f2.dbf"), bid + " 1.COPY", "", info), 0);
    // Differs from the first two in its high-level name, so the query under "\oracle" must leave
    // it out and find two files, not three.
    ASSERT_EQ(
        vrqtest::sendArchive(h, objName("sapdba", "\\other", "/data/f3.dbf"), bid + " 1.COPY", "", info), 0);
    ASSERT_EQ(vrqtest::sendArchive(h, objName("zuqmux", "\\oracle", "/mux12_3.host_7f000001"),
                                   bid + " 1.COPY", stream, info, block),
              0);
    // Starts at 1 so that the zero expected below has to be written by the commit.
    uint16_t reason = 1;
    ASSERT_EQ(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), 0);
    EXPECT_EQ(reason, 0);

    // Query as the agent builds it: delimiter + "*", object type file, empty
    // owner, the backup id + "*", every date.
    auto query = [&](const char* fs) {
        vlqObjName n = objName(fs, "\\oracle", "/*");
        n.objType = VLQ_OBJ_FILE;
        vlqQryArchiveData q{};
        q.stVersion = 1;
        q.objName = &n;
        q.owner = "";
        // The lower bounds stay zero from the initializer; with 65535 as the upper year the range
        // is open at both ends.
        q.insDateUpperBound.year = 65535;
        q.expDateUpperBound.year = 65535;
        // Kept in a named string because q holds only a pointer; a temporary would be gone before
        // vlqBeginQuery reads it.
        std::string descr = bid + "*";
        q.descr = descr.c_str();
        // EXPECT and not ASSERT, since a failing ASSERT returns void and this lambda returns the
        // records.
        EXPECT_EQ(vlqBeginQuery(h, qtArchive, &q), 0);
        // Holds a copy of each record, as the next fetch overwrites buf.
        std::vector<std::vector<char>> found;
        std::vector<char> buf(2982);
        vlqDataBlk b{1, static_cast<uint32_t>(buf.size()), 0, buf.data()};
        int16_t rc;
        while ((rc = vlqGetNextQObj(h, &b)) == VLQ_RC_MORE_DATA) found.push_back(buf);
        EXPECT_EQ(rc, VLQ_RC_FINISHED);
        EXPECT_EQ(vlqEndQuery(h), 0);
        return found;
    };
    auto files = query("sapdba");
    ASSERT_EQ(files.size(), 2u);
    for (const auto& r : files) {
        EXPECT_EQ(std::string(r.data() + 2), "sapdba");
        EXPECT_EQ(std::string(r.data() + 1027), "\\oracle");
        EXPECT_EQ(std::string(r.data() + 2052).substr(0, 7), "/data/f");
        EXPECT_EQ(std::string(r.data() + 2441), bid + " 1.COPY");
        // Compared over its full 91 bytes, because the zeros inside would end a C string after the
        // first byte.
        EXPECT_EQ(std::string(r.data() + 2699, info.size()), info);
    }
    auto mux = query("zuqmux");
    ASSERT_EQ(mux.size(), 1u);
    // The id is two words, high half first, and goes back to the API in the same order.
    vlqU64 id{word(mux[0].data() + 2410), word(mux[0].data() + 2414)};

    vlqGetList list{2, 1, &id, nullptr};
    ASSERT_EQ(vlqBeginGetData(h, 1, gtArchive, &list), 0);
    std::vector<char> buf(block);
    std::string got;
    vlqDataBlk b{1, block, 0, buf.data()};
    int16_t rc = vlqGetObj(h, &id, &b);
    std::vector<int16_t> codes;
    // The last block arrives together with VLQ_RC_FINISHED, so the data is appended before the
    // loop tests for the end; breaking first would lose 8192 bytes.
    for (;;) {
        codes.push_back(rc);
        ASSERT_TRUE(rc == VLQ_RC_MORE_DATA || rc == VLQ_RC_FINISHED) << rc;
        EXPECT_EQ(b.numBytes, block);
        got.append(buf.data(), b.numBytes);
        if (rc == VLQ_RC_FINISHED) break;
        rc = vlqGetData(h, &b);
    }
    // Literal numbers pin the values a caller compiled separately compares with: four blocks with
    // more to come, then the fifth with the end.
    EXPECT_EQ(codes, (std::vector<int16_t>{2200, 2200, 2200, 2200, 121}));
    EXPECT_TRUE(got == stream);
    EXPECT_EQ(vlqEndGetObj(h), 0);
    EXPECT_EQ(vlqEndGetData(h), 0);
    vlqTerminate(h);
}

}  // namespace
