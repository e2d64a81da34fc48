/*
 * Does unsigned 64-bit arithmetic on pairs of 32-bit words. Addition and subtraction carry between
 * the words by hand and wrap modulo 2^64. Multiplication and division are built from these and
 * from one-bit shifts, and the decimal conversions are built from multiplication and division in
 * turn. Operands are passed by value, except that the shifts change theirs in place.
 */
#include "framework/task/ds64.h"

#include <cmath>
#include <cstring>

dsStruct64_t ds64_from_low(uint32_t v) {
    return {0, v};
}

dsStruct64_t ds64_from_uint(uint32_t v) {
    return ds64_from_low(v);
}

dsStruct64_t ds64_from_high(uint32_t v) {
    return {v, 0};
}

dsStruct64_t ds64_from_int64(int64_t v) {
    if (v >= (int64_t{1} << 32)) {
        return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v & 0xFFFFFFFF)};
    }
    // Values below 2^32 keep just their low word, negative ones included: -1 becomes {0,
    // 0xFFFFFFFF}.
    return {0, static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFF)};
}

int ds64_greater(dsStruct64_t a, dsStruct64_t b) {
    if (a.hi != b.hi) return a.hi > b.hi ? 1 : 0;
    return a.lo > b.lo ? 1 : 0;
}

dsStruct64_t ds64_add32(dsStruct64_t a, uint32_t v) {
    dsStruct64_t r{a.hi, a.lo + v};
    // An unsigned sum is smaller than its addend exactly when it wrapped: {0, 0xFFFFFFFF} plus 2
    // leaves lo 1, so the result is {1, 1}.
    if (r.lo < v) ++r.hi;  // the lo word carried
    return r;
}

dsStruct64_t ds64_sub32(dsStruct64_t a, uint32_t v) {
    dsStruct64_t r = a;
    // Must be tested before the subtraction, while lo still has its old value: {1, 0} minus 1
    // gives {0, 0xFFFFFFFF}.
    if (r.lo < v) --r.hi;  // borrow from the hi word
    r.lo -= v;
    return r;
}

dsStruct64_t ds64_add(dsStruct64_t a, dsStruct64_t b) {
    dsStruct64_t r = ds64_add32(a, b.lo);
    r.hi += b.hi;
    return r;
}

dsStruct64_t ds64_sub(dsStruct64_t a, dsStruct64_t b) {
    dsStruct64_t r = ds64_sub32(a, b.lo);
    r.hi -= b.hi;
    return r;
}

void ds64_shift_right(dsStruct64_t* a, unsigned n) {
    // Moves a whole word first, because shifting a 32-bit value by 32 or more is undefined. A
    // shift by 40 becomes this move plus a shift by 8; n must stay below 64.
    if (n >= 32) {
        a->lo = a->hi;
        a->hi = 0;
        n %= 32;
    }
    // With n 0 the expression below would shift by 32.
    if (n == 0) return;
    // lo goes first because it takes in the low bits of hi before hi is shifted.
    a->lo = (a->lo >> n) | (a->hi << (32 - n));
    a->hi >>= n;
}

void ds64_shift_left(dsStruct64_t* a, unsigned n) {
    if (n >= 32) {
        a->hi = a->lo;
        a->lo = 0;
        n %= 32;
    }
    if (n == 0) return;
    // hi goes first here, as it needs the top bits of the unshifted lo.
    a->hi = (a->hi << n) | (a->lo >> (32 - n));
    a->lo <<= n;
}

dsStruct64_t ds64_multiply(dsStruct64_t a, dsStruct64_t b, int* overflow) {
    dsStruct64_t result{0, 0};
    int flag = 0;
    bool lost = false;
    const dsStruct64_t zero{0, 0};
    // Shift and add, one bit of b per round: for 5 times 6 the set bits of 6 add 10 and 20. The
    // loop ends once b has no bits left.
    while (!(b == zero)) {
        if (b.lo & 1u) {
            if (lost) flag = 1;
            result = ds64_add(result, a);
        }
        // A lost top bit is only noted here; it raises the flag if a later round adds the shifted
        // a.
        if (a.hi & 0x80000000u) lost = true;
        ds64_shift_left(&a, 1);
        ds64_shift_right(&b, 1);
    }
    if (overflow) *overflow = flag;
    return result;
}

