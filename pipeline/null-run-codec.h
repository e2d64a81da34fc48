// Null-run coding of data blocks: every run of zero units becomes a zero unit (the
// marker) and a count unit (run length - 1); every other unit is copied. Units are
// bytes (RLZ8, algorithm 1) or little-endian 32-bit words (RLZ32, algorithm 4).
//
// The encoder takes one uncompressed block at a time and writes the code into
// output records of a fixed capacity; a record ends only when it is full or at the
// end of the object, and a marker that fills a record has its count at the start of
// the next one. Runs never span input blocks. The decoder takes the coded bytes of
// one record at a time and rebuilds the blocks, each into an output block of the
// uncompressed block size. Coded data is checked as untrusted input: a bad count,
// a run past its block or a code cut off by the end of the object throws
// kvz::nullrun::Error, and nothing is read or written outside the given spans.
//
// The carried state is one State value; the functions keep no other state, so one
// thread at a time may use a State.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace kvz::nullrun {

inline constexpr int32_t kNone = 0;
inline constexpr int32_t kRlz8 = 1;
inline constexpr int32_t kRlz32 = 4;

inline constexpr uint32_t kMaxCount8 = 0xFF;
inline constexpr uint32_t kMaxCount32 = 0x3FFFFFFF;

// True for the algorithms that have a code (1 and 4).
constexpr bool has_code(int32_t algorithm) {
    return algorithm == kRlz8 || algorithm == kRlz32;
}
// Bytes per unit of a coded algorithm.
constexpr std::size_t unit_size(int32_t algorithm) {
    return algorithm == kRlz32 ? 4 : 1;
}

// Coded data or input the code cannot take; what() names the condition.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// Where the encoder's records or the decoder's blocks go.
class Output {
  public:
    virtual ~Output() = default;
    // A new output area; its whole size is usable and is a multiple of the unit.
    virtual std::span<unsigned char> open() = 0;
    // The open area holds `used` bytes (from its start) and is handed on.
    virtual void ship(std::size_t used) = 0;
};

struct State {
    int32_t algorithm = kRlz32;
    std::span<unsigned char> out;  // the open output area, valid while `open`
    std::size_t fill = 0;          // bytes written into it
    bool open = false;
    bool count_next = false;  // decoder: the last record ended with a marker
    uint64_t coded = 0;       // coded bytes written (encoder) or taken (decoder)

    // A new object: nothing open, nothing carried, the algorithm kept.
    void reset() {
        out = {};
        fill = 0;
        open = false;
        count_next = false;
        coded = 0;
    }
};

// Codes one uncompressed block. Under RLZ32 its length must be a multiple of 4.
void encode(State& state, std::span<const unsigned char> block, Output& output);
// End of the object: ships the open record when it holds code.
void end_encode(State& state, Output& output);

// Decodes the coded bytes of one record. Under RLZ32 their length must be a
// multiple of 4.
void decode(State& state, std::span<const unsigned char> coded, Output& output);
// End of the object: refuses a code cut off after its marker, then ships the open
// block when it holds bytes.
void end_decode(State& state, Output& output);

}  // namespace kvz::nullrun
