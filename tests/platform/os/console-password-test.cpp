/*
 * Checks the password prompt against a pseudo-terminal, with the test playing the person at the
 * keyboard. typeAt() runs the reader on its own thread, waits until it has switched echo off,
 * types the keys, and collects both the result and what appeared on the screen. That order
 * matters, since text echoed by the terminal itself would mix with the reader's stars.
 */
#include "platform/os/console-password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "platform/os/os-error.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace kvz::os {
namespace {

// A pseudo-terminal: the test types on the master side, the password is read from the slave.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw OsError(errno, "pty");
        slavePath_ = ::ptsname(master_);
        // Kept open for the whole test: it lets echoOn() query the mode, and on Linux reading the
        // master fails once the last slave descriptor is closed, which could lose the output after
        // the reader has finished.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw OsError(errno, "pty slave");
    }
    ~PseudoTerminal() {
        ::close(slave_);
        ::close(master_);
    }
    const std::string& slavePath() const { return slavePath_; }
    bool echoOn() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        // Counts as normal mode only with both echo and line editing on, so the final check of a
        // case covers the return of both.
        return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0;
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // What the reader wrote back to the terminal so far.
    std::string screen() {
        std::string out;
        char buffer[256];
        pollfd p{master_, POLLIN, 0};
        // A timeout of zero takes what is already there and never blocks. typeAt() calls this
        // after the reader has ended, when its output is complete.
        while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

PasswordInput typeAt(PseudoTerminal& tty, const std::string& keys, std::string& screen) {
    PasswordInput result;
    // readPassword() blocks until the input ends, so it needs its own thread. The result is read
    // after join(), which makes the access orderly.
    std::thread reader([&] {
        PasswordInputOptions options;
        options.terminal = tty.slavePath();
        result = readPassword(options);
    });
    // Keys typed before the switch would be echoed by the terminal itself: wait for it, bounded.
    kvztest::waitUntil([&] { return !tty.echoOn(); });
    EXPECT_FALSE(tty.echoOn());
    tty.type(keys);
    reader.join();
    screen = tty.screen();
    return result;
}

TEST(ConsolePassword, KeysEditAndEndTheInput) {
    std::string seventy(70, 'x');
    // Each accepted key shows a star, and each deletion writes "\b \b" to step back, blank the
    // star and step back again. Typing a, b, delete, c thus leaves "ac" and shows two stars, one
    // erasure and one star. Deleting in an empty input shows nothing. Of 70 keys 64 are kept and
    // shown. Ctrl-D (0x04) sets ended but keeps the text. The literal is split after \x7f because
    // the c would otherwise be read as another hex digit.
    struct Case {
        std::string keys;
        std::string text;
        bool ended;
        std::string screen;
    } cases[] = {
        {"secret\r", "secret", false, "******"},
        {"pass\n", "pass", false, "****"},
        {"ab\x7f"
         "c\r",
         "ac", false, "**\b \b*"},
        {"ab\b\bcd\r", "cd", false, "**\b \b\b \b**"},
        {"\x7fz\r", "z", false, "*"},
        {seventy + "\r", std::string(64, 'x'), false, std::string(64, '*')},
        {"abc\x04", "abc", true, "***"},
        {"\r", "", false, ""},
    };
    for (const auto& c : cases) {
        PseudoTerminal tty;
        std::string screen;
        PasswordInput input = typeAt(tty, c.keys, screen);
        EXPECT_EQ(input.text, c.text) << c.keys;
        EXPECT_EQ(input.ended, c.ended) << c.keys;
        EXPECT_EQ(screen, c.screen) << c.keys;
        EXPECT_TRUE(tty.echoOn()) << "the terminal's mode is restored";
    }
}

TEST(ConsolePassword, NoTerminalIsAClearError) {
    kvztest::TempDir dir;
    kvztest::writeFile(dir.file("plain"), "not a terminal\n");
    // One path cannot be opened at all; the other opens but is a regular file without terminal
    // modes. Both have to end in the same exception type.
    for (std::string path : {dir.file("missing"), dir.file("plain")}) {
        PasswordInputOptions options;
        options.terminal = path;
        EXPECT_THROW(readPassword(options), OsError) << path;
    }
}

}  // namespace
}  // namespace kvz::os
