// Kept for older includes: the temporary-folder helper lives in tests/support/temp-dir.h.
#pragma once

#include "tests/support/temp-dir.h"

namespace kvz::os::testing {
using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;
}  // namespace kvz::os::testing
