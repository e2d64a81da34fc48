// What the store alone needs per small file of a backup: each file is sent as a backup sends it,
// its data object in one transaction (blocks of 32 KiB and a 20-byte header) and its empty stub
// in a second, every commit durable. The data comes from memory, so the figure holds no reading;
// beside it the same bytes written as plain files with one fsync each, and cp -r + sync of the
// files from a cold cache. Every round is printed; the summary gives the medians.
//
//   bench_vrqapi_small_objects [--dir DIR] [--files N] [--mib N] [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/support/throughput.h"
#include "bench/vrqapi/bench-support.h"

namespace {

using vrqbench::check;
using vrqbench::Clock;
using vrqbench::die;
using vrqbench::seconds;

const char* kUsage = "usage: bench_vrqapi_small_objects [--dir DIR] [--files N] [--mib N] [--rounds N]";

constexpr uint32_t kBlock = 32768 + 20;

void sendObject(uint32_t h, const char* fs, const std::string& ll, const std::vector<char>& data) {
    vlqObjName name{};
    std::snprintf(name.fs, sizeof name.fs, "%s", fs);
    std::snprintf(name.ll, sizeof name.ll, "%s", ll.c_str());
    name.objType = VLQ_OBJ_FILE;
    vlqSndArchiveData snd{1, "benchmark object"};
    vlqObjAttr attr{};
    attr.stVersion = 2;
    attr.sizeEstimate = vlqU64{0, static_cast<uint32_t>(data.size())};
    check(vlqBeginTxn(h), "vlqBeginTxn");
    check(vlqSendObj(h, stArchiveMountWait, &snd, &name, &attr, nullptr), "vlqSendObj");
    for (size_t off = 0; off < data.size(); off += kBlock) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - off));
        vlqDataBlk b{1, n, n, const_cast<char*>(data.data() + off)};
        check(vlqSendData(h, &b), "vlqSendData");
    }
    check(vlqEndSendObj(h), "vlqEndSendObj");
    uint16_t reason = 0;
    check(vlqEndTxn(h, VLQ_VOTE_COMMIT, &reason), "vlqEndTxn");
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args = {{"dir", ""}, {"files", "256"}, {"mib", "1"}, {"rounds", "3"}};
    vrqbench::parseOptions(argc, argv, kUsage, args);
    const std::string base = vrqbench::baseFolder(args["dir"]);
    const size_t files = vrqbench::positive(args, "files", kUsage),
                 mib = vrqbench::positive(args, "mib", kUsage);
    const int rounds = static_cast<int>(vrqbench::positive(args, "rounds", kUsage));
    const std::string dir = vrqbench::makeBenchFolder(base);

    // The object as the backup stores it: whole blocks, each with its header.
    const size_t blocks = mib * 32;
    std::vector<char> data(blocks * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    kvzbench::RandomFiles random;
    const std::filesystem::path source = dir + "/source";
    std::filesystem::create_directories(source);
    for (size_t i = 0; i < files; ++i) random.write(source / ("file-" + std::to_string(i)), mib);

    const std::string store = dir + "/store", opt = dir + "/bench.opt";
    const uint32_t h = vrqbench::openBenchStore(store, opt, "kvz");
    vlqRegFSData reg{};
    reg.stVersion = 1;
    reg.fsName = "kvzmux";
    reg.fsType = "BENCH";
    check(vlqRegisterFS(h, &reg), "vlqRegisterFS");
    const std::vector<char> none;

    vrqbench::Series api, plain, cp;
    std::printf("round  store (2 txns a file)  plain files + fsync  cp -r + sync  (s)\n");
    for (int round = 0; round < rounds; ++round) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < files; ++i) {
            const std::string ll = "\\r" + std::to_string(round) + "-" + std::to_string(i);
            sendObject(h, "kvz", ll, data);
            sendObject(h, "kvzmux", ll, none);
        }
        api.add(seconds(t0, Clock::now()));

        const std::string plainDir = dir + "/plain";
        std::filesystem::create_directories(plainDir);
        ::sync();
        const auto p0 = Clock::now();
        for (size_t i = 0; i < files; ++i) {
            const std::string p = plainDir + "/" + std::to_string(i);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) die("cannot create " + p);
            for (size_t off = 0; off < data.size(); off += kBlock)
                if (::write(fd, data.data() + off, kBlock) != static_cast<ssize_t>(kBlock))
                    die("write failed");
            ::fsync(fd);
            ::close(fd);
        }
        plain.add(seconds(p0, Clock::now()));
        vrqbench::removeTree(plainDir);

        cp.add(kvzbench::copyBaseline(source, dir + "/copy"));
        std::printf("%5d %22.3f %20.3f %13.3f\n", round + 1, api.last(), plain.last(), cp.last());
    }
    vlqTerminate(h);
    std::printf("%zu files of %zu MiB, %d rounds, folder %s\n", files, mib, rounds, dir.c_str());
    std::printf(
        "medians: store %.3f s (%.2f ms a file), plain files with fsync %.3f s, cp -r + sync %.3f s\n",
        api.median(), api.median() * 1000 / static_cast<double>(files), plain.median(), cp.median());
    vrqbench::removeTree(dir);
    return 0;
}
