// The backup-id record of this test program's engine runs: the engine's backups take their ids
// from the record beside the registry file, so every run (a child of this program) finds
// KVZ_REGISTRY naming a folder of the program's own, not the machine's default registry folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp-dir.h"

namespace {

class RecordFolder : public ::testing::Environment {
  public:
    void SetUp() override { ::setenv("KVZ_REGISTRY", dir_.file("registry.reg").c_str(), 1); }

  private:
    kvztest::TempDir dir_{"kvz-classic-ids"};
};

[[maybe_unused]] ::testing::Environment* const kRecordFolder =
    ::testing::AddGlobalTestEnvironment(new RecordFolder);

}  // namespace
