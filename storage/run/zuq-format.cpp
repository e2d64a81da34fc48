/*
 * Translates between the bytes of the configuration file and its records, working on memory only.
 * Both decoders check size, magic, layout and count in that order before they take a record, and
 * the result stays Damaged until one of them sets another status. The encoder writes a single
 * layout, which both decoders read back. decodeZuqClassic handles the older layouts itself and
 * leaves the rest to decodeZuq, except for the one layout it must turn away.
 */
#include "storage/run/zuq-format.h"

#include <algorithm>
#include <cstring>

#include "platform/os/byte-order.h"

namespace kvz {

namespace {

std::string textField(std::string_view bytes, size_t at, size_t size = kZuqFieldSize) {
    const std::string_view field = bytes.substr(at, size);
    // A field without a terminating zero is taken at its full size: find then gives npos, and min
    // cuts that down to the field's length.
    return std::string(field.substr(0, std::min(field.find('\0'), field.size())));
}

int32_t word(std::string_view bytes, size_t at) {
    return static_cast<int32_t>(kvz::bytes::getLE32(bytes.data() + at));
}

}  // namespace

ZuqDecoded decodeZuq(std::string_view bytes) {
    ZuqDecoded out;
    if (bytes.empty()) {
        out.status = ZuqDecoded::Status::Read;
        return out;
    }
    // The size is tested first because word reads four bytes without a check of its own.
    if (bytes.size() < kZuqHeaderSize || word(bytes, kZuqMagicAt) != kZuqMagic) return out;
    const int32_t layout = word(bytes, kZuqLayoutAt);
    out.layout = layout;
    if (layout != kZuqLayout && layout != kZuqLayoutAlike) {
        out.status = ZuqDecoded::Status::UnknownLayout;
        return out;
    }
    const int32_t count = word(bytes, kZuqCountAt);
    // A negative count must be gone before the cast below, where -1 would turn into a huge number.
    // The division there counts whole records: 387 bytes hold (387 - 119) / 134 = 2, so a count of
    // 3 is Damaged, while surplus bytes at the end are ignored.
    if (count < 0) return out;
    // The records must all be there before any is taken; the count is not trusted for allocation.
    if ((bytes.size() - kZuqHeaderSize) / kZuqRecordSize < static_cast<uint64_t>(count)) return out;
    std::memcpy(out.contents.reserved.data(), bytes.data() + kZuqReservedAt, kZuqReservedSize);
    out.contents.version = word(bytes, kZuqVersionAt);
    out.contents.records.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const std::string_view record =
            bytes.substr(kZuqHeaderSize + static_cast<size_t>(i) * kZuqRecordSize, kZuqRecordSize);
        out.contents.records.push_back({textField(record, kZuqNameAt), textField(record, kZuqPasswordAt),
                                        static_cast<uint32_t>(word(record, 0))});
    }
    out.status = ZuqDecoded::Status::Read;
    return out;
}

bool encodeZuq(const ZuqContents& contents, std::string& bytes, const char* headerText) {
    // All records are checked before anything is built, so a refusal leaves `bytes` untouched. A
    // zero byte inside a text is refused as well, because textField would end the text there on
    // reading.
    for (const ZuqRecord& r : contents.records) {
        if (r.servername.size() > kZuqTextMax || r.password.size() > kZuqTextMax) return false;
        if (r.servername.find('\0') != std::string::npos || r.password.find('\0') != std::string::npos)
            return false;
    }
    // The zero fill is part of the format: it supplies the terminator behind each text, the unused
    // rest of the fields and the header's last word, none of which is written below.
    std::string out(kZuqHeaderSize + contents.records.size() * kZuqRecordSize, '\0');
    std::memcpy(out.data(), headerText, std::min<size_t>(std::strlen(headerText), kZuqMagicAt - 1));
    bytes::putLE32(out.data() + kZuqMagicAt, static_cast<uint32_t>(kZuqMagic));
    // Contents read from a file of layout 3100 are thus written back as 2300.
    bytes::putLE32(out.data() + kZuqLayoutAt, static_cast<uint32_t>(kZuqLayout));
    std::memcpy(out.data() + kZuqReservedAt, contents.reserved.data(), kZuqReservedSize);
    bytes::putLE32(out.data() + kZuqVersionAt, static_cast<uint32_t>(contents.version));
    bytes::putLE32(out.data() + kZuqCountAt, static_cast<uint32_t>(contents.records.size()));
    for (size_t i = 0; i < contents.records.size(); ++i) {
        // Record 1 starts at 119 + 134 = 253, which puts its name at 257 and its password at 322.
        char* record = out.data() + kZuqHeaderSize + i * kZuqRecordSize;
        const ZuqRecord& r = contents.records[i];
        bytes::putLE32(record, r.passwordTime);
        std::memcpy(record + kZuqNameAt, r.servername.data(), r.servername.size());
        std::memcpy(record + kZuqPasswordAt, r.password.data(), r.password.size());
    }
    bytes = std::move(out);
    return true;
}

ZuqDecoded decodeZuqClassic(std::string_view bytes) {
    // This has to come before the fall-through to decodeZuq, which would accept layout 3100 and
    // return its records.
    if (bytes.size() >= kZuqHeaderSize && word(bytes, kZuqMagicAt) == kZuqMagic &&
        word(bytes, kZuqLayoutAt) == kZuqLayoutAlike) {
        ZuqDecoded out;
        out.layout = kZuqLayoutAlike;
        out.status = ZuqDecoded::Status::UnknownLayout;
        return out;
    }
    if (bytes.size() < kZuqHeaderSize || word(bytes, kZuqMagicAt) != kZuqMagic ||
        (word(bytes, kZuqLayoutAt) != kZuqLayout2104 && word(bytes, kZuqLayoutAt) != kZuqLayout2110))
        return decodeZuq(bytes);
    ZuqDecoded out;
    const int32_t layout = word(bytes, kZuqLayoutAt);
    out.layout = layout;
    // Only 2104 has header offsets of its own; 2110 shares those of 2300 and differs from it in
    // the record size.
    const bool old = layout == kZuqLayout2104;
    const int32_t count = word(bytes, old ? kZuq2104CountAt : kZuqCountAt);
    if (count < 0) return out;
    if ((bytes.size() - kZuqHeaderSize) / kZuqOldRecordSize < static_cast<uint64_t>(count)) return out;
    std::memcpy(out.contents.reserved.data(), bytes.data() + kZuqReservedAt,
                old ? kZuq2104ReservedSize : kZuqReservedSize);
    out.contents.version = word(bytes, old ? kZuq2104VersionAt : kZuqVersionAt);
    out.contents.records.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const std::string_view record =
            bytes.substr(kZuqHeaderSize + static_cast<size_t>(i) * kZuqOldRecordSize, kZuqOldRecordSize);
        // The older records give no time here, so passwordTime keeps its default 0, which means
        // unknown.
        out.contents.records.push_back({textField(record, kZuqOldNameAt, kZuqOldFieldSize),
                                        textField(record, kZuqOldPasswordAt, kZuqOldFieldSize)});
    }
    out.status = ZuqDecoded::Status::Read;
    return out;
}

std::string zuqTextModeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1a') break;
        // Only a CR directly before an LF is dropped; the LF follows in the next round. CR CR LF
        // therefore becomes CR LF, and a CR at the very end is kept.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        out.push_back(bytes[i]);
    }
    return out;
}

}  // namespace kvz
