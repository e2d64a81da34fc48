#include "service/core/get-opt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os/env.h"

namespace kestel {

GetOptState getOptState;

void resetGetOpt() {
    getOptState = GetOptState{};
}

namespace {

enum class Order { Permute, Require, ReturnInOrder };

bool isOptionWord(const char* w) {
    return w[0] == '-' && w[1] != '\0';
}

std::string offendingText(int c) {
    if (c >= 0 && c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0%o", c);
        return buf;
    }
    return std::string("-") + static_cast<char>(c);
}

// Moves the words [wordStart, index) of the finished option word (and its
// argument word) in front of the positional words skipped before it.
void finishWord(char** argv) {
    GetOptState& s = getOptState;
    if (s.firstPositional < s.wordStart) {
        std::rotate(argv + s.firstPositional, argv + s.wordStart, argv + s.index);
        const int moved = s.index - s.wordStart;
        s.firstPositional += moved;
    } else {
        s.firstPositional = s.index;
    }
    s.lastPositional = s.index;
}

}  // namespace

int GetOpt(int argc, char** argv, const char* optstring) {
    GetOptState& s = getOptState;
    s.arg = nullptr;
    Order order = Order::Permute;
    if (optstring[0] == '-') {
        order = Order::ReturnInOrder;
        ++optstring;
    } else if (kvz::os::Env::standard().environmentValue("_POSIX_OPTION_ORDER")) {
        order = Order::Require;
    }

    if (s.next == nullptr || *s.next == '\0') {
        s.next = nullptr;
        if (order == Order::Permute) {
            // Skip positional words; they stay where they are until an option word
            // behind them is finished and moved in front of them.
            if (s.lastPositional != s.index) s.firstPositional = s.lastPositional = s.index;
            while (s.index < argc && !isOptionWord(argv[s.index])) ++s.index;
            s.lastPositional = s.index;
        }
        if (s.index >= argc) {
            s.index = s.firstPositional;
            if (order != Order::Permute) s.index = argc;
            return -1;
        }
        if (std::strcmp(argv[s.index], "--") == 0) {
            s.wordStart = s.index;
            ++s.index;
            if (order == Order::Permute) {
                finishWord(argv);
                s.index = s.firstPositional;
            }
            return -1;
        }
        if (!isOptionWord(argv[s.index])) {
            if (order == Order::ReturnInOrder) {
                s.arg = argv[s.index++];
                s.option = 1;
                return 1;
            }
            return -1;  // require order: the first positional word ends the scan
        }
        s.wordStart = s.index;
        s.next = argv[s.index] + 1;
    }

    const int c = static_cast<unsigned char>(*s.next++);
    const char* spec = (c == ':') ? nullptr : std::strchr(optstring, c);
    s.option = c;
    int result = c;
    if (spec == nullptr) {
        s.offending = offendingText(c);
        result = '?';
    } else if (spec[1] == ':') {
        if (spec[2] == ':') {
            // Optional argument: only from the rest of the same word.
            if (*s.next != '\0') s.arg = s.next;
            s.next = nullptr;
        } else if (*s.next != '\0') {
            s.arg = s.next;
            s.next = nullptr;
        } else if (s.index + 1 < argc) {
            s.arg = argv[s.index + 1];
            s.next = nullptr;
            ++s.index;  // the argument word travels with its option word
        } else {
            s.offending = offendingText(c);
            s.next = nullptr;
            result = '?';
        }
    }
    if (s.next == nullptr || *s.next == '\0') {
        s.next = nullptr;
        ++s.index;
        if (order == Order::Permute) finishWord(argv);
    }
    return result;
}

}  // namespace kestel
