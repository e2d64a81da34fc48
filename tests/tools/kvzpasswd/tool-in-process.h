// kvzpasswd run in this process for the tests that need the installed fake clock: its standard
// output caught through a pipe (read on a thread of its own, so a test can wait for a text while
// the tool runs), the service's port and the store's option file in the environment, and the
// tool on a thread of its own.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tools/kvzpasswd/password-tool.h"

namespace kvzpasswdtest {

// Sets a variable of this process for its lifetime; the value before comes back after.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> before_;
};

// Standard output goes into a pipe for the object's lifetime.
class OutputCapture {
  public:
    OutputCapture() {
        std::fflush(stdout);
        std::cout.flush();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        read_ = ends[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Gives standard output back; the whole text caught.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::cout.flush();
            ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(read_);
        }
        return text();
    }

    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Waits until the output holds `part` `count` times.
    bool waitFor(const std::string& part, size_t count = 1) const {
        return kvztest::waitUntil([&] {
            const std::string t = text();
            size_t n = 0;
            for (size_t p = 0; (p = t.find(part, p)) != std::string::npos; p += part.size()) ++n;
            return n >= count;
        });
    }

  private:
    int saved_ = -1;
    int read_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string text_;
};

// The tool on a thread of its own with these arguments (argv[0] added); exit() is -1 while it runs.
class ToolThread {
  public:
    ToolThread(std::vector<std::string> args, kvzpasswd::ToolInput io) : args_(std::move(args)) {
        args_.insert(args_.begin(), "kvzpasswd");
        thread_ = std::thread([this, io] {
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            exit_ = kvzpasswd::runPasswordTool(static_cast<int>(args_.size()), argv.data(), io);
        });
    }
    ~ToolThread() {
        if (thread_.joinable()) thread_.join();
    }
    ToolThread(const ToolThread&) = delete;
    ToolThread& operator=(const ToolThread&) = delete;

    int exit() const { return exit_.load(); }
    bool done() const { return exit_.load() >= 0; }

  private:
    std::vector<std::string> args_;
    std::atomic<int> exit_{-1};
    std::thread thread_;
};

}  // namespace kvzpasswdtest
