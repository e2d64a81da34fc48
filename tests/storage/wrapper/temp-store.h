// Kept for older includes: the storage tests' store lives in tests/support/temp-store.h.
#pragma once

#include "tests/support/temp-store.h"

using kvztest::TempStore;
