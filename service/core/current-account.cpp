/*
 * Looks up the effective user's name in the password database, leaving both output strings
 * untouched on failure.
 */
#include "service/core/current-account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestel {

bool getCurrentAccount(std::string& name, std::string& domain) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer is too small: it doubles until it reaches 1 MiB, after which
        // ERANGE is returned as an error.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) {
            errno = rc;
            return false;
        }
        break;
    }
    if (found == nullptr) {
        errno = ENOENT;
        return false;
    }
    name = found->pw_name;
    domain.clear();
    return true;
}

}  // namespace kestel
