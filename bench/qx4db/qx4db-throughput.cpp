// Backup and restore of the simulated database through libkvzqx4.so and the real service against
// cp -r and sync: a seeded random database (by default 4 GiB: 8 files of 448 MiB and 512 of 1 MiB),
// its pages evicted before every run; 1 and 4 sessions. Prints MB/s and the ratios to cp.
//
//   bench_qx4db [--dir <folder>] [--scale <divisor>]
// The folder (default TMPDIR, else /tmp) holds the database, the copies and the store.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/throughput.h"
#include "tests/support/qx4-instance.h"

namespace fs = std::filesystem;

using kvzbench::againstCp;
using kvzbench::evict;
using kvzbench::timed;

namespace {

double makeData(const fs::path& dir, int scale) {
    kvzbench::RandomFiles random;
    double bytes = 0;
    fs::create_directories(dir / "small");
    for (int i = 0; i < 8; ++i)
        bytes += random.write(dir / ("table-" + std::to_string(i)), std::max(1, 448 / scale));
    for (int i = 0; i < 512 / scale; ++i)
        bytes += random.write(dir / "small" / ("part-" + std::to_string(i)), 1);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int scale = 1;
    kvzbench::parseOptions(argc, argv, "usage: bench_qx4db [--dir <folder>] [--scale <divisor>]",
                           {{"scale", &scale}});
    kvztest::Qx4Instance instance(4);
    instance.start();
    if (instance.qx4({"create", "SAMPLE"}).code != 0) return 1;
    const fs::path db = instance.dbFolder();
    const double bytes = makeData(db / "tables", scale);
    std::printf("database: %.0f MiB in %s\n", bytes / 1048576.0, db.c_str());

    bool ok = false;
    const double cpSeconds = kvzbench::copyBaseline(db, instance.kestel().file("copy"));
    const double cpRate = bytes / 1e6 / cpSeconds;
    std::printf("cp -r + sync: %.1f s, %.1f MB/s\n", cpSeconds, cpRate);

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
        std::printf("%d session(s): backup %s; restore %s\n", sessions,
                    againstCp(backupSeconds, bytes, cpRate).c_str(),
                    againstCp(restoreSeconds, bytes, cpRate).c_str());
        fs::remove_all(into);
    }
    std::printf("goals: backup >= 80 %% of cp, restore >= 85 %%\n");
    return 0;
}
