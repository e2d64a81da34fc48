/*
 * Turns ProcessOptions into a posix_spawnp call and then tracks the child through its pid, its
 * pipe and its decoded end. start() prepares file actions, attributes, argv and environment, and
 * hands the pid and the pipe's read end to a ChildProcess. readLine() and readAll() draw on one
 * buffer that fill() feeds, while wait() and tryWait() keep the result in status_, which also
 * tells reset() and signal() that the pid is no longer ours.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/os/os-error.h"

extern char** environ;

namespace kvz::os {
namespace {

// Owns the list of file operations the child performs before the program runs, in the order they
// were added; the list is freed on a throw too.
class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }
    // The posix_spawn calls return the error number instead of setting errno, hence rc.
    void check(int rc) {
        if (rc != 0) throw OsError(rc, "cannot prepare the child's files");
    }

  private:
    posix_spawn_file_actions_t actions_;
};

// Every child starts with no signal blocked and every signal at its default action: the
// service blocks its stop signals in all threads and must not hand that on.
class SpawnAttributes {
  public:
    explicit SpawnAttributes(bool ownProcessGroup) {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&attr_, &none));
        check(posix_spawnattr_setsigdefault(&attr_, &all));
        // The mask, the defaults and the group are ignored unless their flags are set.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownProcessGroup) {
            check(posix_spawnattr_setpgroup(&attr_, 0));
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        check(posix_spawnattr_setflags(&attr_, flags));
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    void check(int rc) {
        if (rc != 0) {
            // check() is called only from the constructor: when that throws, the destructor does
            // not run, so attr_ is freed here.
            posix_spawnattr_destroy(&attr_);
            throw OsError(rc, "cannot prepare the child's signals");
        }
    }
    posix_spawnattr_t attr_;
};

std::string_view nameOf(const std::string& entry) {
    return std::string_view(entry).substr(0, entry.find('='));
}

// Copies our environment except the names that extra sets, then appends extra, so with PATH in
// extra just the new entry reaches the child. Entries repeated inside extra are all kept.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced) result.push_back(std::move(entry));
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

}  // namespace

int decodeWaitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL, 9, gives 137; a child that exits with code 137 by itself looks the same.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

ChildProcess ChildProcess::start(const ProcessOptions& options) {
    if (options.argv.empty()) throw OsError(EINVAL, "no program to start");
    FileActions actions;
    const SpawnAttributes attributes(options.ownProcessGroup);
    int pipeFds[2] = {-1, -1};
    using Output = ProcessOptions::Output;

    if (options.inputNull)
        actions.check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
    switch (options.output) {
        case Output::Inherit:
            break;
        case Output::File:
            actions.check(posix_spawn_file_actions_addopen(actions.get(), 1, options.outputFile.c_str(),
                                                           O_WRONLY | O_CREAT | O_TRUNC, 0644));
            break;
        case Output::Null:
            actions.check(posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0));
            break;
        case Output::Pipe:
            // Both ends are close-on-exec; dup2 in the child clears the flag on its stdout only.
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwLastError("cannot create a pipe");
            actions.check(posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], 1));
            break;
    }
    // Must come after the output actions, since descriptor 1 has to be the final one when it is
    // copied to 2.
    if (options.errorToOutput) actions.check(posix_spawn_file_actions_adddup2(actions.get(), 1, 2));

    std::vector<char*> argv;
    // posix_spawnp takes char* but does not change the strings; options and env must keep them
    // alive until it returns.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = mergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    // The parent's copy of the write end must go, or the read end would never report the end of
    // the output.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    if (rc != 0) {
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        throw OsError(rc, "cannot start " + options.argv[0]);
    }
    return ChildProcess(pid, pipeFds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Waits for the child held so far before its pid is overwritten, so an assignment can
        // block.
        reset();
        pid_ = std::exchange(other.pid_, -1);
        outputFd_ = std::exchange(other.outputFd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        buffer_ = std::move(other.buffer_);
        outputEnded_ = other.outputEnded_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    reset();
}

void ChildProcess::reset() {
    // Closing comes before waiting: a child blocked on a full pipe then gets SIGPIPE or EPIPE
    // instead of hanging us both.
    closeOutput();
    if (pid_ > 0 && !status_) {
        // Runs in the destructor and in noexcept moves, so a failing wait must not escape.
        try {
            wait();
        } catch (...) {
        }
    }
    pid_ = -1;
}

void ChildProcess::closeOutput() {
    if (outputFd_ >= 0) ::close(outputFd_);
    outputFd_ = -1;
}

bool ChildProcess::fill() {
    if (outputFd_ < 0 || outputEnded_) return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(outputFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end of the output, so callers still get what had arrived.
        if (n <= 0) {
            outputEnded_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

bool ChildProcess::readLine(std::string& line) {
    size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
        if (!fill()) {
            if (buffer_.empty()) return false;
            end = buffer_.size();
            break;
        }
    }
    line = buffer_.substr(0, end);
    // For "a\r\nb" end is 2: the line is "a\r", cut to "a" below, and "b" stays buffered. A last
    // line without a newline ends at the buffer's size, with nothing to skip after it.
    buffer_.erase(0, end < buffer_.size() ? end + 1 : end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string ChildProcess::readAll() {
    while (fill()) {
    }
    return std::exchange(buffer_, {});
}

int ChildProcess::wait() {
    // A reaped pid cannot be waited for again, so the stored result answers repeated calls.
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throwLastError("cannot wait for process " + std::to_string(pid_));
    }
    status_ = decodeWaitStatus(status);
    return *status_;
}

std::optional<int> ChildProcess::tryWait() {
    if (status_) return status_;
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc < 0) throwLastError("cannot wait for process " + std::to_string(pid_));
    if (rc == 0) return std::nullopt;
    status_ = decodeWaitStatus(status);
    return status_;
}

void ChildProcess::signal(int signalNumber) {
    // Once the child is reaped, the kernel may give its pid to another process.
    if (pid_ > 0 && !status_) ::kill(pid_, signalNumber);
}

int runProcess(const std::vector<std::string>& argv, const std::string& outputFile) {
    ProcessOptions options;
    options.argv = argv;
    if (!outputFile.empty()) {
        options.output = ProcessOptions::Output::File;
        options.outputFile = outputFile;
    }
    return ChildProcess::start(options).wait();
}

}  // namespace kvz::os
