// Send and get throughput of one large object through the storage API,
// against writing and reading the same bytes with plain file I/O in the
// same folder (so on the same disk).  Both sides flush to disk before the
// clock stops and drop their pages from the cache before reading.  Every
// round is printed; the summary gives the minimum and the median of the
// rounds and the CPU time per GB beside the throughput.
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
#include <map>
#include <string>
#include <vector>

#include "bench/vrqapi/bench-support.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

using vrqbench::Clock;
using vrqbench::cpuSeconds;
using vrqbench::seconds;

const char* kUsage = "usage: bench_vrqapi_throughput [--dir DIR] [--mib N] [--piece KIB] [--rounds N]";

// One measured direction of one side: MiB/s and CPU seconds per GB of each round.
struct Figures {
    vrqbench::Series rate, cpuPerGb;
    void add(double mib, double wall, double cpu) {
        rate.add(mib / wall);
        cpuPerGb.add(cpu / (mib * 1024 * 1024 / 1e9));
    }
};

using vrqbench::check;
using vrqbench::die;
using vrqbench::removeTree;

void dropCache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args = {
        {"dir", ""}, {"mib", "256"}, {"piece", "1024"}, {"rounds", "3"}};
    vrqbench::parseOptions(argc, argv, kUsage, args);
    const std::string base = vrqbench::baseFolder(args["dir"]);
    const size_t mib = vrqbench::positive(args, "mib", kUsage),
                 pieceKib = vrqbench::positive(args, "piece", kUsage);
    const int rounds = static_cast<int>(vrqbench::positive(args, "rounds", kUsage));
    const std::string dir = vrqbench::makeBenchFolder(base);
    const size_t total = mib * 1024 * 1024, piece = pieceKib * 1024;
    std::vector<char> data(piece), back(piece);
    for (size_t i = 0; i < piece; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

    // Through the API, into a store in the same folder.
    const std::string store = dir + "/store", opt = dir + "/bench.opt";
    const uint32_t h = vrqbench::openBenchStore(store, opt, "bench");

    // Rounds alternate plain and API runs, and which goes first; the median
    // of each counts, so a warm-up or a neighbour's burst does not decide it.
    Figures pw, pr, aw, ar;
    std::printf("round  plain send  API send  plain get   API get  (MiB/s)\n");
    const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    for (int round = 0; round < rounds; ++round) {
        auto runPlain = [&] {
            const std::string plain = dir + "/plain.dat";
            const double c0 = cpuSeconds();
            auto t0 = Clock::now();
            int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) die("cannot create " + plain);
            for (size_t off = 0; off < total; off += piece)
                if (::write(fd, data.data(), piece) != static_cast<ssize_t>(piece)) die("write failed");
            ::fsync(fd);
            ::close(fd);
            auto t1 = Clock::now();
            const double c1 = cpuSeconds();
            dropCache(plain);
            const double c2 = cpuSeconds();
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
            const double c3 = cpuSeconds();
            if (got != total) die("plain read came up short");
            ::unlink(plain.c_str());
            pw.add(mb, seconds(t0, t1), c1 - c0);
            pr.add(mb, seconds(t2, t3), c3 - c2);
        };
        auto runApi = [&] {
            vlqObjName name{};
            std::strcpy(name.fs, "bench");
            std::snprintf(name.ll, sizeof name.ll, "\\large%d", round);
            name.objType = VLQ_OBJ_FILE;
            vlqSndArchiveData snd{1, "benchmark object"};
            vlqObjAttr attr{};
            attr.stVersion = 2;
            attr.sizeEstimate =
                vlqU64{static_cast<uint32_t>(uint64_t(total) >> 32), static_cast<uint32_t>(total)};
            const double c0 = cpuSeconds();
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
            const double c1 = cpuSeconds();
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
            const double c2 = cpuSeconds();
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
            const double c3 = cpuSeconds();
            if (rc != VLQ_RC_FINISHED || got != total) die("API read came up short");
            aw.add(mb, seconds(s0, s1), c1 - c0);
            ar.add(mb, seconds(s2, s3), c3 - c2);
        };
        // Alternate which runs first, so neither gains from the order.
        if (round % 2 == 0) {
            runPlain();
            runApi();
        } else {
            runApi();
            runPlain();
        }
        std::printf("%5d %11.1f %9.1f %10.1f %9.1f\n", round + 1, pw.rate.last(), aw.rate.last(),
                    pr.rate.last(), ar.rate.last());
    }
    vlqTerminate(h);

    std::printf("object %zu MiB in pieces of %zu KiB, %d rounds, folder %s\n", mib, pieceKib, rounds,
                dir.c_str());
    std::printf("%-12s %10s %10s %12s\n", "", "min MiB/s", "median", "CPU s/GB");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-12s %10.1f %10.1f %12.3f\n", name, f.rate.min(), f.rate.median(), f.cpuPerGb.median());
    };
    row("plain send", pw);
    row("API send", aw);
    row("plain get", pr);
    row("API get", ar);
    std::printf("API/plain (medians): send %.2f, get %.2f\n", aw.rate.median() / pw.rate.median(),
                ar.rate.median() / pr.rate.median());

    removeTree(dir);
    return 0;
}
