/*
 * Shortens runs of zeros in a byte stream and restores them, in units of four bytes or one byte
 * depending on the algorithm. Nonzero units are copied as they are; a run becomes a zero unit, the
 * marker, followed by a unit holding the run length minus one, so 5 0 0 0 7 is coded as 5 0 2 7.
 * Output goes into areas taken from Output::open() and handed back through ship() with the filled
 * length. State carries the open area and a pending count from call to call, so the calls for one
 * object must use the same State, in order, and finish with end_encode() or end_decode().
 */
#include "pipeline/null-run-codec.h"

#include <algorithm>
#include <cstring>

#include "platform/os/byte-order.h"

namespace kvz::nullrun {

namespace {

// memcpy allows any alignment. The value is in host byte order, which does not matter because the
// callers only test for zero.
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Nonzero when one of the two 32-bit lanes of v is zero.
inline uint64_t has_zero_word(uint64_t v) {
    // Subtracting 1 sets the top bit of a lane that was 0, and ~v discards lanes whose top bit was
    // set before. For v = 0x0000000500000000 the result is 0x0000000080000000. A borrow from a
    // zero low lane can also flag a high lane of 1, so the result tells whether there is a zero
    // word but not which one it is.
    return (v - 0x0000000100000001ULL) & ~v & 0x8000000080000000ULL;
}

// Index of the first zero word of p[from .. limit), or limit.
std::size_t find_zero_word(const unsigned char* p, std::size_t from, std::size_t limit) {
    std::size_t i = from;
    while (i + 4 <= limit) {
        // Leaves i at the start of the group of four; the word loop below finds the exact position
        // and also handles the last words that do not fill a group.
        if (has_zero_word(load64(p + 4 * i)) | has_zero_word(load64(p + 4 * i + 8))) break;
        i += 4;
    }
    while (i < limit && load32(p + 4 * i) != 0) ++i;
    return i;
}

// Index of the first nonzero word of p[from .. limit), or limit.
std::size_t find_nonzero_word(const unsigned char* p, std::size_t from, std::size_t limit) {
    std::size_t i = from;
    while (i + 4 <= limit) {
        if (load64(p + 4 * i) | load64(p + 4 * i + 8)) break;
        i += 4;
    }
    while (i < limit && load32(p + 4 * i) == 0) ++i;
    return i;
}

// Index of the first nonzero byte of p[from .. limit), or limit.
std::size_t find_nonzero_byte(const unsigned char* p, std::size_t from, std::size_t limit) {
    // The eight-byte steps stop at the first group with a nonzero byte, or when fewer than eight
    // bytes remain; the byte loop finishes from there.
    std::size_t i = from;
    while (i + 8 <= limit && load64(p + i) == 0) i += 8;
    while (i < limit && p[i] == 0) ++i;
    return i;
}

std::size_t find_zero_byte(const unsigned char* p, std::size_t from, std::size_t limit) {
    const void* z = std::memchr(p + from, 0, limit - from);
    return z ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - p) : limit;
}

// Opens an output area when none is open.
void ensure_open(State& s, Output& output, std::size_t unit) {
    if (s.open) return;
    s.out = output.open();
    // Whole units let fill reach the size exactly, which ship_if_full() tests for, and a nonempty
    // area leaves room for at least one unit, without which the coding loops would not advance.
    if (s.out.empty() || s.out.size() % unit != 0) {
        throw Error("output area of " + std::to_string(s.out.size()) + " bytes cannot hold whole units");
    }
    s.fill = 0;
    s.open = true;
}

void ship_if_full(State& s, Output& output) {
    if (s.open && s.fill == s.out.size()) {
        // Cleared before the call, so that an area whose ship() throws is not shipped a second
        // time.
        s.open = false;
        output.ship(s.fill);
    }
}

// The caller must have an open area with room for one unit. Four-byte counts are stored
// little-endian whatever the host.
void put_unit(State& s, uint32_t value, std::size_t unit) {
    if (unit == 4) {
        kvz::bytes::putLE32(s.out.data() + s.fill, value);
    } else {
        s.out[s.fill] = static_cast<unsigned char>(value);
    }
    s.fill += unit;
    s.coded += unit;
}

uint32_t get_unit(const unsigned char* p, std::size_t unit) {
    return unit == 4 ? kvz::bytes::getLE32(p) : p[0];
}

// Encodes with units of `unit` bytes; n is the input length in units.
void encode_units(State& s, const unsigned char* in, std::size_t n, Output& output, std::size_t unit) {
    const uint32_t max_count = unit == 4 ? kMaxCount32 : kMaxCount8;
    std::size_t i = 0;
    while (i < n) {
        ensure_open(s, output, unit);
        // At least 1: the area is open, and a full one was shipped at the end of the previous
        // step.
        const std::size_t room = (s.out.size() - s.fill) / unit;
        const bool zero = unit == 4 ? load32(in + 4 * i) == 0 : in[i] == 0;
        if (!zero) {
            // Literals are cut at the end of the area; the rest is copied into the next one on the
            // following pass.
            const std::size_t limit = std::min(n, i + room);
            const std::size_t j = unit == 4 ? find_zero_word(in, i, limit) : find_zero_byte(in, i, limit);
            std::memcpy(s.out.data() + s.fill, in + unit * i, unit * (j - i));
            s.fill += unit * (j - i);
            s.coded += unit * (j - i);
            i = j;
        } else {
            // One code covers up to max_count + 1 zeros. A run of max_count + 3 becomes two codes
            // with the counts max_count and 1. A run also ends with the input block, even if the
            // next block starts with zeros.
            const std::size_t limit = std::min<std::size_t>(n, i + 1 + max_count);
            const std::size_t j =
                unit == 4 ? find_nonzero_word(in, i + 1, limit) : find_nonzero_byte(in, i + 1, limit);
            put_unit(s, 0, unit);  // the marker
            ship_if_full(s, output);
            ensure_open(s, output, unit);  // a split code: the count opens the next record
            put_unit(s, static_cast<uint32_t>(j - i - 1), unit);
            i = j;
        }
        ship_if_full(s, output);
    }
}

// Writes the zeros of one run; runs never leave their output block.
void emit_zeros(State& s, uint32_t count, Output& output, std::size_t unit) {
    const uint32_t max_count = unit == 4 ? kMaxCount32 : kMaxCount8;
    if (count > max_count) {
        throw Error("zero-run count " + std::to_string(count) + " is above " + std::to_string(max_count));
    }
    ensure_open(s, output, unit);
    // Computed in 64 bits so that count + 1 cannot wrap. A count of 2 with four-byte units gives
    // 12 bytes.
    const uint64_t bytes = (uint64_t{count} + 1) * unit;
    // Tested before the memset, so a count too large for the area throws instead of writing past
    // its end.
    if (bytes > s.out.size() - s.fill) {
        throw Error("zero run of " + std::to_string(bytes) + " bytes passes the end of its " +
                    std::to_string(s.out.size()) + "-byte block at offset " + std::to_string(s.fill));
    }
    std::memset(s.out.data() + s.fill, 0, bytes);
    s.fill += bytes;
    ship_if_full(s, output);
}

void decode_units(State& s, const unsigned char* in, std::size_t n, Output& output, std::size_t unit) {
    std::size_t i = 0;
    // The previous record ended with a marker, so its first unit here is a count even if it is
    // zero. An empty record leaves the count pending.
    if (s.count_next && n > 0) {
        s.count_next = false;
        emit_zeros(s, get_unit(in, unit), output, unit);
        i = 1;
    }
    while (i < n) {
        const uint32_t u = get_unit(in + unit * i, unit);
        if (u != 0) {
            ensure_open(s, output, unit);
            const std::size_t room = (s.out.size() - s.fill) / unit;
            // Unlike a zero run, a literal stretch may cross output areas, so it is cut to the
            // room left and continued on the next pass.
            const std::size_t limit = std::min(n, i + room);
            const std::size_t j = unit == 4 ? find_zero_word(in, i, limit) : find_zero_byte(in, i, limit);
            std::memcpy(s.out.data() + s.fill, in + unit * i, unit * (j - i));
            s.fill += unit * (j - i);
            i = j;
            ship_if_full(s, output);
        } else if (i + 1 == n) {
            s.count_next = true;  // the count is the first unit of the next record
            i = n;
        } else {
            emit_zeros(s, get_unit(in + unit * (i + 1), unit), output, unit);
            i += 2;
        }
    }
}

void check_algorithm(const State& s) {
    if (!has_code(s.algorithm)) {
        throw Error("algorithm " + std::to_string(s.algorithm) + " has no null-run code");
    }
}

void check_length(const State& s, std::size_t length, const char* what) {
    // A record may end between marker and count but not inside a unit; the division by the unit
    // size in the callers relies on this.
    if (length % unit_size(s.algorithm) != 0) {
        throw Error(std::string(what) + " of " + std::to_string(length) + " bytes is not a multiple of " +
                    std::to_string(unit_size(s.algorithm)) + " under RLZ32");
    }
}

}  // namespace

