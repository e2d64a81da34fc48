/*
 * Puts a file's stat mode into words for the message that it cannot be saved.
 */
#include "classic/protocol/file-kind.h"

#include <sys/stat.h>

namespace kvz::classic {

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    // Regular files would end here too, so callers must rule them out first.
    return "of another kind";
}

std::string notRegularText(const std::string& name, mode_t mode) {
    return "File '" + name + "' cannot be saved : it is " + fileKind(mode) + ", not a regular file.";
}

}  // namespace kvz::classic
