// The program shell run in this process, with its event log collected.
#include "service/core/service-shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace {

class CollectedEventLog : public kvz::os::EventLog {
  public:
    void error(const std::vector<std::string>& texts) override { entries.push_back(texts); }
    std::vector<std::vector<std::string>> entries;
};

// Without the service manager the dispatcher cannot start: the entry carries the error of
// that failure, not whatever errno held before.
TEST(ServiceShell, DispatcherFailureLogsItsOwnErrorCode) {
    const std::filesystem::path dir = kvztest::makeTempDir("kvz-shell");
    ASSERT_FALSE(dir.empty());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    CollectedEventLog log;
    std::ostringstream out;
    kestel::ShellContext context;
    context.control.registryPath = (dir / "registry.reg").string();
    context.control.unitDirectory = dir.string();
    context.eventLog = &log;
    context.out = &out;
    char program[] = "kestel";
    char* argv[] = {program, nullptr};
    errno = EBADF;
    EXPECT_EQ(kestel::kestelMain(1, argv, context), 1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0], (std::vector<std::string>{"Kestel error: " + std::to_string(ENOTSUP),
                                                        "StartServiceCtrlDispatcher failed."}));
    EXPECT_NE(out.str().find("StartServiceCtrlDispatcher being called."), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
