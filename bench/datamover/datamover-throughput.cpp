// Backup and restore through datamover and the real service kestel -console into a vrqadm store,
// each row beside cp -r + sync of the same files, all from one run on one file system with the pages
// of the sources evicted before every step:
//   - the fixed cost of a run: one file of 1 MiB with SESSIONS 1, four with SESSIONS 4;
//   - the marginal rates: 1280 MiB minus 256 MiB in 32 MiB files, against cp the same way;
//   - SESSIONS 4 against SESSIONS 1 on 1 GiB in 272 files (16 of 48 MiB, 256 of 1 MiB);
//   - 256 files of 1 MiB: the time beyond the fixed cost.
//
//   bench_datamover [--dir <folder>] [--scale <divisor>]
// The folder (default TMPDIR, else /tmp) holds the data (about 2.3 GiB), the store and the copies;
// --scale divides the sizes of the large files and the count of the small ones. BENCH_WRAP (say
// "/usr/bin/strace -f -o trace-{}") runs datamover under a tool; "{}" becomes the function.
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

using kvzbench::evict;
using kvzbench::timed;

namespace {

constexpr double kMiB = 1048576.0;

struct Files {
    explicit Files(fs::path r) : root(std::move(r)) {}
    fs::path root;  // what cp -r copies
    std::vector<std::string> paths;
    double bytes = 0;
};

// A backup and the restore of what it saved, each to the end of its writes.
struct Times {
    double backup = 0;
    double restore = 0;
};

std::string loadText() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

class Bench {
  public:
    explicit Bench(std::vector<std::string> wrap) : wrap_(std::move(wrap)), work_(kestel_.folder()) {
        std::ofstream(work_ / "pw") << kvztest::KestelProcess::kPassword << "\n";
        kestel_.writeProfile("", 1);
        kestel_.start();
        // The accept loop pauses after the start's probe connection: let that pass off the clock.
        datamover({"-f", "password"}, (work_ / "pw").string());
    }
    ~Bench() { kestel_.stop(); }

    const fs::path& work() const { return work_; }

    // Backs `set` up with `sessions` sessions and restores it into a fresh folder; false after a
    // failed step (reported) or a restore that does not match.
    bool run(const Files& set, int sessions, Times& t) {
        if (sessions != sessions_) {
            kestel_.writeProfile("", sessions);
            sessions_ = sessions;
        }
        {
            std::ofstream list(work_ / "backup.lst");
            for (const std::string& f : set.paths) list << '"' << f << "\"\n";
        }
        // Each backup writes a fresh output list: the restore list is made from it alone.
        fs::remove(work_ / "saved.lst");
        bool ok = false;
        evict({set.root});
        t.backup = timed(
            [&] {
                return datamover({"-f", "backup", "-i", (work_ / "backup.lst").string(), "-o",
                                  (work_ / "saved.lst").string()});
            },
            ok);
        if (!ok) return false;
        const fs::path restored = work_ / "restored";
        fs::remove_all(restored);
        fs::create_directories(restored);
        {
            std::ofstream restore(work_ / "restore.lst");
            std::ifstream saved(work_ / "saved.lst");
            for (std::string line; std::getline(saved, line);) {
                if (line.rfind("#SAVED ", 0) != 0) continue;
                const size_t blank = line.find(' ', 7);
                restore << line.substr(7, blank - 7) << " \"" << line.substr(blank + 1) << "\" \""
                        << restored.string() << "\"\n";
            }
        }
        evict({work_ / "store"});
        t.restore = timed(
            [&] {
                return datamover({"-f", "restore", "-i", (work_ / "restore.lst").string()});
            },
            ok);
        if (!ok) return false;
        const bool same = sameSizes(set, restored);
        fs::remove_all(restored);
        return same;
    }