void encode(State& state, std::span<const unsigned char> block, Output& output) {
    check_algorithm(state);
    check_length(state, block.size(), "input block");
    const std::size_t unit = unit_size(state.algorithm);
    encode_units(state, block.data(), block.size() / unit, output, unit);
}

void end_encode(State& state, Output& output) {
    // Full areas have already been shipped, so this hands over the partly filled last one. If
    // nothing was encoded, nothing is shipped.
    if (state.open && state.fill > 0) {
        state.open = false;
        output.ship(state.fill);
    }
}

void decode(State& state, std::span<const unsigned char> coded, Output& output) {
    check_algorithm(state);
    check_length(state, coded.size(), "coded length");
    const std::size_t unit = unit_size(state.algorithm);
    // Counts coded bytes as the encoder does, here on the input side, and includes a record that
    // fails while it is decoded.
    state.coded += coded.size();
    decode_units(state, coded.data(), coded.size() / unit, output, unit);
}

void end_decode(State& state, Output& output) {
    // Checked first, so an object cut off after a marker throws before its last partial area is
    // shipped.
    if (state.count_next) {
        state.count_next = false;
        throw Error("the object ends after a zero-run marker without its count");
    }
    if (state.open && state.fill > 0) {
        state.open = false;
        output.ship(state.fill);
    }
}

}  // namespace kvz::nullrun
