// A password asked twice at the terminal until both entries match, at most three rounds.
//
// The caller passes the texts (the prompts, the mismatch notice and the final notice), so each
// program keeps its own message texts. Input goes through readPassword (no echo, "*" per key);
// the line is ended on `out` after each entry. End of input or no terminal ends the prompt at once
// with the final notice. The typed texts are wiped from memory once compared.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/os/console-password.h"

namespace kvz::os {

struct PasswordPromptTexts {
    std::string first;     // shown before the first entry
    std::string again;     // shown before the second entry
    std::string mismatch;  // written when the entries differ
    std::string none;      // written when no password was entered
};

// The password, or none after the final notice (three mismatches, end of input, no terminal).
std::optional<std::string> promptPassword(std::ostream& out, const PasswordPromptTexts& texts,
                                          const PasswordInputOptions& input = {});

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

}  // namespace kvz::os
