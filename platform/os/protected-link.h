// Whether a process may follow a symbolic link at the last name of a path it writes: the rule of
// the kernel's protected links, widened from a sticky world-writable folder to any folder that a
// group or other users can write. A link is followed when it belongs to the follower or to the
// folder's owner, or when the folder is writable by its owner alone; any other link may have been
// planted by another user to send the write elsewhere. A pure function: any thread.
#pragma once

#include <sys/types.h>

namespace kvz::os {

bool mayFollowLink(uid_t linkOwner, uid_t follower, uid_t folderOwner, mode_t folderMode);

}  // namespace kvz::os
