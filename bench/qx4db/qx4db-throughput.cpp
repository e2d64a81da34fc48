// Backup and restore of the simulated database through libkvzqx4.so and the real service against
// cp -r and sync: a seeded random database (by default 4 GiB: 8 files of 448 MiB and 512 of 1 MiB),
// its pages evicted before every run; 1 and 4 sessions. Prints MB/s and the ratios to cp.
//
//   bench_qx4db [--dir <folder>] [--scale <divisor>]
// The folder (default TMPDIR, else /tmp) holds the database, the copies and the store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/qx4-instance.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double makeData(const fs::path& dir, int scale) {
    std::mt19937_64 random(20261215);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    double bytes = 0;
    auto write = [&](const fs::path& path, size_t mib) {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < mib; ++i) {
            for (uint64_t& w : block) w = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
        bytes += static_cast<double>(mib) * 1048576.0;
    };
    fs::create_directories(dir / "small");
    for (int i = 0; i < 8; ++i) write(dir / ("table-" + std::to_string(i)), std::max(1, 448 / scale));
    for (int i = 0; i < 512 / scale; ++i) write(dir / "small" / ("part-" + std::to_string(i)), 1);
    return bytes;
}

void evict(const std::vector<fs::path>& roots) {
    ::sync();
    for (const fs::path& root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

double timed(const std::function<bool()>& step, bool& ok) {
    const auto start = Clock::now();
    ok = step();
    ::sync();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string dirArg;
    int scale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dirArg = argv[++i];
        } else if (a == "--scale" && i + 1 < argc) {
            scale = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_qx4db [--dir <folder>] [--scale <divisor>]\n");
            return 2;
        }
    }
    if (!dirArg.empty()) ::setenv("TMPDIR", dirArg.c_str(), 1);
    kvztest::Qx4Instance instance(4);
    instance.start();
    if (instance.qx4({"create", "SAMPLE"}).code != 0) return 1;
    const fs::path db = instance.dbFolder();
    const double bytes = makeData(db / "tables", scale);
    std::printf("database: %.0f MiB in %s\n", bytes / 1048576.0, db.c_str());

    bool ok = false;
    evict({db});
    const fs::path copy = instance.kestel().file("copy");
    const double cpSeconds = timed(
        [&] {
            return kvz::os::runProcess({"/bin/cp", "-r", db.string(), copy.string()}) == 0;
        },
        ok);
    const double cpRate = bytes / 1e6 / cpSeconds;
    std::printf("cp -r + sync: %.1f s, %.1f MB/s\n", cpSeconds, cpRate);
    fs::remove_all(copy);

    for (int sessions : {1, 4}) {
        evict({db});
        std::string ts;
        const double backupSeconds = timed(
            [&] {
                const auto r = instance.qx4({"backup", "SAMPLE", "-n", std::to_string(sessions)});
                if (r.code != 0) std::fprintf(stderr, "backup: %s", r.output.c_str());
                ts = kvztest::Qx4Instance::timestampOf(r.output);
                return r.code == 0;
            },
            ok);
        if (!ok) return 1;
        evict({instance.kestel().store().storeDir()});
        const fs::path into = instance.kestel().file("restored");
        const double restoreSeconds = timed(
            [&] {
                const auto r = instance.qx4(
                    {"restore", "SAMPLE", "-t", ts, "-n", std::to_string(sessions), "--into", into.string()});
                if (r.code != 0) std::fprintf(stderr, "restore: %s", r.output.c_str());
                return r.code == 0;
            },
            ok);
        if (!ok) return 1;
        const double backupRate = bytes / 1e6 / backupSeconds;
        const double restoreRate = bytes / 1e6 / restoreSeconds;
        std::printf(
            "%d session(s): backup %.1f s, %.1f MB/s (%.0f %% of cp); restore %.1f s, %.1f MB/s (%.0f %% of "
            "cp)\n",
            sessions, backupSeconds, backupRate, 100 * backupRate / cpRate, restoreSeconds, restoreRate,
            100 * restoreRate / cpRate);
        fs::remove_all(into);
    }
    std::printf("goals: backup >= 80 %% of cp, restore >= 85 %%\n");
    return 0;
}
