// Backup and restore through datamover and the real service against cp -r and sync: a seeded
// random data set (by default 16 files of 192 MiB and 1024 of 1 MiB, 4 GiB) on one file system,
// its pages evicted before every run; SESSIONS 1 and 4. Prints MB/s and the ratios to cp.
//
//   bench_datamover [--dir <folder>] [--scale <divisor>] [--sessions <n>]
// The folder (default TMPDIR, else /tmp) holds the data, the copies and the store. --sessions runs
// only that session count. BENCH_WRAP (say "/usr/bin/strace -f -o trace-{}") runs datamover under
// a tool; "{}" becomes the function (backup, restore, password).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/throughput.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace fs = std::filesystem;

using kvzbench::againstCp;
using kvzbench::evict;
using kvzbench::timed;

namespace {

struct DataSet {
    std::vector<std::string> files;
    double bytes = 0;
};

DataSet makeData(const fs::path& dir, int scale) {
    DataSet set;
    kvzbench::RandomFiles random;
    auto write = [&](const fs::path& path, size_t mib) {
        set.bytes += random.write(path, mib);
        set.files.push_back(path.string());
    };
    fs::create_directories(dir / "small");
    for (int i = 0; i < 16; ++i) write(dir / ("large-" + std::to_string(i)), std::max(1, 192 / scale));
    for (int i = 0; i < 1024 / scale; ++i) write(dir / "small" / ("file-" + std::to_string(i)), 1);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    int scale = 1;
    int onlySessions = 0;
    kvzbench::parseOptions(argc, argv,
                           "usage: bench_datamover [--dir <folder>] [--scale <divisor>] [--sessions <n>]",
                           {{"scale", &scale}, {"sessions", &onlySessions}});
    const std::vector<int> sessionCounts =
        onlySessions > 0 ? std::vector<int>{onlySessions} : std::vector<int>{1, 4};
    std::vector<std::string> wrap;
    if (const char* w = std::getenv("BENCH_WRAP")) {
        std::istringstream words(w);
        for (std::string word; words >> word;) wrap.push_back(word);
    }
    kvztest::KestelProcess kestel;
    const fs::path work = kestel.folder();
    const DataSet data = makeData(work / "data", scale);
    std::printf("data: %zu files, %.0f MiB in %s\n", data.files.size(), data.bytes / 1048576.0, work.c_str());

    bool ok = false;
    const double cpSeconds = kvzbench::copyBaseline(work / "data", work / "copy");
    const double cpRate = data.bytes / 1e6 / cpSeconds;
    std::printf("cp -r + sync: %.1f s, %.1f MB/s\n", cpSeconds, cpRate);

    {
        std::ofstream list(work / "backup.lst");
        for (const std::string& f : data.files) list << '"' << f << "\"\n";
    }
    std::ofstream(work / "pw") << kvztest::KestelProcess::kPassword << "\n";
    double oneSession = 0;
    for (int sessions : sessionCounts) {
        kestel.writeProfile("", sessions);
        kestel.start();
        std::vector<std::string> env = kestel.clientEnvironment();
        env.insert(env.end(), {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        auto dm = [&](std::vector<std::string> args, const std::string& input = "") {
            args.insert(args.end(), {"-p", kestel.profile(), "-c"});
            const std::string function = args[1];
            std::string program = kvztest::KestelProcess::program("datamover");
            if (!wrap.empty()) {
                args.insert(args.begin(), program);
                args.insert(args.begin(), wrap.begin() + 1, wrap.end());
                program = wrap.front();
                for (std::string& word : args)
                    if (const size_t at = word.find("{}"); at != std::string::npos)
                        word.replace(at, 2, function);
            }
            const kvztest::ProgramResult r = kvztest::runProgram(program, args, env, work.string(), input);
            // Exit 1 is a run with warnings only (no performance monitor listening, for one).
            if (r.code > 1)
                std::fprintf(stderr, "datamover %s: exit %d\n%s%s", function.c_str(), r.code, r.out.c_str(),
                             r.err.c_str());
            return r.code <= 1;
        };
        if (!dm({"-f", "password"}, (work / "pw").string())) return 1;
        evict({work / "data"});
        const double backupSeconds = timed(
            [&] {
                return dm({"-f", "backup", "-i", (work / "backup.lst").string(), "-o",
                           (work / "saved.lst").string()});
            },
            ok);
        if (!ok) return 1;
        std::ofstream restore(work / "restore.lst");
        std::ifstream saved(work / "saved.lst");
        for (std::string line; std::getline(saved, line);) {
            if (line.rfind("#SAVED ", 0) != 0) continue;
            const size_t blank = line.find(' ', 7);
            restore << line.substr(7, blank - 7) << " \"" << line.substr(blank + 1) << "\" "
                    << (work / "restored").string() << "\n";
        }
        restore.close();
        fs::create_directories(work / "restored");
        evict({work / "store"});
        const double restoreSeconds = timed(
            [&] {
                return dm({"-f", "restore", "-i", (work / "restore.lst").string()});
            },
            ok);
        if (!ok) return 1;
        const double backupRate = data.bytes / 1e6 / backupSeconds;
        if (sessions == 1) oneSession = backupRate;
        std::printf("SESSIONS %d: backup %s; restore %s\n", sessions,
                    againstCp(backupSeconds, data.bytes, cpRate).c_str(),
                    againstCp(restoreSeconds, data.bytes, cpRate).c_str());
        if (sessions == 4 && oneSession > 0)
            std::printf("four sessions against one: %.2f x\n", backupRate / oneSession);
        fs::remove_all(work / "restored");
        kestel.stop();
    }
    std::printf(
        "goals: backup >= 85 %% of cp, restore >= 90 %%, four sessions >= 3 x one where the disk allows\n");
    return 0;
}
