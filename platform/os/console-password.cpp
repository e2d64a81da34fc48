#include "platform/os/console-password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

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

    // One byte; false at the end of the input or on an error.
    bool read(char& c) {
        for (;;) {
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
    Terminal terminal(options.terminal);
    PasswordInput input;
    for (;;) {
        char c = 0;
        if (!terminal.read(c) || c == 4) {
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
