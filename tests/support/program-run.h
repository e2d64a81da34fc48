// Test support: a program (datamover, qx4uext2, ...) run as a child: its arguments, environment additions and
// standard input file; its exit code, standard output and standard error, each whole.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child-end.h"
#include "tests/support/kestel-process.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace kvztest {

struct ProgramResult {
    int code = -1;
    std::string out;
    std::string err;
};

// How long a child may show no progress (treeProgress: it and what it started use no processor
// and move no byte) when its caller names no bound, in an idle machine's time: a child that still
// works, however slowly on a busy machine, is never cut off; a hanging one fails its test with its
// output before the test programs' own limits.
inline constexpr int kProgramTimeLimitSeconds = 240;

// Runs `argv` as a child with `environment` entries replacing or adding to ours and standard input
// from /dev/null; its standard output and error together, its exit status in `code`. The child
// leads its own process group; a run that shows no progress for `timeoutSeconds` (in an idle
// machine's time, see waitWhileProgressing) is killed with its group (code 137).
inline std::string runMerged(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment, int& code,
                             int timeoutSeconds = kProgramTimeLimitSeconds) {
    kvz::os::ProcessOptions options;
    options.argv = argv;
    options.environment = environment;
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    options.errorToOutput = true;
    options.inputNull = true;
    options.ownProcessGroup = true;
    auto child = kvz::os::ChildProcess::start(options);
    const pid_t pid = child.pid();
    std::mutex mutex;
    std::condition_variable changed;
    bool read = false;
    JoiningThread limit([&] {
        const auto over = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return read; });
        };
        if (!waitWhileProgressing(
                over, [&] { return treeProgress(pid); }, std::chrono::seconds(timeoutSeconds)))
            ::kill(-pid, SIGKILL);
    });
    // Ends the limit's wait on every way out, before the limit is joined.
    struct Done {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& read;
        ~Done() {
            std::lock_guard<std::mutex> lock(mutex);
            read = true;
            changed.notify_all();
        }
    } done{mutex, changed, read};
    std::string out = child.readAll();
    code = child.wait();
    return out;
}

// Runs `program` with `args`; `environment` entries replace or add to ours; standard input from
// `input` (/dev/null when empty); output captured in files under `folder`. A child that shows no
// progress for `timeoutSeconds` (0 or less: the default; in an idle machine's time, counted from
// its last progress, see waitWhileProgressing) is killed: code -1 and "timed out" in err.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment, const std::string& folder,
                                const std::string& input = "",
                                int timeoutSeconds = kProgramTimeLimitSeconds) {
    if (timeoutSeconds <= 0) timeoutSeconds = kProgramTimeLimitSeconds;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& add : environment)
            if (add.substr(0, add.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outFile = folder + "/child.out";
    const std::string errFile = folder + "/child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    const bool reaped =
        waitWhileProgressing([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                             [&] { return treeProgress(pid); }, std::chrono::seconds(timeoutSeconds));
    const bool timedOut = !reaped;
    if (timedOut) ::kill(pid, SIGKILL);
    while (!reaped && ::waitpid(pid, &status, 0) < 0) {
    }
    ProgramResult result;
    result.code = timedOut ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outFile);
    result.err = readFile(errFile) + (timedOut ? "timed out" : "");
    return result;
}

// The password job of the service `k`: datamover -f password answers its prompt from "pw" in
// the service's folder, written here, and the service keeps the node's password.
inline ProgramResult storeNodePassword(const KestelProcess& k) {
    std::ofstream(k.file("pw")) << KestelProcess::kPassword << "\n";
    return runProgram(KestelProcess::program("datamover"), {"-f", "password", "-p", k.profile(), "-c"},
                      k.clientEnvironment(), k.folder(), k.file("pw"));
}

}  // namespace kvztest
