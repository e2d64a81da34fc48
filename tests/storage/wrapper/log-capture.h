// Kept for older includes: the log capture lives in tests/support/log-capture.h.
#pragma once

#include "tests/support/log-capture.h"

using kvztest::LogCapture;
