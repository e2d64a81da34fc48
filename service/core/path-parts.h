// Path parts of the service's local (POSIX) paths; their normalization is the one of the list
// entries' names (framework/text/list-entry-path.h). No function keeps state; any thread may
// call them.
#pragma once

#include <string>

#include "framework/text/list-entry-path.h"

namespace kestel {

using kvz::DirectoryTest;
using kvz::isDirectory;
using kvz::normalizePath;

// The text before the last "/" (without it); the whole path when it has none.
std::u16string pathDirectory(const std::u16string& path);

// The text after the last "/" (the whole path when it has none), cut at the first
// occurrence of `suffix` compared without regard to case, when the suffix is not empty.
std::u16string pathBaseName(const std::u16string& path, const std::u16string& suffix);

// The narrow path up to its last "/" (without it); the whole path when it has none.
std::string directoryOfPath(const std::string& path);

}  // namespace kestel
