// Temporary files and directories with names no one can predict or take first.
//
// The directory is TMP, else TMPDIR, else /tmp. Files are created empty with mode 0600 and closed;
// directories with mode 0700. The caller owns what it created and removes it. Thread-safe;
// failures throw OsError.
#pragma once

#include <string>

#include "platform/os/env.h"

namespace kvz::os {

// The temporary directory, without a trailing "/".
std::string temporaryDirectory(Env& env = Env::standard());

// A new empty file "<directory>/<prefix>XXXXXX"; its path.
std::string createTemporaryFile(const std::string& directory, const std::string& prefix);

// A new private directory "<directory>/<prefix>XXXXXX", for files that must have fixed names.
std::string createPrivateDirectory(const std::string& directory, const std::string& prefix);

}  // namespace kvz::os
