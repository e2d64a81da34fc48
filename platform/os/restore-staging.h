// The staging files of restore targets and the room they need (the rules of
// platform/os/restore-target.h). Used by the restore target's own files alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kvz::os {

// Whether `size` bytes staged in the new file `data` and then copied over `file` have room: held
// (fallocate, FALLOC_FL_KEEP_SIZE) where the file system can, else by the free room it tells.
bool roomToCopy(int data, int file, uint64_t size);
// Whether `size` bytes written into `file`, emptied first, fit on its file system.
bool fitsInPlace(int file, uint64_t size);

// A staging file for `name` in the folder, open for reading and writing (flags less the access
// mode, O_RDWR): unnamed, or under a temporary name (temp) where the file system makes no unnamed
// files, after removing the temporary names of killed runs there. -1 with errno when none can be made.
int makeStaging(int folder, const std::string& name, int flags, mode_t mode, std::string& temp);
// A temporary name for `name`: .<name>.kvz-<pid>-<start>-<n>, unique in this process.
std::string temporaryName(const std::string& name);
// linkat, or EPERM where the file systems are taken to lack hard links (KVZ_RESTORE_FS_LACKS).
int linkName(int fromFolder, const char* from, int toFolder, const char* to, int flags);

}  // namespace kvz::os
