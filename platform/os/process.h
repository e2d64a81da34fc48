// Child processes started with an argument vector (posix_spawnp, never a shell), with their
// standard output inherited, sent to a file or read through a pipe, and their end decoded.
//
// A ChildProcess owns its pid and the read end of its pipe: it is move-only, and destroying one
// that was not waited for waits for the child (so no zombie is left). One thread at a time may use
// a ChildProcess. Nothing process-wide is touched: no SIGCHLD handler, children are reaped by pid.
// The program is searched in PATH; a failure to start throws OsError (ENOENT for a missing program).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kvz::os {

struct ProcessOptions {
    enum class Output { Inherit, File, Pipe, Null };

    std::vector<std::string> argv;         // argv[0] names the program; must not be empty
    Output output = Output::Inherit;       // what the child's standard output is
    std::string outputFile;                // for File: created or truncated, mode 0644
    bool errorToOutput = false;            // standard error goes where standard output goes
    bool inputNull = false;                // standard input from /dev/null instead of inherited
    std::vector<std::string> environment;  // "NAME=value" entries added to (or replacing in) ours
    bool ownProcessGroup = false;          // the child leads a new process group (for tests: one
                                           // kill(-pid) ends it with everything it started)
};

class ChildProcess {
  public:
    static ChildProcess start(const ProcessOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Pipe mode: the next line of the output without its line end (one trailing CR is cut too);
    // false at the end of the output.
    bool readLine(std::string& line);
    // Pipe mode: all remaining output.
    std::string readAll();

    // Waits for the end: the exit code, or 128 + the signal that ended the child.
    int wait();
    // The same without blocking: none while the child still runs.
    std::optional<int> tryWait();
    // Sends a signal to the child if it has not been reaped yet.
    void signal(int signalNumber);

  private:
    ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
    bool fill();
    void reset();
    void closeOutput();

    pid_t pid_ = -1;
    int outputFd_ = -1;
    std::optional<int> status_;
    std::string buffer_;
    bool outputEnded_ = false;
};

// The exit code of a wait status: WEXITSTATUS, or 128 + the signal number.
int decodeWaitStatus(int status);

// Runs argv to its end, standard output inherited or (when outputFile is not empty) written to
// that file; returns the decoded exit code.
int runProcess(const std::vector<std::string>& argv, const std::string& outputFile = "");

}  // namespace kvz::os
