// Kept for older includes: the disk fixture lives in tests/support/disk-fixture.h.
#pragma once

#include "tests/platform/os/temp-dir.h"
#include "tests/support/disk-fixture.h"

namespace kvz::os::testing {
using kvztest::DiskFixture;
using kvztest::FakeStatus;
}  // namespace kvz::os::testing
