// Whole-file reads, atomic file replacement and descriptor flags, shared by the layer's parts and
// open to its users. Thread-safe; failures throw OsError.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kvz::os {

// The file's bytes; none when it does not exist. Other failures throw.
std::optional<std::string> readWholeFile(const std::string& path);

// Writes the bytes to a new temporary file beside path, syncs it and renames it over path, so
// readers see the old or the new contents and a symbolic link at path is replaced, not followed.
// The new file gets the old file's permission bits, or mode when there was none. On failure the
// temporary file is removed and path is unchanged.
void replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Sets FD_CLOEXEC, so children started later do not inherit the descriptor.
void setCloseOnExec(int fd);

}  // namespace kvz::os
