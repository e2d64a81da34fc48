#include "platform/os/system-info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <vector>

#include "platform/os/os-error.h"

namespace kvz::os {

SystemVersion systemVersion() {
    utsname names{};
    if (::uname(&names) != 0) throwLastError("cannot read the system's version");
    SystemVersion version{names.sysname, names.release, 0, 0};
    const char* p = names.release;
    const char* end = p + version.release.size();
    auto major = std::from_chars(p, end, version.major);
    if (major.ec == std::errc() && major.ptr < end && *major.ptr == '.')
        std::from_chars(major.ptr + 1, end, version.minor);
    return version;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throwLastError("cannot read the host name");
    return name;
}

std::string currentAccount() {
    uid_t uid = ::geteuid();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    return found != nullptr ? std::string(found->pw_name) : std::to_string(uid);
}

}  // namespace kvz::os
