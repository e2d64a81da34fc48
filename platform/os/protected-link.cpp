/*
 * Checks ownership first, then the folder's mode: for a link owned by neither, 0755 passes and
 * 0775 does not.
 */
#include "platform/os/protected-link.h"

#include <sys/stat.h>

namespace kvz::os {

bool mayFollowLink(uid_t linkOwner, uid_t follower, uid_t folderOwner, mode_t folderMode) {
    if (linkOwner == follower || linkOwner == folderOwner) return true;
    return (folderMode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace kvz::os
