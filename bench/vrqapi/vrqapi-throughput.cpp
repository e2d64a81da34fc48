// Send and get throughput of one large object through the storage API,
// against writing and reading the same bytes with plain file I/O in the
// same folder (so on the same disk).  Both sides flush to disk before the
// clock stops and drop their pages from the cache before reading.
//
//   bench_vrqapi_throughput [--dir DIR] [--mib N] [--piece KIB] [--rounds N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

void check(int16_t rc, const char* call) {
    if (rc != VLQ_RC_OK) die(std::string(call) + " returned " + std::to_string(rc));
}

void removeTree(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(p.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) removeTree(p + "/" + e->d_name);
            ::closedir(d);
        }
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

void dropCache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base;
    size_t mib = 256, pieceKib = 1024;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--dir") base = argv[i + 1];
        else if (o == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (o == "--piece") pieceKib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (o == "--rounds") rounds = std::atoi(argv[i + 1]);
        else die("unknown option " + o);
    }
    if (mib == 0 || pieceKib == 0 || rounds < 1) die("--mib, --piece and --rounds must be positive");
    if (base.empty()) {
        const char* t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/vrqbench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("cannot create a folder in " + base);
    const std::string dir = tmpl;
    const size_t total = mib * 1024 * 1024, piece = pieceKib * 1024;
    std::vector<char> data(piece), back(piece);
    for (size_t i = 0; i < piece; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

    // Through the API, into a store in the same folder.
    const std::string store = dir + "/store", opt = dir + "/bench.opt";
    try {
        vrq::Store::create(store, vrq::StoreSettings{});
        vrq::Store(store).addNode("BENCH", "bench-password", false, true);
        vrq::addStanza(opt, vrq::Stanza{"BENCH", store});
    } catch (const vrq::Error& e) {
        die("cannot set up the store: " + e.detail);
    }
    uint32_t h = 0;
    vlqApiVersion v{4, 2, 1};
    check(vlqInit(&h, &v, "BENCH", nullptr, "bench-password", "BENCH", opt.c_str(), "-se=BENCH"), "vlqInit");
    vlqRegFSData reg{};
    reg.stVersion = 1;
    reg.fsName = "bench";
    reg.fsType = "BENCH";
    check(vlqRegisterFS(h, &reg), "vlqRegisterFS");

    // Rounds alternate plain and API runs; the best of each counts, so a
    // warm-up or a neighbour's burst does not decide the comparison.
    double pw = 0, pr = 0, aw = 0, ar = 0;
    const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    for (int round = 0; round < rounds; ++round) {
        auto runPlain = [&] {
            const std::string plain = dir + "/plain.dat";
            auto t0 = Clock::now();
            int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) die("cannot create " + plain);
            for (size_t off = 0; off < total; off += piece)
                if (::write(fd, data.data(), piece) != static_cast<ssize_t>(piece)) die("write failed");
            ::fsync(fd);
            ::close(fd);
            auto t1 = Clock::now();
            dropCache(plain);
            auto t2 = Clock::now();
            fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
            size_t got = 0;
            while (true) {
                ssize_t n = ::read(fd, back.data(), piece);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            ::close(fd);
            auto t3 = Clock::now();
            if (got != total) die("plain read came up short");
            ::unlink(plain.c_str());
            pw = std::max(pw, mb / seconds(t0, t1));
            pr = std::max(pr, mb / seconds(t2, t3));

        };
        auto runApi = [&] {
            vlqObjName name{};
            std::strcpy(name.fs, "bench");
            std::snprintf(name.ll, sizeof name.ll, "\\large%d", round);
            name.objType = VLQ_OBJ_FILE;
            vlqSndArchiveData snd{1, "benchmark object"};
            vlqObjAttr attr{};
            attr.stVersion = 2;
            attr.sizeEstimate = vlqU64{static_cast<uint32_t>(uint64_t(total) >> 32), static_cast<uint32_t>(total)};
            auto s0 = Clock::now();
            check(vlqBeginTxn(h), "vlqBeginTxn");
            check(vlqSendObj(h, stArchiveMountWait, &snd, &name, &attr, nullptr), "vlqSendObj");
            for (size_t off = 0; off < total;) {
                vlqDataBlk b{1, static_cast<uint32_t>(piece), static_cast<uint32_t>(piece), data.data()};
                check(vlqSendData(h, &b), "vlqSendData");
                off += b.numBytes;
            }
            check(vlqEndSendObj(h), "vlqEndSendObj");
            uint16_t reason = 0;
            check(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), "vlqEndTxn");
            auto s1 = Clock::now();
            vlqObjName pat = name;
            vlqQryArchiveData q{};
            q.stVersion = 1;
            q.objName = &pat;
            q.insDateUpperBound.year = 65535;
            q.expDateUpperBound.year = 65535;
            check(vlqBeginQuery(h, qtArchive, &q), "vlqBeginQuery");
            vlqArchiveResp resp{};
            resp.stVersion = 2;
            vlqDataBlk qb{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};
            if (vlqGetNextQObj(h, &qb) != VLQ_RC_MORE_DATA) die("object not found");
            vlqEndQuery(h);
            uint64_t id = (uint64_t{resp.objId.hi} << 32) | resp.objId.lo;
            dropCache(store + "/" + vrq::Store::dataRelPath(static_cast<int64_t>(id)));
            auto s2 = Clock::now();
            vlqGetList list{2, 1, &resp.objId, nullptr};
            check(vlqBeginGetData(h, 1, gtArchive, &list), "vlqBeginGetData");
            int16_t rc = vlqGetObj(h, &resp.objId, nullptr);
            size_t got = 0;
            while (rc == VLQ_RC_MORE_DATA) {
                vlqDataBlk b{1, static_cast<uint32_t>(piece), 0, back.data()};
                rc = vlqGetData(h, &b);
                got += b.numBytes;
            }
            vlqEndGetObj(h);
            vlqEndGetData(h);
            auto s3 = Clock::now();
            if (rc != VLQ_RC_FINISHED || got != total) die("API read came up short");
            aw = std::max(aw, mb / seconds(s0, s1));
            ar = std::max(ar, mb / seconds(s2, s3));
        };
        // Alternate which runs first, so neither gains from the order.
        if (round % 2 == 0) {
            runPlain();
            runApi();
        } else {
            runApi();
            runPlain();
        }
    }
    vlqTerminate(h);

    std::printf("object %zu MiB in pieces of %zu KiB, best of %d rounds, folder %s\n", mib, pieceKib, rounds,
                dir.c_str());
    std::printf("%-8s %12s %12s %8s\n", "", "plain MiB/s", "API MiB/s", "API/plain");
    std::printf("%-8s %12.1f %12.1f %8.2f\n", "send", pw, aw, aw / pw);
    std::printf("%-8s %12.1f %12.1f %8.2f\n", "get", pr, ar, ar / pr);

    removeTree(dir);
    return 0;
}
