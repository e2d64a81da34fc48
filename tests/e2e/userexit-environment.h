// Test helper of the end-to-end tests: the environment a user exit runs in.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/kestel-process.h"

namespace e2e {

// The service's client settings, the built programs first on PATH (the user exit runs datamover
// from it), the user exit's profile and the database's diagnostic folder.
inline std::vector<std::string> userExitEnvironment(const kvztest::KestelProcess& service,
                                                    const std::string& profile, const std::string& diag) {
    std::vector<std::string> env = service.clientEnvironment();
    const char* oldPath = std::getenv("PATH");
    env.push_back("PATH=" + kvztest::KestelProcess::program("") + ":" +
                  (oldPath ? oldPath : "/usr/bin:/bin"));
    env.push_back("QX4_UEXT2_PROFILE=" + profile);
    env.push_back("QX4_DIAGPATH=" + diag);
    return env;
}

}  // namespace e2e
