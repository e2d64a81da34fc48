// The text the engine and its agents give for a file that is not a regular file and so cannot be
// saved. Pure functions, any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvz::classic {

// "a FIFO", "a block device", "a character device", "a socket", "a directory", "of another kind".
const char* fileKind(mode_t mode);

// "File '<name>' cannot be saved : it is <kind>, not a regular file."
std::string notRegularText(const std::string& name, mode_t mode);

}  // namespace kvz::classic
