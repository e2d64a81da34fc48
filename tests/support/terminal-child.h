// Test support: a program run as a child on a pseudo-terminal of its own (the terminal is its
// controlling terminal and its standard input, output and error), or without any terminal
// (a new session) with a given standard input and its output read through a pipe.
//
// Reads are bounded in time; the destructor kills and reaps a child that is still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace kvztest {

class TerminalChild {
  public:
    enum class Mode { Terminal, NoTerminal };

    // `environment` entries ("NAME=value") are added to (or replace in) ours. In NoTerminal mode
    // `input` is the child's whole standard input.
    TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  Mode mode, const std::string& input = "") {
        std::vector<std::string> env = mergedEnvironment(environment);
        std::vector<char*> cargv, cenv;
        std::vector<std::string> args = argv;
        for (auto& a : args) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        int inPipe[2] = {-1, -1};
        std::string slaveName;
        if (mode == Mode::Terminal) {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
                throw std::runtime_error("no pseudo-terminal");
            slaveName = ::ptsname(master_);
            termios t{};
            ::tcgetattr(master_, &t);
            initialModes_ = t.c_lflag;
        } else {
            int outPipe[2];
            if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            master_ = outPipe[0];
            outWrite_ = outPipe[1];
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setsid();
            if (mode == Mode::Terminal) {
                const int slave = ::open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
                if (slave < 0) ::_exit(126);
                ::dup2(slave, 0);
                ::dup2(slave, 1);
                ::dup2(slave, 2);
            } else {
                ::dup2(inPipe[0], 0);
                ::dup2(outWrite_, 1);
                ::dup2(outWrite_, 2);
            }
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        if (mode == Mode::NoTerminal) {
            ::close(inPipe[0]);
            ::close(outWrite_);
            outWrite_ = -1;
            std::size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::write(inPipe[1], input.data() + done, input.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(inPipe[1]);
        }
    }
    ~TerminalChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    pid_t pid() const { return pid_; }

    // Keys typed at the terminal.
    void type(const std::string& keys) {
        if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("write to terminal failed");
    }

    // Reads until the output holds `text` (`count` times) or the guard (in an idle machine's
    // time, wait.h) has passed; true when it does.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = kHangGuard,
                 std::size_t count = 1) {
        HangDeadline end(limit);
        auto seen = [&] {
            std::size_t n = 0;
            for (std::size_t p = 0; (p = output_.find(text, p)) != std::string::npos; p += text.size()) ++n;
            return n;
        };
        while (seen() < count) {
            // In steps, so that a load that grows while it waits stretches the guard.
            const auto left = std::min<std::chrono::milliseconds>(end.left(), std::chrono::seconds(1));
            if (left.count() <= 0) return false;
            const int read = readStep(static_cast<int>(left.count()));
            if (read < 0 || (read == 0 && end.passed())) return false;
        }
        return true;
    }

    // Reads to the end of the output and waits for the child: its exit code (128 + signal); -1
    // when the guard (in an idle machine's time, wait.h) has passed first.
    int wait(std::chrono::milliseconds limit = kHangGuard) {
        HangDeadline end(limit);
        while (!status_) {
            if (end.passed()) break;
            readSome(50);
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                while (readSome(50)) {
                }
            }
        }
        if (!status_) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

    const std::string& output() const { return output_; }

    // Waits until the child has switched its terminal's echo off (a password read has begun);
    // keys typed earlier would still be echoed by the terminal.
    bool waitForNoEcho(std::chrono::milliseconds limit = kHangGuard) const {
        return waitUntil([&] { return !(localModes() & ECHO); }, limit);
    }

    // The terminal's local mode flags as they were before the child started (Terminal mode).
    tcflag_t initialModes() const { return initialModes_; }
    // The terminal's local mode flags as the child left them.
    tcflag_t localModes() const {
        termios t{};
        ::tcgetattr(master_, &t);
        return t.c_lflag;
    }

  private:
    static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    bool readSome(int timeoutMs) { return readStep(timeoutMs) > 0; }
    // Reads what comes within timeoutMs: 1 when something came, 0 when nothing did in time, -1 at
    // the end of the output (or a failed read).
    int readStep(int timeoutMs) {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0) return 0;
        if (ready < 0) return errno == EINTR ? 0 : -1;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return -1;
        output_.append(buf, static_cast<std::size_t>(n));
        return 1;
    }

    int master_ = -1;
    int outWrite_ = -1;
    pid_t pid_ = -1;
    tcflag_t initialModes_ = 0;
    std::optional<int> status_;
    std::string output_;
};

}  // namespace kvztest
