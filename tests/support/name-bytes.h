// Test support: the table of file names that every program keeps as their bytes, from a list to
// the store and back. Its domain, as last components of a path: ASCII; Latin-1 bytes; UTF-8 of
// two, three and four bytes; bytes that are not UTF-8 (a cut sequence, an encoded surrogate, a
// byte that UTF-8 never holds); a backslash, which is part of a name; and the pairs that must stay
// two: a name and the low byte of each of its units ("\xE2\x82\xACuro.dat", "\xACuro.dat"), a
// name with a backslash and its part after it ("A\\x", "x"). Beside it the names a list line
// carries only between double quotes (blanks), and those no list line can carry (a double quote, a
// tab, a line end: framework/text/list-names.h). Header only.
#pragma once

#include <string>
#include <vector>

namespace kvztest {

inline const std::vector<std::string> kNameBytes = {
    "plain.dat",
    "\xA0\xE9\xFF.dat",             // Latin-1 bytes
    "caf\xC3\xA9.dat",              // UTF-8: two bytes
    "\xE2\x82\xACuro.dat",          // three
    "\xACuro.dat",                  // the low byte of the one above
    "\xE6\x97\xA5\xE6\x9C\xAC",     // two of three
    "\xF0\x9F\x98\x80",             // four
    "bad\xC3\x28\xED\xA0\x80\xFE",  // not UTF-8
    "A\\x",
    "x",
};

// Names a list line carries between double quotes only.
inline const std::vector<std::string> kBlankNameBytes = {
    "with blanks .dat",
    " lead\xE2\x82\xAC",
};

// Names no list line can carry.
inline const std::vector<std::string> kUnlistedNameBytes = {
    "q\"uote.dat", "\"\xE2\x82\xAC\"", "tab\tbed", "line\nend", "cr\r",
};

}  // namespace kvztest
