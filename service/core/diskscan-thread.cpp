#include "service/core/diskscan-thread.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/os/clock.h"
#include "platform/os/env.h"
#include "platform/os/process.h"

namespace kestel {

namespace {

constexpr std::chrono::milliseconds kStep(250);

std::string besideThisProgram(const char* name) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto candidate = self.parent_path() / name;
    return ::access(candidate.c_str(), X_OK) == 0 ? candidate.string() : std::string();
}

}  // namespace

std::string diskscanMapPath() {
    kvz::os::Env& env = kvz::os::Env::standard();
    std::string path = env.environmentValue("TMP").value_or("");
    if (path.empty()) path = env.environmentValue("TMPDIR").value_or("");
    if (path.empty()) path = "/tmp";
    if (path.back() != '/') path += '/';
    return path + "discinfo.dat";
}

DiskscanThread::DiskscanThread(std::string program, std::string outputFile,
                               std::chrono::milliseconds interval)
    : program_(std::move(program)), outputFile_(std::move(outputFile)), interval_(interval) {
    if (program_.empty()) program_ = besideThisProgram("diskscan");
    if (program_.empty()) program_ = "diskscan";
    thread_ = std::thread([this] { loop(); });
}

DiskscanThread::~DiskscanThread() {
    stop_ = true;
    thread_.join();
}

void DiskscanThread::loop() {
    while (!stop_) {
        try {
            kvz::os::runProcess({program_, diskscanMapPath()}, outputFile_);
        } catch (...) {
            // A tool that cannot run leaves the previous map file; nothing to report.
        }
        ++runs_;
        // The day's wait in steps, so that a stop is noticed within one step.
        for (auto waited = std::chrono::milliseconds(0); waited < interval_ && !stop_; waited += kStep)
            kvz::clock().sleepFor(std::min(kStep, interval_ - waited));
    }
}

}  // namespace kestel