dsStruct64_t ds64_divide(dsStruct64_t a, dsStruct64_t b, dsStruct64_t* remainder) {
    dsStruct64_t q{0, 0};
    // A zero divisor would never leave the loop below.
    if (b.hi == 0 && b.lo == 0) {
        if (remainder) *remainder = a;
        return q;
    }
    // Each round subtracts the largest doubled divisor that fits. For 100 / 7 these are 56, 28 and
    // 14, adding 8, 4 and 2 to q, which leaves 14 with remainder 2.
    while (!ds64_greater(b, a)) {  // a >= b
        dsStruct64_t d = b;
        dsStruct64_t m{0, 1};
        for (;;) {
            // Doubling again would push the top bit out, and the wrapped value would wrongly seem
            // to fit.
            if (d.hi & 0x80000000u) break;
            dsStruct64_t d2 = d;
            ds64_shift_left(&d2, 1);
            if (ds64_greater(d2, a)) break;
            d = d2;
            ds64_shift_left(&m, 1);
        }
        q = ds64_add(q, m);
        a = ds64_sub(a, d);
    }
    if (remainder) *remainder = a;
    return q;
}

char* ds64_to_string(dsStruct64_t a, char* buf, int base) {
    // The caller's buffer needs up to 21 bytes: 20 digits for the largest value and the
    // terminator.
    if (base != 10 || buf == nullptr) return nullptr;
    char work[24];
    char* p = work + sizeof(work);
    *--p = '\0';
    const dsStruct64_t ten{0, 10};
    // Testing at the end makes zero print as "0" instead of an empty string.
    do {
        dsStruct64_t rem{0, 0};
        a = ds64_divide(a, ten, &rem);
        *--p = static_cast<char>('0' + rem.lo);
    } while (a.hi != 0 || a.lo != 0);
    std::memcpy(buf, p, static_cast<size_t>(work + sizeof(work) - p));
    return buf;
}

dsStruct64_t ds64_from_string(const char* text, int base) {
    dsStruct64_t result{0, 0};
    if (text == nullptr) return result;
    const size_t len = std::strlen(text);
    dsStruct64_t place{0, 1};
    const dsStruct64_t b = ds64_from_low(static_cast<uint32_t>(base));
    for (size_t i = len; i-- > 0;) {
        const int value = static_cast<unsigned char>(text[i]) - '0';
        // One character that is not a digit, a sign or blank included, discards the whole text:
        // "12x" gives 0.
        if (value < 0 || value >= base) return dsStruct64_t{0, 0};
        int ignored = 0;
        result =
            ds64_add(result, ds64_multiply(ds64_from_low(static_cast<uint32_t>(value)), place, &ignored));
        // Digits are read from the right, so for "305" in base 10 place runs through 1, 10 and
        // 100. Overflow is ignored and the value wraps.
        place = ds64_multiply(place, b, &ignored);
    }
    return result;
}

double ds64_to_double(dsStruct64_t a) {
    // A double holds 53 significant bits, so larger values may be rounded.
    return a.hi * 4294967296.0 + a.lo;
}

int32_t ds64_to_long(dsStruct64_t a) {
    // The double is a whole number of at most 2^64; its residue modulo 2^32 is exact.
    const double low = std::fmod(ds64_to_double(a), 4294967296.0);
    // The step through uint32_t is needed because converting a double beyond the int32_t range
    // directly is undefined; {0, 0xFFFFFFFF} comes out as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(low));
}

std::ostream& operator<<(std::ostream& os, dsStruct64_t a) {
    return os << "[dsStruct64_t=" << a.hi << "*4*1024^3+" << a.lo << "]";
}
