// The configuration file (.zuq) beside a profile: its byte layout (storage/run/zuq-format.h, shared
// with the earlier generation's engine), and the safe replacement of a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/run/zuq-format.h"

namespace kestel {

using kvz::decodeZuq;
using kvz::encodeZuq;
using kvz::kZuqCountAt;
using kvz::kZuqFieldSize;
using kvz::kZuqHeaderSize;
using kvz::kZuqHeaderText;
using kvz::kZuqLastWordAt;
using kvz::kZuqLayout;
using kvz::kZuqLayoutAlike;
using kvz::kZuqLayoutAt;
using kvz::kZuqMagic;
using kvz::kZuqMagicAt;
using kvz::kZuqNameAt;
using kvz::kZuqPasswordAt;
using kvz::kZuqRecordSize;
using kvz::kZuqReservedAt;
using kvz::kZuqReservedSize;
using kvz::kZuqTextMax;
using kvz::kZuqVersionAt;
using kvz::ZuqContents;
using kvz::ZuqDecoded;
using kvz::ZuqRecord;
using kvz::ZuqReserved;

// Replaces the file at `path` with `bytes` so that a reader sees the old or the new file, never a
// part: a temporary file in the same directory (mode 0600, owner and group of the old file kept),
// written, flushed to disk and renamed over it. A symbolic link is followed and keeps pointing at
// the new file. 0, or the errno of the failure (the old file is then untouched). A directory
// without its owner's write bit counts as read-only.
int replaceFile(const std::string& path, std::string_view bytes);

// The read-write test of a configuration file before a job: readable, writable and with its
// owner's write bit set (so a read-only file fails for root too), in a writable directory.
bool configFileAccessible(const std::string& path);

// The process-wide lock of one file path (the path after following links), held by writers.
std::mutex& configFileLock(const std::string& path);

}  // namespace kestel
