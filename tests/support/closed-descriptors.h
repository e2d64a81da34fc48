// Test support: a program run as a child with some of its standard descriptors closed, as a cron
// job or a service manager may start it. Header only; namespace kvztest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char** environ;

namespace kvztest {

// Starts `argv` with `environment` entries ("NAME=value") replacing or adding to ours, each of 0,
// 1 and 2 listed in `closed` closed, an open 0 reading `input` (/dev/null when empty) and an open
// 1 and 2 writing `outputFile`, in `folder` (ours when empty). The child's id, for
// waitForChild (or its /proc entry while it runs).
inline pid_t startWithClosedDescriptors(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment,
                                        const std::vector<int>& closed, const std::string& outputFile,
                                        const std::string& input = "", const std::string& folder = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string& add) { return add.substr(0, add.find('=')) == name; }))
            env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);
    const auto isClosed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (in < 0 || out < 0 || (!folder.empty() && ::chdir(folder.c_str()) != 0)) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (in > 2) ::close(in);
        if (out > 2) ::close(out);
        for (int fd = 0; fd <= 2; ++fd)
            if (isClosed(fd)) ::close(fd);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Waits up to `guard` for the child's end; a child still running then is killed (137). The exit
// code, or 128 + the signal that ended it.
inline int waitForChild(pid_t pid, std::chrono::milliseconds guard = kHangGuard) {
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, guard);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 137;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// startWithClosedDescriptors, then waitForChild.
inline int runWithClosedDescriptors(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    const std::vector<int>& closed, const std::string& outputFile,
                                    const std::string& input = "", const std::string& folder = "",
                                    std::chrono::milliseconds guard = kHangGuard) {
    return waitForChild(startWithClosedDescriptors(argv, environment, closed, outputFile, input, folder),
                        guard);
}

}  // namespace kvztest
