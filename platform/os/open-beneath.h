// Opening a file below a directory descriptor without following any symbolic link, so a link
// swapped in for a folder of the path cannot lead the open elsewhere. Thread-safe; nothing is kept.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvz::os {

// Opens `relative` (names joined by "/", no "..", "." or "" for the directory itself) below
// `dirfd` with the open flags `flags` and `mode` (O_CLOEXEC and O_NOFOLLOW are added): openat2
// with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or, where the kernel has no openat2, a walk that
// opens each name with O_NOFOLLOW. A link anywhere in the path fails the open (ELOOP or ENOTDIR),
// except a link as the last name with O_PATH, which opens the link itself. The descriptor, or -1
// with errno.
int openBeneath(int dirfd, const std::string& relative, int flags, mode_t mode = 0);

// The walk alone, as used without openat2.
int openBeneathByWalk(int dirfd, const std::string& relative, int flags, mode_t mode = 0);

}  // namespace kvz::os