  private:
    bool datamover(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> env = kestel_.clientEnvironment();
        env.insert(env.end(), {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        args.insert(args.end(), {"-p", kestel_.profile(), "-c"});
        const std::string function = args[1];
        std::string program = kvztest::KestelProcess::program("datamover");
        if (!wrap_.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), wrap_.begin() + 1, wrap_.end());
            program = wrap_.front();
            for (std::string& word : args)
                if (const size_t at = word.find("{}"); at != std::string::npos) word.replace(at, 2, function);
        }
        const kvztest::ProgramResult r = kvztest::runProgram(program, args, env, work_.string(), input);
        // Exit 1 is a run with warnings only (no performance monitor listening, for one).
        if (r.code > 1)
            std::fprintf(stderr, "datamover %s: exit %d\n%s%s", function.c_str(), r.code, r.out.c_str(),
                         r.err.c_str());
        return r.code <= 1;
    }

    // Every file of the set came back into `restored` (by its name) with its size.
    static bool sameSizes(const Files& set, const fs::path& restored) {
        for (const std::string& f : set.paths) {
            std::error_code ec;
            const fs::path back = restored / fs::path(f).filename();
            if (fs::file_size(back, ec) != fs::file_size(f)) {
                std::fprintf(stderr, "%s was not restored with its size\n", back.c_str());
                return false;
            }
        }
        return true;
    }

