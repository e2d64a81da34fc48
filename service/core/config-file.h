// The configuration file (.zuq) beside a profile: its byte layout, and the safe replacement of a
// file on disk.
//
// Layout: a 119-byte header (text, magic 4711, layout 2300 or 3100, 18 kept bytes, version counter,
// record count, 0) and one 134-byte record per server (0, name[65], stored password[65]); integers
// are 32-bit little-endian, texts 8-bit and zero-terminated. Decoding never reads past the bytes
// given; the functions are pure and thread-safe, except replaceFile, which writes the file system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestel {

inline constexpr size_t kZuqHeaderSize = 119;
inline constexpr size_t kZuqRecordSize = 134;
inline constexpr int32_t kZuqMagic = 4711;
inline constexpr int32_t kZuqLayout = 2300;       // written
inline constexpr int32_t kZuqLayoutAlike = 3100;  // read as 2300
inline constexpr size_t kZuqTextMax = 64;         // bytes of a name or a stored password
inline constexpr const char* kZuqHeaderText =
    "Informations for Kavzen for SAP R/3, do not change or delete.\n\n";

// Offsets in the header and in a record.
inline constexpr size_t kZuqMagicAt = 81, kZuqLayoutAt = 85, kZuqReservedAt = 89, kZuqVersionAt = 107,
                        kZuqCountAt = 111, kZuqLastWordAt = 115;
inline constexpr size_t kZuqReservedSize = 18;  // header bytes 89 to 106
inline constexpr size_t kZuqNameAt = 4, kZuqPasswordAt = 69, kZuqFieldSize = 65;
static_assert(kZuqReservedAt + kZuqReservedSize == kZuqVersionAt);
static_assert(kZuqLastWordAt + 4 == kZuqHeaderSize);
static_assert(kZuqPasswordAt + kZuqFieldSize == kZuqRecordSize);

using ZuqReserved = std::array<uint8_t, kZuqReservedSize>;

// One server record: the name and the stored (scrambled) form of its password, 8-bit texts.
struct ZuqRecord {
    std::string servername;
    std::string password;
};

struct ZuqContents {
    ZuqReserved reserved{};
    int32_t version = 0;  // akt_version
    std::vector<ZuqRecord> records;
};

struct ZuqDecoded {
    enum class Status {
        Read,           // a known layout, or an empty file (no records, counter 0)
        UnknownLayout,  // magic right, layout neither 2300 nor 3100: nothing is taken
        Damaged,        // short header, wrong magic, negative count or missing records
    };
    Status status = Status::Damaged;
    ZuqContents contents;
};

ZuqDecoded decodeZuq(std::string_view bytes);

// The file's bytes (layout 2300). Names and passwords must be at most kZuqTextMax bytes: longer
// ones are refused (false) rather than cut.
bool encodeZuq(const ZuqContents& contents, std::string& bytes);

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
