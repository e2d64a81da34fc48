// What the throughput benchmarks share: their command line, a seeded random data set, dropping
// the page cache of what a run reads, timing a step to the end of its writes, and the cp -r
// baseline every figure is set against. Single-threaded; failures print and end the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kvzbench {

// "--dir <folder>" and whole-number options ("--scale 4"), each at least 1, over the defaults the
// pointers hold. Anything else prints `usage` and ends the program with 2. A folder given becomes
// TMPDIR, where the benchmark's own folder is made.
void parseOptions(int argc, char** argv, const char* usage,
                  const std::vector<std::pair<std::string, int*>>& numbers);

// Files of random bytes from one seeded generator, so that every run writes the same data set.
class RandomFiles {
  public:
    // Writes `mib` MiB to `path`, replacing it; the bytes written.
    double write(const std::filesystem::path& path, size_t mib);

  private:
    std::mt19937_64 random_{20261215};
    std::vector<uint64_t> block_ = std::vector<uint64_t>(1 << 17);  // 1 MiB
};

// Writes everything out, then drops the pages of every file under the folders that exist.
void evict(const std::vector<std::filesystem::path>& roots);

// Runs `step` and syncs; the seconds taken, and into `ok` what the step returned.
double timed(const std::function<bool()>& step, bool& ok);

// Copies `from` to `to` with cp -r from a cold cache, syncs and removes the copy again; the seconds
// taken.
double copyBaseline(const std::filesystem::path& from, const std::filesystem::path& to);

// "<seconds> s, <MB/s> MB/s (<percent> % of cp)" for `bytes` moved in `seconds`, the seconds with
// `decimals` places.
std::string againstCp(double seconds, double bytes, double cpRate, int decimals = 1);

}  // namespace kvzbench
