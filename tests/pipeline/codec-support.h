// Byte-level helpers for the null-run codec tests: an output that keeps every area
// in an allocation of its own (so a write past an area is caught under
// AddressSanitizer), and whole-object encode and decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/null-run-codec.h"

namespace codec_test {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<unsigned char>(v));
    return b;
}

// Areas of `capacity` bytes; what was shipped, each cut to its used length.
class Areas : public kvz::nullrun::Output {
  public:
    explicit Areas(std::size_t capacity) : capacity_(capacity) {}

    std::span<unsigned char> open() override {
        open_.reset(new unsigned char[capacity_]);
        return {open_.get(), capacity_};
    }
    void ship(std::size_t used) override {
        EXPECT_LE(used, capacity_);
        shipped.emplace_back(open_.get(), open_.get() + used);
        open_.reset();
    }

    std::vector<Bytes> shipped;

  private:
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> open_;
};

// Codes the blocks of one object into records of `record` coded bytes.
inline std::vector<Bytes> encode_object(int32_t algorithm, const std::vector<Bytes>& blocks,
                                        std::size_t record) {
    kvz::nullrun::State state;
    state.algorithm = algorithm;
    Areas out(record);
    for (const auto& b : blocks) kvz::nullrun::encode(state, b, out);
    kvz::nullrun::end_encode(state, out);
    return out.shipped;
}

// Decodes the coded bytes of an object's records into blocks of `block` bytes.
inline std::vector<Bytes> decode_object(int32_t algorithm, const std::vector<Bytes>& records,
                                        std::size_t block) {
    kvz::nullrun::State state;
    state.algorithm = algorithm;
    Areas out(block);
    for (const auto& r : records) kvz::nullrun::decode(state, r, out);
    kvz::nullrun::end_decode(state, out);
    return out.shipped;
}

}  // namespace codec_test
