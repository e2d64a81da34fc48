// The library object installs the earlier generation's engine, so that a library inquiry with
// V2RESTORE hands files without a stub to it.
#include <gtest/gtest.h>

#include "blapi/blapi.h"
#include "classic/backint.h"
#include "storage/run/inquire-query.h"

TEST(ClassicEngineInLibrary, TheLibraryObjectInstallsTheEngine) {
    BLAPI::instance();
    EXPECT_EQ(classicEngine(), &kvz::classic::backint_handover);
}
