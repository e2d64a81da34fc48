#include "platform/os/console-password.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

// While the prompt is up, the signals that end a program from its terminal are blocked in the
// calling thread and watched through a signalfd; nothing is installed, so a host's handlers stay
// as they are. The prompt ends when one arrives, the terminal's mode is restored, and then the
// caller's mask is put back: the pending signal acts as it would have (it ends the program, or the
// program's own handler runs). Ctrl-Z waits until the prompt is over. Signals the caller blocked
// itself (a host that takes them with sigwait) are left alone.
class SignalWatch {
  public:
    SignalWatch() {
        sigset_t block;
        sigemptyset(&block);
        for (int s : kEnding) sigaddset(&block, s);
        sigaddset(&block, SIGTSTP);
        if (::pthread_sigmask(SIG_BLOCK, &block, &previous_) != 0) return;
        blocked_ = true;
        sigset_t watch;
        sigemptyset(&watch);
        bool any = false;
        for (int s : kEnding) {
            if (sigismember(&previous_, s)) continue;
            sigaddset(&watch, s);
            any = true;
        }
        if (any) fd_ = ::signalfd(-1, &watch, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~SignalWatch() {
        if (fd_ >= 0) ::close(fd_);
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    int fd() const { return fd_; }

  private:
    static constexpr int kEnding[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    sigset_t previous_{};
    bool blocked_ = false;
    int fd_ = -1;
};

class Terminal {
  public:
    explicit Terminal(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throwLastError("no terminal for the password (" + path + ")");
        if (::tcgetattr(fd_, &saved_) != 0) {
            int code = errno;
            ::close(fd_);
            throw OsError(code, path + " is not a terminal");
        }
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
            int code = errno;
            ::close(fd_);
            throw OsError(code, "cannot switch " + path + " to password input");
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        ::close(fd_);
    }

    // One byte; false at the end of the input, on an error, or when a watched signal arrives
    // (`interrupted` then set; the signal stays pending).
    bool read(char& c, int signals, bool& interrupted) {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {signals, POLLIN, 0}};
            const int ready = ::poll(p, signals >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            if (signals >= 0 && (p[1].revents & POLLIN)) {
                interrupted = true;
                return false;
            }
            ssize_t n = ::read(fd_, &c, 1);
            if (n == 1) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    void write(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // echo is cosmetic; a failing terminal ends the input on read
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    termios saved_{};
};

}  // namespace

PasswordInput readPassword(const PasswordInputOptions& options) {
    // Declared first, so the terminal's mode is restored before the signals are let through.
    SignalWatch signals;
    Terminal terminal(options.terminal);
    PasswordInput input;
    for (;;) {
        char c = 0;
        if (!terminal.read(c, signals.fd(), input.interrupted) || c == 4) {
            input.ended = true;
            return input;
        }
        if (c == '\r' || c == '\n') return input;
        if (c == 8 || c == 127) {
            if (!input.text.empty()) {
                input.text.pop_back();
                terminal.write("\b \b");
            }
            continue;
        }
        if (input.text.size() < options.maxLength) {
            input.text += c;
            terminal.write(std::string_view(&options.echo, 1));
        }
    }
}

}  // namespace kvz::os
