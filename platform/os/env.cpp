/*
 * Answers file status and environment queries from the running system.
 */
#include "platform/os/env.h"

#include <cerrno>
#include <cstdlib>

namespace kvz::os {

Env& Env::standard() {
    static Env env;
    return env;
}

int Env::fileStatus(const std::string& path, struct stat& out) {
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

std::optional<std::string> Env::environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing gives an empty string, not none.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace kvz::os
