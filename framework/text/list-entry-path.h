// The path of a list entry's file as every reader of a run's lists takes it: the service's list
// readers and the engine's lines for the entries a lost service left unanswered. One rule, so that
// an entry and its result line always name it alike.
//
// normalizePath collapses doubled separators and "." / ".." components of a path, testing on the
// way that each directory a ".." or a doubled separator passes exists. A leading "/" is kept. On a
// failed directory test the output is left exactly as the caller put it. No function keeps state;
// any thread may call them.
#pragma once

#include <functional>
#include <string>

namespace kvz {

// 1: an existing directory, 0: not one, -1: no memory for the test.
int isDirectory(const std::string& path);

// The directory test normalizePath makes; tests substitute one that records its calls.
using DirectoryTest = std::function<int(const std::string&)>;

// True when the path was normalized into `out`; false leaves `out` untouched.
// The result is never longer than `in`.
bool normalizePath(const std::string& in, std::string& out);
bool normalizePath(const std::string& in, std::string& out, const DirectoryTest& test);

// The file a list names by `name` (kvz::listName of its line): a name beginning with "/" or "\\"
// (the library's stored objects) as it is, any other joined to the working folder `workdir` and
// normalized (joined only, when it cannot be normalized).
std::string listEntryPath(const std::string& name, const std::string& workdir);

}  // namespace kvz
