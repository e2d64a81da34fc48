#include "tools/kvzpasswd/piped-passwords.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "framework/msg/peer-read.h"
#include "platform/os/clock.h"
#include "platform/os/password-prompt.h"
#include "platform/os/socket.h"

namespace kvzpasswd {

PipedPasswords::PipedPasswords(int fd)
    : fd_(fd), ended_(fd < 0 || ::fcntl(fd, F_GETFD) == -1 || ::isatty(fd) == 1) {}

bool PipedPasswords::find(PasswordDictionary& dictionary, const std::string& server) {
    // Lines name their servers upper-cased: a name with a small letter is never among them.
    if (std::any_of(server.begin(), server.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    std::string line;
    while (dictionary.find(server) == dictionary.end() && nextLine(line)) {
        addServerPassword(dictionary, line);
        kvz::os::wipe(line);
    }
    return dictionary.find(server) != dictionary.end();
}

bool PipedPasswords::nextLine(std::string& line) {
    line.clear();
    auto lastByte = kvz::clock().monotonicNow();
    while (!ended_) {
        bool readable = false;
        try {
            readable = kvz::os::waitReadable(fd_, okr_peer::kRoundMs);
        } catch (const std::exception&) {
            ended_ = true;
            break;
        }
        if (!readable) {
            if (kvz::clock().monotonicNow() - lastByte >= kLineLimit) {
                ended_ = true;
                kvz::os::wipe(line);  // a line cut off by the silence is no password
                return false;
            }
            continue;
        }
        // A byte at a time: nothing behind the line is taken from the input.
        char c;
        const ssize_t n = ::read(fd_, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        lastByte = kvz::clock().monotonicNow();
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    // The last line of an input that ends without a line feed still counts.
    if (line.empty()) return false;
    if (line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace kvzpasswd
