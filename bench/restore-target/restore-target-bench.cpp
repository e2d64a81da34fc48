// Restores 200 MB (20 files of 10 MB) through staged restore targets into a folder, onto new names
// and over existing files of the same size, side by side, each flushed before it is published:
// prints the seconds of each and their ratio. Usage: bench_restore_target [folder] [rounds]
// (the folder defaults to a new one in TMPDIR; use one on the disk to measure).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/restore-target.h"

namespace {

constexpr size_t kFiles = 20;
constexpr size_t kFileBytes = 10u << 20;
constexpr size_t kBlock = 1u << 20;

double restoreAll(const std::string& folder, const std::vector<char>& block) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kFiles; ++i) {
        const std::string name = folder + "/f" + std::to_string(i);
        kvz::os::RestoreTarget t =
            kvz::os::openRestoreTarget(name, O_WRONLY, 0600, kvz::os::TargetWrite::Staged, kFileBytes);
        for (size_t done = 0; done < kFileBytes; done += kBlock) {
            if (::pwrite(t.fd, block.data(), kBlock, static_cast<off_t>(done)) !=
                static_cast<ssize_t>(kBlock))
                throw std::runtime_error("write failed");
        }
        // As the file stages do: data copied into an existing file is flushed there by the publish.
        if (t.road() != kvz::os::TargetRoad::CopyInto) ::fdatasync(t.fd);
        kvz::os::publishRestoreTarget(t, t.fd);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    if (argc > 1 && argv[1][0] != '\0') {
        folder = std::string(argv[1]) + "/restore-target-bench";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        folder =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/restore-target-bench-" + std::to_string(::getpid());
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 4096);
    double fresh = 0, over = 0;
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        fresh += restoreAll(folder, block);  // onto new names
        over += restoreAll(folder, block);   // over the files just made
    }
    std::filesystem::remove_all(folder);
    std::printf(
        "restore of %zu MB onto new names: %.3f s, over existing files: %.3f s, ratio %.2f (%d rounds)\n",
        kFiles * kFileBytes >> 20, fresh / rounds, over / rounds, over / fresh, rounds);
    return 0;
}
