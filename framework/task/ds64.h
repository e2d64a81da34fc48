// Unsigned 64-bit quantities in the storage API's two-word form {hi, lo}.
//
// Sizes, byte counts, block sequence numbers and object ids travel in this form,
// so that they pass to and from the storage API unchanged. All arithmetic is
// modulo 2^64; carries and borrows out of the hi word are lost. The functions are
// pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <ostream>

// The storage API's own layout: hi word first, then lo word.
struct dsStruct64_t {
    uint32_t hi;
    uint32_t lo;
};

dsStruct64_t ds64_from_low(uint32_t v);
dsStruct64_t ds64_from_uint(uint32_t v);  // second name of ds64_from_low
dsStruct64_t ds64_from_high(uint32_t v);
dsStruct64_t ds64_from_int64(int64_t v);

// 1 when a > b (unsigned), else 0.
int ds64_greater(dsStruct64_t a, dsStruct64_t b);

dsStruct64_t ds64_add32(dsStruct64_t a, uint32_t v);
dsStruct64_t ds64_sub32(dsStruct64_t a, uint32_t v);
dsStruct64_t ds64_add(dsStruct64_t a, dsStruct64_t b);
dsStruct64_t ds64_sub(dsStruct64_t a, dsStruct64_t b);

// Shift *a in place by n bits (0 to 63).
void ds64_shift_right(dsStruct64_t* a, unsigned n);
void ds64_shift_left(dsStruct64_t* a, unsigned n);

// a * b; *overflow is set to 1 when a multiplier bit met a multiplicand whose top
// bits had already been shifted out, else 0.
dsStruct64_t ds64_multiply(dsStruct64_t a, dsStruct64_t b, int* overflow);

// Quotient of a / b, the remainder in *remainder. b must not be 0 (the result is
// then 0 and the remainder a).
dsStruct64_t ds64_divide(dsStruct64_t a, dsStruct64_t b, dsStruct64_t* remainder);

// Decimal digits of a into buf (at least 21 characters); returns buf. Any base but
// 10 writes nothing and returns nullptr.
char* ds64_to_string(dsStruct64_t a, char* buf, int base);

// Value of a digit text in the given base; a character that is no digit of the
// base makes the whole result 0. A null text gives 0.
dsStruct64_t ds64_from_string(const char* text, int base);

double ds64_to_double(dsStruct64_t a);
// The double of ds64_to_double truncated, its low 32 bits as a signed number.
int32_t ds64_to_long(dsStruct64_t a);

// Native value of the pair, for callers that need it (formatting, comparisons).
inline uint64_t ds64_value(dsStruct64_t a) {
    return (uint64_t{a.hi} << 32) | a.lo;
}

inline bool operator==(dsStruct64_t a, dsStruct64_t b) {
    return a.hi == b.hi && a.lo == b.lo;
}

// Trace form: "[dsStruct64_t=<hi>*4*1024^3+<lo>]".
std::ostream& operator<<(std::ostream& os, dsStruct64_t a);
