/*
 * Provides the callbacks through which the engine writes lines and asks for replies and passwords,
 * and gathers them in a table. openHost picks the output and fills the table, hostTable hands out
 * a pointer into it, and closeHost ends the output. That pointer is good until openHost runs
 * again, since the vector is rebuilt there. The output, its mutex and the table are shared by the
 * whole process.
 */
#include "tools/datamover/host-table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/console-password.h"

namespace datamover {

namespace {

constexpr int32_t kOutput = 7;
constexpr int32_t kListOutput = 3;
constexpr int32_t kReply = 5;
constexpr int32_t kPassword = 6;
constexpr size_t kReplyRoom = 1024;

// Keeps the text of one writeText call together when threads write at once, and keeps closeHost
// from closing the file under a writer.
std::mutex outputMutex;
FILE* output = nullptr;  // the output list, or stdout
std::vector<ZOLT_HostCallback> table;

void writeText(std::string_view text) {
    std::lock_guard lock(outputMutex);
    FILE* to = output ? output : stdout;
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

void hostOutput(const std::u16string& text) {
    writeText(kvz::toMultibyte(text));
}

void hostListOutput(const char* text) {
    if (text) writeText(text);
}

// One line from the terminal, without its line end.
void hostReply(char* buffer) {
    // Set first so that a missing terminal or end of input leaves an empty reply. The buffer must
    // hold kReplyRoom bytes, as fgets stores up to 1023 characters and a terminator.
    buffer[0] = '\0';
    FILE* tty = std::fopen("/dev/tty", "r");
    if (!tty) return;
    if (std::fgets(buffer, static_cast<int>(kReplyRoom), tty)) buffer[std::strcspn(buffer, "\r\n")] = '\0';
    std::fclose(tty);
}

void hostPassword(std::u16string* password) {
    std::string text;
    if (!::isatty(STDIN_FILENO)) {
        std::getline(std::cin, text);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    } else {
        try {
            text = kvz::os::readPassword().text;
            std::fputs("\n", stderr);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "datamover: no password read: %s\n", e.what());
        }
    }
    *password = kvz::fromMultibyte(text);
    std::fill(text.begin(), text.end(), '\0');
}

bool haveTerminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

template <class F>
ZOLT_HostCallback entry(int32_t type, F* function) {
    // The cast drops the signature, so the type number alone tells which one to cast back to
    // before the call.
    return ZOLT_HostCallback{type, reinterpret_cast<void (*)()>(function)};
}

}  // namespace

bool openHost(const HostOptions& options, std::string& error) {
    if (!options.outputList.empty()) {
        output = std::fopen(options.outputList.c_str(), "we");
        if (!output) {
            error = "cannot write the output list " + options.outputList + ": " + std::strerror(errno);
            return false;
        }
    }
    table.clear();
    table.push_back(entry(kOutput, &hostOutput));
    table.push_back(entry(kListOutput, &hostListOutput));
    if (!options.unattended && haveTerminal()) table.push_back(entry(kReply, &hostReply));
    table.push_back(entry(kPassword, &hostPassword));
    // Type 0 with a null function marks the end, as hostTable returns no count.
    table.push_back(ZOLT_HostCallback{0, nullptr});
    return true;
}

const ZOLT_HostCallback* hostTable() {
    return table.data();
}

void closeHost() {
    std::lock_guard lock(outputMutex);
    if (output) std::fclose(output);
    output = nullptr;
}

}  // namespace datamover
