/*
 * Asks for a password twice per round and returns the first entry once both agree. A mismatch
 * prints its notice and starts another round; the final notice follows a break or the third
 * mismatch.
 */
#include "platform/os/password-prompt.h"

#include <cstdio>

#include "platform/os/os-error.h"

namespace kvz::os {

void wipe(std::string& secret) {
    // volatile keeps the compiler from dropping writes to memory that is about to be released.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

std::optional<std::string> promptPassword(std::ostream& out, const PasswordPromptTexts& texts,
                                          const PasswordInputOptions& input) {
    for (int round = 0; round < 3; ++round) {
        std::fflush(stdout);
        std::fflush(stderr);
        PasswordInput first, second;
        try {
            out << texts.first << std::flush;
            first = readPassword(input);
            out << "\n";
            if (first.ended) break;
            out << texts.again << std::flush;
            second = readPassword(input);
            out << "\n";
            if (second.ended) {
                wipe(first.text);
                break;
            }
        } catch (const OsError&) {
            out << "\n";
            break;
        }
        const std::size_t n = input.maxLength;
        // Only the first maxLength bytes count: with maxLength 8, entries that differ from the
        // ninth on still match.
        const bool same = first.text.substr(0, n) == second.text.substr(0, n);
        wipe(second.text);
        if (same) return std::move(first.text);
        wipe(first.text);
        out << texts.mismatch << std::flush;
    }
    out << texts.none << std::flush;
    return std::nullopt;
}

}  // namespace kvz::os
