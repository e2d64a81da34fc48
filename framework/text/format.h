// Type-safe printf-style formatting into a new string.
//
// The format strings are the classic printf ones, read with the conventions the system's texts were
// written for: `%s` and `%S` both take a narrow or a wide string and format it as text, so a text
// works unchanged in a narrow or a wide format. Every argument is formatted by its C++ type; the
// length modifiers (h hh l ll L q j z t w I I32 I64) are accepted and ignored.
//
//  - Flags - + space # 0, width and precision (`*` takes an int argument) behave as in C.
//  - d i u o x X: any integer, bool, char or char16_t. As in C, the value is taken at the width of
//    its promoted type: an unsigned 32-bit 4294967295 prints as -1 with %d, an int -1 as ffffffff
//    with %x.
//  - f F e E g G a A: double or float (an integer is converted); numbers use the C locale always.
//  - c: char, char16_t or an integer code. s S: const char*, const char16_t*, std::string,
//    std::u16string and their views (a null pointer prints "(null)"). p: any pointer.
//    Widths and string precisions count the result's own units (bytes of a narrow result).
//  - A wide string or char16_t in a narrow result is written in the multibyte form of wide.h; a
//    narrow one in a wide result is read back from it (fromMultibyte).
//  - A conversion without an argument, or whose argument cannot match it, is copied to the result
//    as it stands (its argument, if any, is used up); %n writes nothing and is copied the same way.
//    Widths and precisions above 1048576 count as 1048576.
// Pure and thread-safe; a result cannot overflow anything since it is a new string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace kvz {
namespace format_detail {

// One argument, reduced to what the formatter needs to know about it. Views point into the
// caller's arguments, which outlive the call.
struct Arg {
    enum class Kind : uint8_t { Integer, Floating, Narrow, Wide, Pointer };
    Kind kind = Kind::Integer;
    bool isSigned = false;
    bool narrowChar = false;  // a char: %c in a wide result widens the byte
    bool wideChar = false;    // a char16_t or char32_t: %c in a narrow result writes its multibyte form
    bool null = false;        // a null string pointer
    uint8_t size = 0;         // bytes of the integer type
    uint64_t bits = 0;        // the integer, sign-extended when isSigned
    double floating = 0;
    const void* pointer = nullptr;
    std::string_view narrow;
    std::u16string_view wide;
};

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
Arg makeArg(const T& value) {
    using D = std::remove_cv_t<T>;
    Arg a;
    if constexpr (std::is_enum_v<D>) {
        return makeArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_same_v<D, bool>) {
        a.size = 1;
        a.bits = value ? 1 : 0;
    } else if constexpr (std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t>) {
        a.wideChar = true;
        a.size = sizeof(D);
        a.bits = static_cast<uint64_t>(value);
    } else if constexpr (std::is_integral_v<D>) {
        a.narrowChar = std::is_same_v<D, char>;
        a.isSigned = std::is_signed_v<D>;
        a.size = sizeof(D);
        if constexpr (std::is_signed_v<D>) {
            a.bits = static_cast<uint64_t>(static_cast<int64_t>(value));
        } else {
            a.bits = static_cast<uint64_t>(value);
        }
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = Arg::Kind::Floating;
        a.floating = static_cast<double>(value);
    } else if constexpr (std::is_array_v<D>) {
        using E = std::remove_cv_t<std::remove_extent_t<D>>;
        constexpr std::size_t n = std::extent_v<D>;
        std::size_t len = 0;
        while (len < n && value[len] != 0) ++len;
        if constexpr (std::is_same_v<E, char>) {
            a.kind = Arg::Kind::Narrow;
            a.narrow = std::string_view(value, len);
        } else if constexpr (std::is_same_v<E, char16_t>) {
            a.kind = Arg::Kind::Wide;
            a.wide = std::u16string_view(value, len);
        } else {
            static_assert(kUnsupported<T>, "kvz::format: unsupported array argument");
        }
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        a.kind = Arg::Kind::Narrow;
        a.null = value == nullptr;
        if (value) a.narrow = std::string_view(value);
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
        a.kind = Arg::Kind::Wide;
        a.null = value == nullptr;
        if (value) a.wide = std::u16string_view(value);
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        a.kind = Arg::Kind::Narrow;
        a.narrow = std::string_view(value);
    } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
        a.kind = Arg::Kind::Wide;
        a.wide = std::u16string_view(value);
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        a.kind = Arg::Kind::Pointer;
    } else if constexpr (std::is_pointer_v<D>) {
        a.kind = Arg::Kind::Pointer;
        a.pointer = static_cast<const void*>(value);
    } else {
        static_assert(kUnsupported<T>, "kvz::format: unsupported argument type");
    }
    return a;
}

std::string formatNarrow(std::string_view fmt, const Arg* args, std::size_t count);
std::u16string formatWide(std::u16string_view fmt, const Arg* args, std::size_t count);

}  // namespace format_detail

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return format_detail::formatNarrow(fmt, nullptr, 0);
    } else {
        const format_detail::Arg list[] = {format_detail::makeArg(args)...};
        return format_detail::formatNarrow(fmt, list, sizeof...(A));
    }
}

template <class... A>
std::u16string wformat(std::u16string_view fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return format_detail::formatWide(fmt, nullptr, 0);
    } else {
        const format_detail::Arg list[] = {format_detail::makeArg(args)...};
        return format_detail::formatWide(fmt, list, sizeof...(A));
    }
}

}  // namespace kvz
