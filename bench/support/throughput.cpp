/*
 * Shared steps of the throughput benchmarks: reading options, writing random files, emptying the
 * page cache, timing a step and setting its rate against cp. A benchmark evicts the source, runs
 * the work through timed, and passes the seconds to againstCp with the rate it derived from
 * copyBaseline. Both sides include a final sync, which is what makes them comparable.
 */
#include "bench/support/throughput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/os/process.h"

namespace fs = std::filesystem;

namespace kvzbench {

// Each option needs a value; an unknown one, or one that comes last without a value, prints the
// usage and exits with 2. Numbers below 1 and text that is no number become 1.
void parseOptions(int argc, char** argv, const char* usage,
                  const std::vector<std::pair<std::string, int*>>& numbers) {
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool known = false;
        if (i + 1 < argc) {
            if (a == "--dir") {
                dir = argv[++i];
                known = true;
            }
            for (const auto& [name, value] : numbers) {
                // Once an option has matched, i already stands on its value; the check on known
                // keeps a second match from taking another argument.
                if (known || a != "--" + name) continue;
                *value = std::max(1, std::atoi(argv[++i]));
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "%s\n", usage);
            std::exit(2);
        }
    }
    if (!dir.empty()) ::setenv("TMPDIR", dir.c_str(), 1);
}

// The returned size holds only if block_ is 1 MiB, which is 131072 words of 8 bytes.
double RandomFiles::write(const fs::path& path, size_t mib) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
        for (uint64_t& w : block_) w = random_();
        out.write(reinterpret_cast<const char*>(block_.data()),
                  static_cast<std::streamsize>(block_.size() * 8));
    }
    return static_cast<double>(mib) * 1048576.0;
}

// The sync comes first because dirty pages would stay cached. Roots that do not exist and files
// that cannot be opened are passed over.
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

// The time is returned even when the step fails, so check ok before using it.
double timed(const std::function<bool()>& step, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = step();
    ::sync();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The target must not exist yet, or cp -r would copy into it as a subfolder. It is removed after
// the clock has stopped.
double copyBaseline(const fs::path& from, const fs::path& to) {
    bool ok = false;
    evict({from});
    const double seconds = timed(
        [&] {
            return kvz::os::runProcess({"/bin/cp", "-r", from.string(), to.string()}) == 0;
        },
        ok);
    fs::remove_all(to);
    return seconds;
}

// For example, 1e9 bytes in 5 s are 200 MB/s, which is 80 % of a cp rate of 250.
std::string againstCp(double seconds, double bytes, double cpRate, int decimals) {
    const double rate = bytes / 1e6 / seconds;
    char text[128];
    std::snprintf(text, sizeof text, "%.*f s, %.1f MB/s (%.0f %% of cp)", decimals, seconds, rate,
                  100 * rate / cpRate);
    return text;
}

}  // namespace kvzbench
