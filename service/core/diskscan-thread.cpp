#include "service/core/diskscan-thread.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/env.h"
#include "platform/os/process.h"
#include "platform/os/temp-files.h"

namespace kestel {

namespace {

constexpr std::chrono::milliseconds kStep(250);
constexpr std::chrono::milliseconds kPoll(20);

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
    if (outputFile_.empty()) {
        // Never a fixed name in a shared or working directory: nobody can plant a link there.
        try {
            privateDir_ = kvz::os::createPrivateDirectory(kvz::os::temporaryDirectory(), "kestel-diskscan-");
            outputFile_ = privateDir_ + "/diskscan.out";
        } catch (const std::exception&) {
            // No private directory: the tool's output is dropped, the map file is still made.
        }
    }
    thread_ = std::thread([this] { loop(); });
}

DiskscanThread::~DiskscanThread() {
    stop_ = true;
    thread_.join();
    if (!privateDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(privateDir_, ec);
    }
}

void DiskscanThread::runOnce() {
    kvz::os::ProcessOptions options;
    options.argv = {program_, diskscanMapPath()};
    options.output =
        outputFile_.empty() ? kvz::os::ProcessOptions::Output::Null : kvz::os::ProcessOptions::Output::File;
    options.outputFile = outputFile_;
    kvz::os::ChildProcess child = kvz::os::ChildProcess::start(options);
    // The tool's end is polled so that a stop does not wait for it.
    while (!child.tryWait()) {
        if (stop_) {
            child.signal(SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
            while (!child.tryWait() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(kPoll);
            child.signal(SIGKILL);
            child.wait();
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void DiskscanThread::loop() {
    while (!stop_) {
        try {
            runOnce();
        } catch (...) {
            // A tool that cannot run leaves the previous map file; nothing to report.
        }
        ++runs_;
        // The day's wait in steps, so that a stop is noticed within one step.
        kvz::sleepUnless(interval_, kStep, [this] { return stop_.load(); });
    }
}

}  // namespace kestel
