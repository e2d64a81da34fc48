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

// True when `name` (a name in the folder of `path`) is one that replaceFile gives its temporary
// file for `path`: the path's last name, ".kvz-tmp-" and six letters or digits. No other name
// (an operator's copy such as "<name>.backup") is one.
bool isReplaceTemporary(const std::string& path, std::string_view name);

// Renames without replacing: OsError(EEXIST) when `to` exists already (renameat2 RENAME_NOREPLACE,
// or link and unlink on file systems without it).
void renameNoReplace(const std::string& from, const std::string& to);

// The read-only attribute of the system's files is the owner's write bit.
bool isReadOnly(const std::string& path);
void setReadOnly(const std::string& path, bool readOnly);

// Cuts one line end: a trailing LF, then one trailing CR, so lists written with CR LF read the same.
void stripLineEnd(std::string& line);

// Sets FD_CLOEXEC, so children started later do not inherit the descriptor.
void setCloseOnExec(int fd);

}  // namespace kvz::os

namespace kvz::os {

// Appends text to a recovery log shared with unlocked writers: opened O_APPEND (links refused,
// created 0644), a torn last line (no final LF) ended first, the whole text in one write, fsync.
void appendRecoveryLog(const std::string& path, std::string_view text);

}  // namespace kvz::os
