// Kept for older includes: the stage fixture lives in tests/support/stage-fixture.h.
#pragma once

#include "tests/support/stage-fixture.h"

using kvztest::data_block;
using kvztest::Events;
using kvztest::Object_Set;
using kvztest::Recording_Sink;
using kvztest::Recording_Supervisor;
using kvztest::TempStore;
