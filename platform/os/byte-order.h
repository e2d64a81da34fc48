// Fixed-width integers in explicit byte order: the one home of every stored and wire layout's
// encoding. Inline encode/decode pairs, nothing else. put* write into a buffer the caller sized;
// append* grow a byte string; get* read from a buffer; read* read at an offset with a bounds
// check (false and the value untouched when the field does not fit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvz::bytes {

// Little endian.

inline void putLE16(void* dst, uint16_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void putLE32(void* dst, uint32_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putLE64(void* dst, uint64_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t getLE16(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t getLE32(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline uint64_t getLE64(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Big endian (network order).

inline void putBE16(void* dst, uint16_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void putBE32(void* dst, uint32_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

inline void putBE64(void* dst, uint64_t v) {
    auto* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (7 - i)));
}

inline uint16_t getBE16(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t getBE32(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return v;
}

inline uint64_t getBE64(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Appended to a byte string.

inline void appendLE16(std::string& out, uint16_t v) {
    char b[2];
    putLE16(b, v);
    out.append(b, 2);
}

inline void appendLE32(std::string& out, uint32_t v) {
    char b[4];
    putLE32(b, v);
    out.append(b, 4);
}

inline void appendLE64(std::string& out, uint64_t v) {
    char b[8];
    putLE64(b, v);
    out.append(b, 8);
}

inline void appendBE16(std::string& out, uint16_t v) {
    char b[2];
    putBE16(b, v);
    out.append(b, 2);
}

inline void appendBE32(std::string& out, uint32_t v) {
    char b[4];
    putBE32(b, v);
    out.append(b, 4);
}

inline void appendBE64(std::string& out, uint64_t v) {
    char b[8];
    putBE64(b, v);
    out.append(b, 8);
}

// Bounds-checked reads at an offset of a buffer of `size` bytes.

inline bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    return offset <= size && width <= size - offset;
}

inline bool readLE16(const void* buf, std::size_t size, std::size_t offset, uint16_t& v) {
    if (!fits(size, offset, 2)) return false;
    v = getLE16(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

inline bool readLE32(const void* buf, std::size_t size, std::size_t offset, uint32_t& v) {
    if (!fits(size, offset, 4)) return false;
    v = getLE32(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

inline bool readLE64(const void* buf, std::size_t size, std::size_t offset, uint64_t& v) {
    if (!fits(size, offset, 8)) return false;
    v = getLE64(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

inline bool readBE16(const void* buf, std::size_t size, std::size_t offset, uint16_t& v) {
    if (!fits(size, offset, 2)) return false;
    v = getBE16(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

inline bool readBE32(const void* buf, std::size_t size, std::size_t offset, uint32_t& v) {
    if (!fits(size, offset, 4)) return false;
    v = getBE32(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

inline bool readBE64(const void* buf, std::size_t size, std::size_t offset, uint64_t& v) {
    if (!fits(size, offset, 8)) return false;
    v = getBE64(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

}  // namespace kvz::bytes
