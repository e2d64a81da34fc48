/*
 * Asks the C library or /proc afresh on each call and keeps nothing between calls, so the
 * functions are independent and need no order. The system version and the host name throw when
 * they cannot be read; the account falls back to its number, and the two /proc readers answer with
 * an empty string or no value.
 */
#include "platform/os/system-info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os/os-error.h"

namespace kvz::os {

SystemVersion systemVersion() {
    utsname names{};
    if (::uname(&names) != 0) throwLastError("cannot read the system's version");
    SystemVersion version{names.sysname, names.release, 0, 0};
    const char* p = names.release;
    const char* end = p + version.release.size();
    // For "6.1.0-18-amd64" the first parse yields 6 and stops at the dot; the second starts after
    // it and yields 1. from_chars leaves its target alone when no digits come first, so the zeros
    // set above stay.
    auto major = std::from_chars(p, end, version.major);
    if (major.ec == std::errc() && major.ptr < end && *major.ptr == '.')
        std::from_chars(major.ptr + 1, end, version.minor);
    return version;
}

std::string hostName() {
    // Zero-filled with one byte held back, so the name ends in a null even if gethostname cuts it.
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
        // ERANGE means the buffer is too small: it is doubled until it has reached 1 MiB, after
        // which the number has to do.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    return found != nullptr ? std::string(found->pw_name) : std::to_string(uid);
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::optional<uint64_t> processStartTicks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so count from the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state, field;
    if (!(fields >> state) || state == "Z" || state == "X" || state == "x") return std::nullopt;
    // The state is field 3, so 19 more reads end on field 22.
    for (int i = 1; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

}  // namespace kvz::os
