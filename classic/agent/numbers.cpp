/*
 * Forwards two-word 64-bit arithmetic to ds64, converts such values to and from doubles, groups
 * digits for reading, cuts paths into parts and moves file times between the file system and an
 * object record. The arithmetic keeps no state. Each path function returns a pointer to its own
 * static buffer, so a result lasts only until the next call of the same function, and concurrent
 * calls share that buffer. The two file-time functions send their own error before they return -1.
 */
#include "classic/agent/numbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "classic/agent/agent-state.h"

namespace kvz::classic::agent {

dsStruct64_t Int64Make(uint32_t low) {
    return ds64_from_low(low);
}
dsStruct64_t Int64AddU32(dsStruct64_t a, uint32_t v) {
    return ds64_add32(a, v);
}
dsStruct64_t Int64SubU32(dsStruct64_t a, uint32_t v) {
    return ds64_sub32(a, v);
}
dsStruct64_t Int64Add(dsStruct64_t a, dsStruct64_t b) {
    return ds64_add(a, b);
}
dsStruct64_t Int64Sub(dsStruct64_t a, dsStruct64_t b) {
    return ds64_sub(a, b);
}
int Int64Compare(dsStruct64_t a, dsStruct64_t b) {
    return ds64_greater(a, b) ? 1 : ds64_greater(b, a) ? -1 : 0;
}
void Int64ShiftRight(dsStruct64_t* a, unsigned bits) {
    ds64_shift_right(a, bits);
}
void Int64ShiftLeft(dsStruct64_t* a, unsigned bits) {
    ds64_shift_left(a, bits);
}
dsStruct64_t Int64Mul(dsStruct64_t a, dsStruct64_t b, int* overflow) {
    return ds64_multiply(a, b, overflow);
}
dsStruct64_t Int64Div(dsStruct64_t a, dsStruct64_t b, dsStruct64_t* remainder) {
    return ds64_divide(a, b, remainder);
}
char* Int64ToText(dsStruct64_t a, char* out, int radix) {
    return ds64_to_string(a, out, radix);
}
dsStruct64_t Int64FromText(const char* text, int radix) {
    return ds64_from_string(text, radix);
}
// A double holds whole numbers exactly up to 2^53, so larger sizes may be rounded. High 1 and low
// 5 give 4294967301.
double Int64AsDouble(uint32_t high, uint32_t low) {
    return static_cast<double>(high) * 4.0 * 1024 * 1024 * 1024 + static_cast<double>(low);
}
dsStruct64_t Int64FromDouble(double d) {
    // The added 0.1 keeps a value that lies a hair under a whole number from being truncated to
    // the one below. For 4294967301.0 high becomes 1 and low is 5.1 cut to 5. The input must not
    // be negative, since the casts are to unsigned.
    const double two32 = 4294967296.0;
    const auto high = static_cast<uint32_t>(d / two32 + 0.1 / two32);
    const auto low = static_cast<uint32_t>(d - static_cast<double>(high) * two32 + 0.1);
    return dsStruct64_t{high, low};
}

void FormatThousands(const char* digits, char* out) {
    // At most 36 characters are taken, which with 11 commas and the terminator need 48 bytes of
    // buf.
    const size_t n = std::min<size_t>(std::strlen(digits), 36);
    char buf[64];
    size_t o = sizeof buf - 1;
    buf[o] = '\0';
    for (size_t i = 0; i < n; ++i) {
        // The text is built from its last digit backwards, so the comma goes in before digits 3, 6
        // and so on counted from the right; i > 0 avoids a trailing one.
        if (i > 0 && i % 3 == 0) buf[--o] = ',';
        buf[--o] = digits[n - 1 - i];
    }
    std::strcpy(out, buf + o);
}

namespace {
const char* keep(char* buf, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), std::min<size_t>(size - 1, 256));
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return buf;
}
}  // namespace

const char* FileNamePart(const std::string& path) {
    static char buf[257];
    const size_t cut = path.rfind('\\');
    return keep(buf, sizeof buf, cut == std::string::npos ? path : path.substr(cut + 1));
}
const char* DirectoryPart(const std::string& path) {
    static char buf[257];
    const size_t cut = path.rfind('\\');
    return keep(buf, sizeof buf, cut == std::string::npos ? path : path.substr(0, cut));
}
const char* AfterColon(const std::string& path) {
    static char buf[257];
    const size_t cut = path.find(':');
    return keep(buf, sizeof buf, cut == std::string::npos ? path : path.substr(cut + 1));
}
const char* DrivePart(const std::string& path) {
    static char buf[3];
    buf[0] = '\0';
    // "C:\db\a" gives "C:", while a path without a colon in second place, such as "/db/a", gives
    // an empty text.
    if (path.size() >= 2 && path[1] == ':') {
        buf[0] = path[0];
        buf[1] = ':';
        buf[2] = '\0';
    }
    return buf;
}

int ntGetFileAttrib(const std::string& name, ObjectInfo* info) {
    info->drive = DrivePart(name);
    struct statx st {};
    if (::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_ATIME | STATX_MTIME, &st) !=
        0) {
        const int err = errno;
        const std::string text = format("ntGetFileAttrib(): CreateFile() for file '%s' failed : %s",
                                        name.c_str(), std::strerror(err));
        AGENT_TRACE(1, "%s", text.c_str());
        sendError(0, kSystemError, err, text);
        return -1;
    }
    auto ft = [](const struct statx_timestamp& t) {
        return fileTimeFromUnixNs(t.tv_sec * 1000000000LL + t.tv_nsec);
    };
    // Not every file system records a birth time; the mask tells, and the write time stands in
    // when it is absent.
    info->created = (st.stx_mask & STATX_BTIME) ? ft(st.stx_btime) : ft(st.stx_mtime);
    info->accessed = ft(st.stx_atime);
    info->written = ft(st.stx_mtime);
    return 0;
}

int ntSetFileAttrib(int fd, const ObjectInfo& info) {
    struct timespec times[2];
    for (int i = 0; i < 2; ++i) {
        const int64_t ns = unixNsFromFileTime(i == 0 ? info.accessed : info.written);
        times[i].tv_sec = ns / 1000000000LL;
        times[i].tv_nsec = ns % 1000000000LL;
        // Division truncates towards zero, so a time before 1970 leaves a negative remainder,
        // which futimens rejects. For -1 ns the pair 0 and -1 becomes -1 and 999999999.
        if (times[i].tv_nsec < 0) times[i].tv_nsec += 1000000000LL, --times[i].tv_sec;
    }
    if (::futimens(fd, times) != 0) {
        const int err = errno;
        sendError(0, kSystemError, err, format("Error in time modification. %s", std::strerror(err)));
        return -1;
    }
    return 0;
}

}  // namespace kvz::classic::agent
