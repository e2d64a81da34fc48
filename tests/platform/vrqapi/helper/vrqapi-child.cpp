// A second process for the storage API tests.
//   vrqapi_child OPTFILE SERVER NODE PASSWORDFILE hold N      sends N objects in one
//       transaction, prints "READY" and waits to be killed
//   vrqapi_child OPTFILE SERVER NODE PASSWORDFILE commit N    sends N objects of 200000
//       bytes in one transaction and commits; prints a refused send and the end's code
//       and reason (CHILD_FILE_LIMIT=BYTES limits the size of files it writes)
//   vrqapi_child OPTFILE SERVER NODE PASSWORDFILE write N TAG commits N transactions
//       of one object "/TAG/<i>" each and queries the store after each; prints "DONE <n>"
//   vrqapi_child OPTFILE SERVER NODE PASSWORDFILE delete N    deletes the first N archive
//       objects of CHILDFS in one transaction; prints "DELETED <n>" and the end's code and reason
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/vrqapi/vrqapi.h"

namespace {

int16_t sendOne(uint32_t h, const std::string& ll, size_t bytes) {
    vlqObjName n{};
    std::strcpy(n.fs, "CHILDFS");
    std::strncpy(n.ll, ll.c_str(), sizeof n.ll - 1);
    n.objType = VLQ_OBJ_FILE;
    vlqSndArchiveData a{1, "child object"};
    vlqObjAttr attr{};
    attr.stVersion = 2;
    int16_t rc = vlqSendObj(h, stArchiveMountWait, &a, &n, &attr, nullptr);
    if (rc) return rc;
    // Byte i of an object is i % 251, so a test can check what arrived.
    std::vector<char> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i % 251);
    for (size_t off = 0; off < bytes;) {
        uint32_t len = static_cast<uint32_t>(std::min<size_t>(65536, bytes - off));
        vlqDataBlk b{1, len, len, data.data() + off};
        if ((rc = vlqSendData(h, &b))) {
            vlqEndSendObj(h);
            return rc;
        }
        off += b.numBytes;  // a partial accept: send the rest again
    }
    return vlqEndSendObj(h);
}

// An archive query over the CHILDFS objects under high-level name `hl`, by any low-level name,
// and the place each answer arrives in.
struct ChildQuery {
    vlqObjName name{};
    vlqQryArchiveData data{};
    vlqArchiveResp resp{};
    vlqDataBlk block{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};

    explicit ChildQuery(const char* hl) {
        std::strcpy(name.fs, "CHILDFS");
        std::strcpy(name.hl, hl);
        std::strcpy(name.ll, "*");
        name.objType = VLQ_OBJ_ANY;
        data.stVersion = 1;
        data.objName = &name;
        data.insDateUpperBound.year = 65535;
        data.expDateUpperBound.year = 65535;
        resp.stVersion = 2;
    }
    ChildQuery(const ChildQuery&) = delete;
    ChildQuery& operator=(const ChildQuery&) = delete;

    int16_t begin(uint32_t h) { return vlqBeginQuery(h, qtArchive, &data); }
    // True while an answer arrived in resp.
    bool next(uint32_t h) { return vlqGetNextQObj(h, &block) == VLQ_RC_MORE_DATA; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    std::string pw;
    std::ifstream(argv[4]) >> pw;
    std::string mode = argv[5];
    int count = std::atoi(argv[6]);
    // CHILD_FILE_LIMIT caps the size of every file this process writes, so a
    // test meets a real write failure of the store (as on a full disk).
    if (const char* limit = std::getenv("CHILD_FILE_LIMIT")) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = std::strtoul(limit, nullptr, 10);
        ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    uint32_t h = 0;
    vlqApiVersion v{4, 2, 1};
    std::string opts = std::string("-se=") + argv[2];
    int16_t rc = vlqInit(&h, &v, argv[3], nullptr, pw.c_str(), "TEST", argv[1], opts.c_str());
    if (rc) {
        std::printf("INIT %d\n", rc);
        return 1;
    }
    vlqRegFSData reg{};
    reg.stVersion = 1;
    reg.fsName = "CHILDFS";
    reg.fsType = "TEST";
    rc = vlqRegisterFS(h, &reg);
    if (rc && rc != VLQ_RC_FS_ALREADY_REGED) return 1;

    if (mode == "hold" || mode == "commit") {
        if ((rc = vlqBeginTxn(h))) return 1;
        for (int i = 0; i < count; ++i)
            if ((rc = sendOne(h, "/held/" + std::to_string(i), 200000))) {
                std::printf("SEND %d\n", rc);
                break;  // the transaction must still be ended
            }
        if (mode == "hold") {
            std::printf("READY\n");
            std::fflush(stdout);
            while (true) pause();
        }
        uint16_t reason = 0;
        rc = vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason);
        std::printf("END %d %u\n", rc, reason);
        vlqTerminate(h);
        return rc == 0 ? 0 : 1;
    }
    if (mode == "again") {
        // A transaction of `count` objects whose commit may fail, then one more of one object.
        uint16_t reason = 0;
        if ((rc = vlqBeginTxn(h))) return 1;
        for (int i = 0; i < count; ++i)
            if ((rc = sendOne(h, "/first/" + std::to_string(i), 1000))) return 1;
        rc = vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason);
        std::printf("END %d %u\n", rc, reason);
        rc = vlqBeginTxn(h);
        std::printf("BEGIN %d\n", rc);
        if (rc == 0 && (rc = sendOne(h, "/second/0", 1000)) == 0) {
            reason = 0;
            rc = vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason);
            std::printf("END %d %u\n", rc, reason);
        }
        vlqTerminate(h);
        return rc == 0 ? 0 : 1;
    }
    if (mode == "write" && argc >= 8) {
        int done = 0;
        for (int i = 0; i < count; ++i) {
            uint16_t reason = 0;
            if (vlqBeginTxn(h) || sendOne(h, std::string("/") + argv[7] + "/" + std::to_string(i), 1000) ||
                vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason))
                break;
            ChildQuery query("");
            if (query.begin(h)) break;
            int seen = 0;
            while (query.next(h)) ++seen;
            vlqEndQuery(h);
            if (seen < i + 1) break;  // our own committed objects must all be visible
            ++done;
        }
        std::printf("DONE %d\n", done);
        vlqTerminate(h);
        return done == count ? 0 : 1;
    }
    if (mode == "delete") {
        ChildQuery query("*");
        std::vector<vlqU64> ids;
        if ((rc = query.begin(h))) {
            std::printf("QUERY %d\n", rc);
            return 1;
        }
        while (query.next(h))
            if (ids.size() < static_cast<size_t>(count)) ids.push_back(query.resp.objId);
        vlqEndQuery(h);
        if ((rc = vlqBeginTxn(h))) return 1;
        int deleted = 0;
        for (const vlqU64& id : ids) {
            if ((rc = vlqDeleteObj(h, dtArchive, vlqDelArchive{1, id}))) {
                std::printf("DELETE %d\n", rc);
                break;
            }
            ++deleted;
        }
        std::printf("DELETED %d\n", deleted);
        uint16_t reason = 0;
        rc = vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason);
        std::printf("END %d %u\n", rc, reason);
        vlqTerminate(h);
        return rc == 0 ? 0 : 1;
    }
    return 2;
}
