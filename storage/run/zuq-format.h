// The byte layout of the configuration file (.zuq) beside a profile, shared by the service and the
// earlier generation's engine.
//
// Layout: a 119-byte header (text, magic 4711, layout 2300 or 3100, 18 kept bytes, version counter,
// record count, 0) and one 134-byte record per server (0, name[65], stored password[65]); integers
// are 32-bit little-endian, texts 8-bit and zero-terminated. The engine also reads the older
// layouts 2104 and 2110 (70-byte records). Decoding never reads past the bytes given; the
// functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvz {

inline constexpr size_t kZuqHeaderSize = 119;
inline constexpr size_t kZuqRecordSize = 134;
inline constexpr int32_t kZuqMagic = 4711;
inline constexpr int32_t kZuqLayout = 2300;       // written
inline constexpr int32_t kZuqLayoutAlike = 3100;  // read as 2300
inline constexpr size_t kZuqTextMax = 64;         // bytes of a name or a stored password
// Each writer's header text; readers ignore it.
inline constexpr const char* kZuqHeaderText =
    "Informations for Kavzen for SAP R/3, do not change or delete.\n\n";
inline constexpr const char* kZuqClassicHeaderText =
    "Informations for Kavzen for SAP, do not change or delete. \n\n";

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
    uint32_t passwordTime = 0;  // record bytes 0 to 3: the time of the last change, 0 when unknown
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
    int32_t layout = 0;  // the header's layout word when the magic was right
    ZuqContents contents;
};

ZuqDecoded decodeZuq(std::string_view bytes);

// The file's bytes (layout 2300) with the writer's header text (at most 80 bytes, zero-filled to
// the magic). Names and passwords must be at most kZuqTextMax bytes: longer ones are refused
// (false) rather than cut.
bool encodeZuq(const ZuqContents& contents, std::string& bytes, const char* headerText = kZuqHeaderText);

// The engine's reader: layouts 2104, 2110 and 2300 (3100 is unknown to it). Layout 2104 keeps its
// counter at 99, its count at 103 and 10 kept bytes at 89 (the rest of `reserved` stays 0); the
// older records hold a 32-byte name at 4 and a 32-byte stored password at 37.
inline constexpr int32_t kZuqLayout2104 = 2104, kZuqLayout2110 = 2110;
inline constexpr size_t kZuqOldRecordSize = 70, kZuqOldNameAt = 4, kZuqOldPasswordAt = 37,
                        kZuqOldFieldSize = 33;
inline constexpr size_t kZuq2104ReservedSize = 10, kZuq2104VersionAt = 99, kZuq2104CountAt = 103;
static_assert(kZuqOldPasswordAt + kZuqOldFieldSize == kZuqOldRecordSize);
static_assert(kZuqReservedAt + kZuq2104ReservedSize == kZuq2104VersionAt);
ZuqDecoded decodeZuqClassic(std::string_view bytes);

// The bytes as a file written in text mode reads them: CR LF becomes LF, and a 0x1A byte ends them.
std::string zuqTextModeBytes(std::string_view bytes);

}  // namespace kvz