    kvztest::KestelProcess kestel_;
    std::vector<std::string> wrap_;
    fs::path work_;
    int sessions_ = 1;
};

double cpSeconds(const Files& set, const fs::path& work) {
    return kvzbench::copyBaseline(set.root, work / "copy");
}

// "x.xx s" with two places.
std::string sec(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

std::string num(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

void row(const std::string& what, const std::string& datamover, const std::string& cp,
         const std::string& goal) {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), datamover.c_str(), cp.c_str(), goal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int scale = 1;
    kvzbench::parseOptions(argc, argv, "usage: bench_datamover [--dir <folder>] [--scale <divisor>]",
                           {{"scale", &scale}});
    std::vector<std::string> wrap;
    if (const char* w = std::getenv("BENCH_WRAP")) {
        std::istringstream words(w);
        for (std::string word; words >> word;) wrap.push_back(word);
    }
    const std::string loadBefore = loadText();
    Bench bench(wrap);
    const fs::path data = bench.work() / "data";

    // The data: mixed/ (16 large files and small/ with 256 of 1 MiB), b256/ (8 files of 32 MiB) and
    // b1280/ (the same 8 as hard links and 32 more).
    kvzbench::RandomFiles random;
    const size_t large48 = static_cast<size_t>(std::max(1, 48 / scale));
    const size_t large32 = static_cast<size_t>(std::max(1, 32 / scale));
    const int smallCount = std::max(4, 256 / scale);
    Files mixed(data / "mixed"), small(data / "mixed" / "small"), one(data / "one"), four(data / "four");
    Files b256(data / "b256"), b1280(data / "b1280");
    fs::create_directories(small.root);
    for (const fs::path& d : {one.root, four.root, b256.root, b1280.root}) fs::create_directories(d);
    auto add = [](Files& set, const fs::path& path, double bytes) {
        set.paths.push_back(path.string());
        set.bytes += bytes;
    };
    for (int i = 0; i < 16; ++i) {
        const fs::path p = mixed.root / ("large-" + std::to_string(i));
        add(mixed, p, random.write(p, large48));
    }
    for (int i = 0; i < smallCount; ++i) {
        const fs::path p = small.root / ("file-" + std::to_string(i));
        const double bytes = random.write(p, 1);
        add(mixed, p, bytes);
        add(small, p, bytes);
    }
    // The fixed-cost sets are files of their own, so that no other set shares their pages.
    for (int i = 0; i < 4; ++i) {
        const fs::path p = four.root / ("file-" + std::to_string(i));
        add(four, p, random.write(p, 1));
    }
    add(one, one.root / "file-0", random.write(one.root / "file-0", 1));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file-" + std::to_string(i);
        if (i < 8) {
            const double bytes = random.write(b256.root / name, large32);
            add(b256, b256.root / name, bytes);
            fs::create_hard_link(b256.root / name, b1280.root / name);
            add(b1280, b1280.root / name, bytes);
        } else {
            add(b1280, b1280.root / name, random.write(b1280.root / name, large32));
        }
    }
    std::printf("data in %s; load average before: %s\n", bench.work().c_str(), loadBefore.c_str());

    Times t1, t4, m256, m1280, mix1, mix4, s256;
    struct Step {
        const char* name;
        const Files& set;
        int sessions;
        Times& times;
    };
    const Step steps[] = {
        {"1 file, SESSIONS 1", one, 1, t1},
        {"256 files of 1 MiB", small, 1, s256},
        {"b256", b256, 1, m256},
        {"b1280", b1280, 1, m1280},
        {"1 GiB in 272 files, SESSIONS 1", mixed, 1, mix1},
        {"4 files, SESSIONS 4", four, 4, t4},
        {"1 GiB in 272 files, SESSIONS 4", mixed, 4, mix4},
    };
    // BENCH_ONLY names the steps to run (as printed, for example "b256;b1280"); no table then.
    const char* only = std::getenv("BENCH_ONLY");
    for (const Step& s : steps) {
        if (only && std::string(only).find(s.name) == std::string::npos) continue;
        if (!bench.run(s.set, s.sessions, s.times)) {
            std::fprintf(stderr, "step %s failed\n", s.name);
            return 1;
        }
        std::printf("  %s: backup %s, restore %s\n", s.name, sec(s.times.backup).c_str(),
                    sec(s.times.restore).c_str());
        std::fflush(stdout);
    }
    if (only) return 0;
    const double cpOne = cpSeconds(one, bench.work());
    const double cpFour = cpSeconds(four, bench.work());
    const double cp256 = cpSeconds(b256, bench.work());
    const double cp1280 = cpSeconds(b1280, bench.work());
    const double cpMixed = cpSeconds(mixed, bench.work());
    const double cpSmall = cpSeconds(small, bench.work());

    const double marginalBytes = (b1280.bytes - b256.bytes) / 1e6;
    const double cpMarginal = marginalBytes / (cp1280 - cp256);
    const double backupMarginal = marginalBytes / (m1280.backup - m256.backup);
    const double restoreMarginal = marginalBytes / (m1280.restore - m256.restore);

    std::printf("\n| what | datamover | cp -r + sync | goal |\n|---|---|---|---|\n");
    row("fixed cost of a run, SESSIONS 1 (1 file of 1 MiB)",
        "backup " + sec(t1.backup) + ", restore " + sec(t1.restore), sec(cpOne),
        "the sum of the specified pauses");
    row("the same with SESSIONS 4 (4 files of 1 MiB)",
        "backup " + sec(t4.backup) + " (" + num("%.2f", t4.backup / t1.backup) + " x), restore " +
            sec(t4.restore) + " (" + num("%.2f", t4.restore / t1.restore) + " x)",
        sec(cpFour), "at most 1.15 x the 1-session run");
    row("marginal backup rate (" + num("%.0f", b1280.bytes / kMiB) + " MiB minus " +
            num("%.0f", b256.bytes / kMiB) + " MiB, " + std::to_string(large32) + " MiB files)",
        num("%.0f MB/s", backupMarginal) + " (" + num("%.2f", backupMarginal / cpMarginal) + " x cp)",
        num("%.0f MB/s", cpMarginal) + " (" + sec(cp256) + ", " + sec(cp1280) + ")", "at least 0.9 x");
    row("marginal restore rate, the same way",
        num("%.0f MB/s", restoreMarginal) + " (" + num("%.2f", restoreMarginal / cpMarginal) + " x cp)",
        num("%.0f MB/s", cpMarginal), "at least 0.9 x");
    row("SESSIONS 4 against SESSIONS 1, " + num("%.0f", mixed.bytes / kMiB) + " MiB in " +
            std::to_string(mixed.paths.size()) + " files",
        "backup " + sec(mix1.backup) + " / " + sec(mix4.backup) + " = " +
            num("%.2f", mix1.backup / mix4.backup) + " x, restore " + sec(mix1.restore) + " / " +
            sec(mix4.restore) + " = " + num("%.2f", mix1.restore / mix4.restore) + " x",
        sec(cpMixed), "at least 1.0 x");
    row(std::to_string(small.paths.size()) + " files of 1 MiB, time beyond the fixed cost",
        "backup " + sec(s256.backup - t1.backup) + ", restore " + sec(s256.restore - t1.restore),
        sec(cpSmall), "at most 0.7 s");
    std::printf("\nload average after: %s\n", loadText().c_str());
    return 0;
}
