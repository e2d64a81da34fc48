// Fixed-width integers in explicit byte order: the one home of every stored and wire layout's
// encoding. Inline encode/decode pairs, nothing else. put* write into a buffer the caller sized;
// append* grow a byte string; get* read from a buffer; read* read at an offset with a bounds
// check (false and the value untouched when the field does not fit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvz::bytes {

namespace detail {

template <class T, bool Big>
inline void put(void* dst, T v) {
    auto* p = static_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = 8 * (Big ? sizeof(T) - 1 - i : i);
        p[i] = static_cast<unsigned char>(v >> shift);
    }
}

template <class T, bool Big>
inline T get(const void* src) {
    const auto* p = static_cast<const unsigned char*>(src);
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = 8 * (Big ? sizeof(T) - 1 - i : i);
        v = static_cast<T>(v | (static_cast<T>(p[i]) << shift));
    }
    return v;
}

template <class T, bool Big>
inline void append(std::string& out, T v) {
    char b[sizeof(T)];
    put<T, Big>(b, v);
    out.append(b, sizeof(T));
}

}  // namespace detail

inline bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    return offset <= size && width <= size - offset;
}

namespace detail {

template <class T, bool Big>
inline bool read(const void* buf, std::size_t size, std::size_t offset, T& v) {
    if (!fits(size, offset, sizeof(T))) return false;
    v = get<T, Big>(static_cast<const unsigned char*>(buf) + offset);
    return true;
}

}  // namespace detail

// Little endian.
inline void putLE16(void* dst, uint16_t v) {
    detail::put<uint16_t, false>(dst, v);
}
inline void putLE32(void* dst, uint32_t v) {
    detail::put<uint32_t, false>(dst, v);
}
inline void putLE64(void* dst, uint64_t v) {
    detail::put<uint64_t, false>(dst, v);
}
inline uint16_t getLE16(const void* src) {
    return detail::get<uint16_t, false>(src);
}
inline uint32_t getLE32(const void* src) {
    return detail::get<uint32_t, false>(src);
}
inline uint64_t getLE64(const void* src) {
    return detail::get<uint64_t, false>(src);
}

// Big endian (network order).
inline void putBE16(void* dst, uint16_t v) {
    detail::put<uint16_t, true>(dst, v);
}
inline void putBE32(void* dst, uint32_t v) {
    detail::put<uint32_t, true>(dst, v);
}
inline void putBE64(void* dst, uint64_t v) {
    detail::put<uint64_t, true>(dst, v);
}
inline uint16_t getBE16(const void* src) {
    return detail::get<uint16_t, true>(src);
}
inline uint32_t getBE32(const void* src) {
    return detail::get<uint32_t, true>(src);
}
inline uint64_t getBE64(const void* src) {
    return detail::get<uint64_t, true>(src);
}

// Appended to a byte string.
inline void appendLE16(std::string& out, uint16_t v) {
    detail::append<uint16_t, false>(out, v);
}
inline void appendLE32(std::string& out, uint32_t v) {
    detail::append<uint32_t, false>(out, v);
}
inline void appendLE64(std::string& out, uint64_t v) {
    detail::append<uint64_t, false>(out, v);
}
inline void appendBE16(std::string& out, uint16_t v) {
    detail::append<uint16_t, true>(out, v);
}
inline void appendBE32(std::string& out, uint32_t v) {
    detail::append<uint32_t, true>(out, v);
}
inline void appendBE64(std::string& out, uint64_t v) {
    detail::append<uint64_t, true>(out, v);
}

// Bounds-checked reads at an offset of a buffer of `size` bytes.
inline bool readLE16(const void* buf, std::size_t size, std::size_t offset, uint16_t& v) {
    return detail::read<uint16_t, false>(buf, size, offset, v);
}
inline bool readLE32(const void* buf, std::size_t size, std::size_t offset, uint32_t& v) {
    return detail::read<uint32_t, false>(buf, size, offset, v);
}
inline bool readLE64(const void* buf, std::size_t size, std::size_t offset, uint64_t& v) {
    return detail::read<uint64_t, false>(buf, size, offset, v);
}
inline bool readBE16(const void* buf, std::size_t size, std::size_t offset, uint16_t& v) {
    return detail::read<uint16_t, true>(buf, size, offset, v);
}
inline bool readBE32(const void* buf, std::size_t size, std::size_t offset, uint32_t& v) {
    return detail::read<uint32_t, true>(buf, size, offset, v);
}
inline bool readBE64(const void* buf, std::size_t size, std::size_t offset, uint64_t& v) {
    return detail::read<uint64_t, true>(buf, size, offset, v);
}

}  // namespace kvz::bytes
