// What the system says about itself: its name and version, this host's name, and the account the
// program runs under. Thread-safe (uname, gethostname, getpwuid_r).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvz::os {

struct SystemVersion {
    std::string name;     // "Linux"
    std::string release;  // e.g. "6.1.0-18-amd64"
    int major = 0;        // the release's leading numbers, 0 when there are none
    int minor = 0;
};

SystemVersion systemVersion();

// The host's name; OsError when it cannot be read.
std::string hostName();

// The name of the effective user, or its number as text when it has no name.
std::string currentAccount();

// The id of the running boot (/proc/sys/kernel/random/boot_id, without its line end); empty when
// it cannot be read.
std::string bootId();

// When process `pid` started, in clock ticks after the boot (field 22 of /proc/<pid>/stat); none
// when no such process runs or it is a zombie. With the pid and the boot id it names one process.
std::optional<uint64_t> processStartTicks(pid_t pid);

}  // namespace kvz::os
