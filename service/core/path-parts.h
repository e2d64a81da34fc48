// Path normalization and path parts of the service's local (POSIX) paths.
//
// normalizePath collapses doubled separators and "." / ".." components of a path,
// testing on the way that each directory a ".." or a doubled separator passes
// exists. A leading "/" is kept. On a failed directory test the output is left
// exactly as the caller put it. No function keeps state; any thread may call them.
#pragma once

#include <functional>
#include <string>

namespace kestel {

// 1: an existing directory, 0: not one, -1: no memory for the test.
int isDirectory(const std::string& path);

// The directory test normalizePath makes; tests substitute one that records its calls.
using DirectoryTest = std::function<int(const std::string&)>;

// True when the path was normalized into `out`; false leaves `out` untouched.
// The result is never longer than `in`.
bool normalizePath(const std::string& in, std::string& out);
bool normalizePath(const std::string& in, std::string& out, const DirectoryTest& test);

// The text before the last "/" (without it); the whole path when it has none.
std::u16string pathDirectory(const std::u16string& path);

// The text after the last "/" (the whole path when it has none), cut at the first
// occurrence of `suffix` compared without regard to case, when the suffix is not empty.
std::u16string pathBaseName(const std::u16string& path, const std::u16string& suffix);

// The narrow path up to its last "/" (without it); the whole path when it has none.
std::string directoryOfPath(const std::string& path);

}  // namespace kestel
