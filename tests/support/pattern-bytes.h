// Test support: reproducible file contents that no codec shrinks. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvztest {

// `size` bytes of an xorshift sequence started at `seed` (0 starts where 1 does).
inline std::string patternBytes(size_t size, uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    uint32_t x = seed == 0 ? 1u : seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace kvztest
