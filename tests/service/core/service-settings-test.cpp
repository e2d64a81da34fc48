/*
 * Reads the service settings from a registry file in a temporary directory and compares them with
 * what each text should give. The one test goes from a missing file, through rows that each set a
 * single parameter, to three text parameters set together. The settings are read anew after each
 * of these changes.
 */
#include "service/core/service-settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

TEST(ServiceSettings, ValuesOfTheParametersKeyAndTheirDefaults) {
    const fs::path dir = kvztest::makeTempDir("kvz-settings");
    ASSERT_FALSE(dir.empty());
    kvz::os::Registry registry((dir / "registry.reg").string());

    // A missing file gives every default.
    auto defaults = kestel::ServiceSettings::read(registry);
    EXPECT_EQ(defaults.toolsHost, "");
    EXPECT_EQ(defaults.toolsPort, "");
    EXPECT_EQ(defaults.maxConnections, 64);
    EXPECT_EQ(defaults.firstMessageTimeoutMs, 120000);
    EXPECT_EQ(defaults.allowedPeers, "");

    struct Case {
        const char* name;
        const char* value;
        int maxConnections, timeoutMs;
    };
    // The time-out is written in seconds, fractions allowed, and comes out in milliseconds: "0.25"
    // gives 250. A count of "0" or "lots" and a time-out of "-1" raise no error but fall back to
    // 64 and 120000.
    const std::vector<Case> cases = {
        {"maxconnections", "8", 8, 120000},       {"maxconnections", "0", 64, 120000},
        {"maxconnections", "lots", 64, 120000},   {"firstmessagetimeout", "30", 64, 30000},
        {"firstmessagetimeout", "0.25", 64, 250}, {"firstmessagetimeout", "-1", 64, 120000},
        {"firstmessagetimeout", "", 64, 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Without the removal, a parameter set by an earlier row would still be in the file when a
        // later row expects its default.
        fs::remove(dir / "registry.reg");
        registry.setText(kestel::parametersKeyPath(), c.name, c.value);
        auto s = kestel::ServiceSettings::read(registry);
        EXPECT_EQ(s.maxConnections, c.maxConnections);
        EXPECT_EQ(s.firstMessageTimeoutMs, c.timeoutMs);
    }

    registry.setText(kestel::parametersKeyPath(), "toolsservername", "tools.example");
    registry.setText(kestel::parametersKeyPath(), "toolsserverport", "5000");
    registry.setText(kestel::parametersKeyPath(), "allowedpeers", "192.0.2.1 192.0.2.2");
    auto s = kestel::ServiceSettings::read(registry);
    EXPECT_EQ(s.toolsHost, "tools.example");
    EXPECT_EQ(s.toolsPort, "5000");
    EXPECT_EQ(s.allowedPeers, "192.0.2.1 192.0.2.2");
    EXPECT_EQ(kestel::parametersKeyPath(), "SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters");
    fs::remove_all(dir);
}
