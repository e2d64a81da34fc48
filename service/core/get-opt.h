// GetOpt: a scanner of single-letter options in the manner of POSIX getopt.
//
// Ordering: words are permuted by default (positional words move behind the
// options, so at the end every word from getOptState.index on is positional);
// with _POSIX_OPTION_ORDER set the scan stops at the first positional word; an
// option string beginning with '-' returns positional words in order as option 1
// with the word in getOptState.arg. "--" ends the options and is skipped.
// The scanner prints nothing; an offending option is kept as text in
// getOptState.offending. Its position is process-wide: one scan at a time, and
// resetGetOpt() before a new scan.
#pragma once

#include <string>

namespace kestel {

struct GetOptState {
    int index = 1;              // next word of the argument vector to look at
    const char* arg = nullptr;  // argument of the last option, or null
    int option = 0;             // the last option letter seen
    std::string offending;      // "-x", or "0NNN" for a control character, of the last bad option
    // Scan position inside the vector; private to GetOpt.
    const char* next = nullptr;
    int firstPositional = 1;
    int lastPositional = 1;
    int wordStart = 0;
};

extern GetOptState getOptState;

void resetGetOpt();

// Returns the option letter, '?' for an unknown letter or a missing argument,
// 1 for a positional word in return-in-order mode, -1 at the end of the options.
int GetOpt(int argc, char** argv, const char* optstring);

}  // namespace kestel
