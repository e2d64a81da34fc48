// The service's backup-id record for this test program's jobs: in a folder of its own (the default
// registry folder need not exist on a test machine, and a backup without its record fails), taken
// before the first test, so that tests changing KVZ_REGISTRY later do not move it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/env.h"
#include "storage/run/backup-id-ledger.h"
#include "tests/support/temp-dir.h"

namespace {

class RecordFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        const std::optional<std::string> before = kvz::os::Env::standard().environmentValue("KVZ_REGISTRY");
        ::setenv("KVZ_REGISTRY", dir_.file("registry.reg").c_str(), 1);
        kestel::backupIdLedger();
        if (before)
            ::setenv("KVZ_REGISTRY", before->c_str(), 1);
        else
            ::unsetenv("KVZ_REGISTRY");
    }

  private:
    kvztest::TempDir dir_{"kvz-backup-ids"};
};

[[maybe_unused]] ::testing::Environment* const kRecordFolder =
    ::testing::AddGlobalTestEnvironment(new RecordFolder);

}  // namespace
