// The null-run codec on byte spans: golden codes, round trips, a reference coder and
// mutated code.
#include <gtest/gtest.h>

#include <random>

#include "tests/pipeline/codec-support.h"

namespace {

using namespace codec_test;
using kvz::nullrun::kRlz32;
using kvz::nullrun::kRlz8;

// Size of the header in front of each block's payload. The codec does not treat it specially:
// header and payload are coded as one run of units.
constexpr std::size_t kH = 20;

// The code of one block, one unit at a time, as the format defines it.
Bytes reference_code(int32_t algorithm, const Bytes& block) {
    // One byte for kRlz8, four for kRlz32. The block size has to be a multiple of it, since the
    // loop below looks at whole units only.
    const std::size_t unit = kvz::nullrun::unit_size(algorithm);
    const uint64_t max = algorithm == kRlz32 ? kvz::nullrun::kMaxCount32 : kvz::nullrun::kMaxCount8;
    // A unit counts as zero only if all its bytes are; a word such as 55 00 00 00 is copied as a
    // literal.
    auto is_zero = [&](std::size_t i) {
        for (std::size_t k = 0; k < unit; ++k)
            if (block[i * unit + k] != 0) return false;
        return true;
    };
    Bytes out;
    const std::size_t n = block.size() / unit;
    for (std::size_t i = 0; i < n;) {
        if (!is_zero(i)) {
            out.insert(out.end(), block.begin() + i * unit, block.begin() + (i + 1) * unit);
            ++i;
            continue;
        }
        // Counts the zero units after the first, so three zero bytes become 0, 2 and a single one
        // becomes 0, 0. A run of more than max + 1 units starts a new code: 257 zero bytes give 0,
        // FF, 0, 0.
        uint64_t count = 0;
        ++i;
        while (i < n && is_zero(i) && count < max) {
            ++count;
            ++i;
        }
        out.insert(out.end(), unit, 0);
        // The count takes one unit, low byte first.
        for (std::size_t k = 0; k < unit; ++k) out.push_back(static_cast<unsigned char>(count >> (8 * k)));
    }
    return out;
}

// Records are the object's code stream cut every `record` bytes.
std::vector<Bytes> reference_records(int32_t algorithm, const std::vector<Bytes>& blocks,
                                     std::size_t record) {
    // Each block is coded by itself, so a zero run never continues into the next block, but the
    // codes are joined before they are cut. A record can therefore hold the end of one block and
    // the start of the next, or split a marker from its count.
    Bytes stream;
    for (const auto& b : blocks) {
        const Bytes c = reference_code(algorithm, b);
        stream.insert(stream.end(), c.begin(), c.end());
    }
    std::vector<Bytes> out;
    // The last record holds what is left and may be short; an empty stream gives no records at
    // all.
    for (std::size_t i = 0; i < stream.size(); i += record)
        out.emplace_back(stream.begin() + i, stream.begin() + std::min(stream.size(), i + record));
    return out;
}

// What decoding is expected to return: an empty block adds no code, so nothing in the records
// tells that it was there.
std::vector<Bytes> non_empty(const std::vector<Bytes>& blocks) {
    std::vector<Bytes> out;
    for (const auto& b : blocks)
        if (!b.empty()) out.push_back(b);
    return out;
}

TEST(NullRunCodecTest, GoldenCodes) {
    // 300 zeros split into 256 (0, FF) and 44 (0, 2B), since the count leaves out the first zero:
    // 0x2B is 43.
    Bytes zeros300(300, 0);
    zeros300.push_back(0x07);
    // 4095 literals and the marker fill the 4096-byte record, so the count of the ten zeros, 9, is
    // alone in the second record.
    Bytes split(4095, 0x5A);  // a marker lands on the last byte of the record
    split.insert(split.end(), 10, 0);
    Bytes split_second = bytes({0x09});
    const struct {
        const char* name;
        int32_t algorithm;
        Bytes block;
        std::vector<Bytes> records;
    } cases[] = {
        {"bytes", kRlz8, bytes({0x41, 0, 0, 0, 0x42, 0}), {bytes({0x41, 0, 2, 0x42, 0, 0})}},
        {"300 zeros", kRlz8, zeros300, {bytes({0, 0xFF, 0, 0x2B, 0x07})}},
        {"words",
         kRlz32,
         bytes({0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x55, 0, 0, 0}),
         {bytes({0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 1, 0, 0, 0, 0x55, 0, 0, 0})}},
        {"split code",
         kRlz8,
         split,
         {[&] {
              Bytes r(4095, 0x5A);
              r.push_back(0);
              return r;
          }(),
          split_second}},
        {"256 zeros", kRlz8, Bytes(256, 0), {bytes({0, 0xFF})}},
        {"257 zeros", kRlz8, Bytes(257, 0), {bytes({0, 0xFF, 0, 0})}},
        {"one zero", kRlz8, Bytes(1, 0), {bytes({0, 0})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = encode_object(c.algorithm, {c.block}, 4096);
        EXPECT_EQ(records, c.records);
        // 4116 is the size of a full block, an upper limit for the decoder; the shorter blocks
        // here end where the code ends.
        EXPECT_EQ(decode_object(c.algorithm, records, 4116), std::vector<Bytes>{c.block});
    }
}

// A whole block of header and payload: B = 4096, valid length 5, "ABCDE".
TEST(NullRunCodecTest, GoldenWordRecordOfABlock) {
    // 4116 bytes are 1029 words. Words 0 and 1 are zero (marker, 1), word 2 is the length 5, words
    // 3 and 4 are zero (marker, 1), then come "ABCD" and 'E' with three zero bytes. The 1022 zero
    // words left give a marker and 1021, which is 0x3FD, written FD 03 00 00.
    Bytes block(kH + 4096, 0);
    block[8] = 5;
    for (int i = 0; i < 5; ++i) block[kH + i] = static_cast<unsigned char>('A' + i);
    const auto records = encode_object(kRlz32, {block}, 4096);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], bytes({0, 0, 0,    0,    1,    0,    0,    0, 5, 0, 0, 0, 0, 0, 0,    0, 1, 0,
                                 0, 0, 0x41, 0x42, 0x43, 0x44, 0x45, 0, 0, 0, 0, 0, 0, 0, 0xFD, 3, 0, 0}));
    EXPECT_EQ(decode_object(kRlz32, records, kH + 4096), std::vector<Bytes>{block});
}

// Blocks as a file's reader fills them: header with the valid length, payload, zeros.
std::vector<Bytes> file_blocks(std::size_t payload, std::size_t b, std::mt19937& rng) {
    std::vector<Bytes> out;
    // A payload of 0 gives no blocks at all. Otherwise every block is full but perhaps the last,
    // and all have the same size because the rest stays zero.
    for (std::size_t done = 0; done < payload; done += b) {
        const std::size_t n = std::min(b, payload - done);
        Bytes block(kH + b, 0);
        // Valid length at offset 8, low byte first. Three bytes are enough for the largest b used
        // here, 131072 or 0x20000.
        block[8] = static_cast<unsigned char>(n);
        block[9] = static_cast<unsigned char>(n >> 8);
        block[10] = static_cast<unsigned char>(n >> 16);
        for (std::size_t i = 0; i < n; ++i) block[kH + i] = static_cast<unsigned char>(rng());
        out.push_back(std::move(block));
    }
    return out;
}

// Turns a case name into its blocks for the given unit and block size. An unknown name is reported
// as a failure, so a typo in the list cannot pass as an empty object.
std::vector<Bytes> make_case(const std::string& name, int32_t algorithm, std::size_t b, std::mt19937& rng) {
    const std::size_t size = kH + b;
    const std::size_t unit = kvz::nullrun::unit_size(algorithm);
    auto filled = [&](auto byte_at) {
        Bytes x(size);
        for (std::size_t i = 0; i < size; ++i) x[i] = byte_at(i);
        return x;
    };
    // Three blocks, to show that runs stop at block ends. With the byte code and B = 4096 each
    // block is 16 full runs of 256 and one of 20, coded in 34 bytes.
    if (name == "all zeros") return {Bytes(size, 0), Bytes(size, 0), Bytes(size, 0)};
    if (name == "no zeros") {
        // Values go from 1 to 255, so there is no zero byte and the code equals the input.
        auto x = filled([](std::size_t i) { return static_cast<unsigned char>(1 + i % 255); });
        return {x, x};
    }
    if (name == "random") {
        return {filled([&](std::size_t) { return static_cast<unsigned char>(rng()); }),
                filled([&](std::size_t) { return static_cast<unsigned char>(rng()); })};
    }
    if (name == "alternating units") {
        // The worst case for size: every second unit is a zero run of length one and costs a
        // marker and a count, so two units turn into three.
        return {filled([&](std::size_t i) { return static_cast<unsigned char>((i / unit) % 2 ? 0 : 0x11); })};
    }
    if (name == "payload 0") return file_blocks(0, b, rng);
    if (name == "payload 1") return file_blocks(1, b, rng);
    if (name == "payload B-1") return file_blocks(b - 1, b, rng);
    if (name == "payload B") return file_blocks(b, b, rng);
    if (name == "payload 3B+7") return file_blocks(3 * b + 7, b, rng);
    if (name == "runs across blocks") {
        // 200 zeros end the first block and 200 begin the second. They have to stay two runs,
        // although they are neighbours in the object.
        Bytes first =
            filled([&](std::size_t i) { return static_cast<unsigned char>(i + 200 < size ? 0x33 : 0); });
        Bytes second = filled([&](std::size_t i) { return static_cast<unsigned char>(i < 200 ? 0 : 0x44); });
        return {first, second, first};
    }
    if (name == "marker at a record end") {
        // The literals take b - unit bytes and the marker the last unit of the first record, so
        // its count opens the second one.
        Bytes first =
            filled([&](std::size_t i) { return static_cast<unsigned char>(i + unit < b ? 0x77 : 0); });
        return {first, filled([&](std::size_t) { return static_cast<unsigned char>(rng()); })};
    }
    if (name == "run ending at a block end") {
        // Under the word code the change falls inside a word: with B = 4096 it is at byte 2058,
        // and 2058 = 4 * 514 + 2. That word is half zero and must be kept as a literal.
        return {filled([&](std::size_t i) { return static_cast<unsigned char>(i < size / 2 ? 0x12 : 0); })};
    }
    if (name == "empty blocks only") return {Bytes{}, Bytes{}};
    if (name == "empty object") return {};
    ADD_FAILURE() << name;
    return {};
}

TEST(NullRunCodecTest, RoundTrips) {
    const char* names[] = {"all zeros",
                           "no zeros",
                           "random",
                           "alternating units",
                           "payload 0",
                           "payload 1",
                           "payload B-1",
                           "payload B",
                           "payload 3B+7",
                           "runs across blocks",
                           "marker at a record end",
                           "run ending at a block end",
                           "empty blocks only",
                           "empty object"};
    // One generator with a fixed seed feeds all cases in turn, so adding or moving a name changes
    // the random data of those after it.
    std::mt19937 rng(21);
    for (int32_t algorithm : {kRlz8, kRlz32}) {
        for (std::size_t b : {std::size_t{4096}, std::size_t{131072}}) {
            for (const char* name : names) {
                SCOPED_TRACE(std::string(name) + " algorithm " + std::to_string(algorithm) + " B " +
                             std::to_string(b));
                const auto blocks = make_case(name, algorithm, b, rng);
                const auto records = encode_object(algorithm, blocks, b);
                // The records must match the reference byte for byte, not merely decode back,
                // because stored objects depend on the exact form.
                EXPECT_EQ(records, reference_records(algorithm, blocks, b));
                for (std::size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(records[i].size(), b);
                EXPECT_EQ(decode_object(algorithm, records, kH + b), non_empty(blocks));
            }
        }
    }
    // One byte under the byte code.
    for (const Bytes& one : {bytes({0x41}), bytes({0})}) {
        const auto records = encode_object(kRlz8, {one}, 4096);
        EXPECT_EQ(decode_object(kRlz8, records, kH + 4096), std::vector<Bytes>{one});
    }
}

// A random object: blocks of H + B bytes but the last, zero runs of any length.
std::vector<Bytes> random_object(std::mt19937& rng, int32_t algorithm, std::size_t b) {
    const std::size_t unit = kvz::nullrun::unit_size(algorithm);
    // 0 to 5 blocks, so empty objects are covered too.
    const int n = static_cast<int>(rng() % 6);
    std::vector<Bytes> blocks;
    for (int k = 0; k < n; ++k) {
        std::size_t size = kH + b;
        // Only the last block may be short, as the decoder splits its output every kH + b bytes.
        // The size is a multiple of the unit and can be anything from zero to the full block.
        if (k + 1 == n && rng() % 3 == 0) size = (rng() % (size / unit + 1)) * unit;
        Bytes x(size);
        for (std::size_t i = 0; i < size;) {
            // Either a short run of up to 8 bytes or one of up to three block sizes, which the
            // loop below cuts at the block end; whole blocks of zeros do occur.
            const std::size_t run = 1 + rng() % (rng() % 2 ? 8 : 3 * size);
            const bool zero = rng() % 2;
            // Even in a non-zero run about one byte in four is zero, which mixes very short runs
            // in with the literals.
            for (std::size_t j = 0; j < run && i < size; ++j, ++i)
                x[i] = zero ? 0 : static_cast<unsigned char>(rng() % 4 ? 1 + rng() % 255 : 0);
        }
        blocks.push_back(std::move(x));
    }
    return blocks;
}

TEST(NullRunCodecTest, SeededPropertyMatchesTheReferenceAndRoundTrips) {
    std::mt19937 rng(2101);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const int32_t algorithm = iteration % 2 ? kRlz32 : kRlz8;
        // A multiple of 4 from 4 to 256, so a block of kH + b bytes fits both units. Records this
        // small make codes split between two records frequent.
        const std::size_t b = 4 * (1 + rng() % 64);
        const auto blocks = random_object(rng, algorithm, b);
        SCOPED_TRACE("iteration " + std::to_string(iteration) + " B " + std::to_string(b));
        const auto records = encode_object(algorithm, blocks, b);
        ASSERT_EQ(records, reference_records(algorithm, blocks, b));
        ASSERT_EQ(decode_object(algorithm, records, kH + b), non_empty(blocks));
    }
}

// Mutated code is refused or decoded inside its blocks; it never reads or writes
// outside the spans (which AddressSanitizer would report).
TEST(NullRunCodecTest, SeededMutationsAreRefusedOrDecodedInBounds) {
    std::mt19937 rng(4242);
    int refused = 0;
    int decoded = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const int32_t algorithm = iteration % 2 ? kRlz32 : kRlz8;
        const std::size_t unit = kvz::nullrun::unit_size(algorithm);
        const std::size_t b = 4 * (1 + rng() % 32);
        auto records = encode_object(algorithm, random_object(rng, algorithm, b), b);
        // An object without code has no record to change, and the modulo below would divide by
        // zero.
        if (records.empty()) continue;
        auto& r = records[rng() % records.size()];
        switch (rng() % 5) {
            case 0:  // bit flip
                if (!r.empty()) r[rng() % r.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 1:  // a record cut short
                r.resize(rng() % (r.size() + 1));
                break;
            case 2:  // the object cut after a record
                // Drops at least one record and possibly all of them. The reference r may be left
                // dangling by this, so nothing after the switch uses it.
                records.resize(rng() % records.size());
                break;
            case 3: {  // a unit set to an edge value
                if (r.size() < unit) break;
                // Values around the limits of both counts: 0xFF is the highest for bytes,
                // 0x3FFFFFFF for words, and 0x40000000 is one too many. The byte code takes just
                // the low byte of each.
                const uint32_t edges[] = {0, 1, 0xFF, 0x100, 0x3FFFFFFF, 0x40000000, 0xFFFFFFFF};
                const uint32_t v = edges[rng() % 7];
                // Placed on a unit boundary within the record, so it may replace a literal, a
                // marker or a count.
                const std::size_t at = (rng() % (r.size() / unit)) * unit;
                for (std::size_t k = 0; k < unit; ++k) r[at + k] = static_cast<unsigned char>(v >> (8 * k));
                break;
            }
            default:  // longer than written: zeros or junk after the code
                for (int k = static_cast<int>(rng() % 9); k > 0; --k)
                    r.push_back(rng() % 2 ? 0 : static_cast<unsigned char>(rng()));
                break;
        }
        try {
            const auto out = decode_object(algorithm, records, kH + b);
            for (const auto& block : out) ASSERT_LE(block.size(), kH + b);
            ++decoded;
        } catch (const kvz::nullrun::Error&) {
            ++refused;
        }
    }
    // Both outcomes have to be common. If nearly all mutations ended the same way, the other path
    // would hardly have been tried.
    EXPECT_GT(refused, 100);
    EXPECT_GT(decoded, 100);
}

// The last argument of 32 is the record size when coding and the block size when decoding. For the
// byte row that runs over, 1 literal and 1 + 255 zeros need 256 bytes; for the word row, 1 literal
// and 1 + 7 zero words need 36. Both exceed 32 and are refused rather than cut.
TEST(NullRunCodecTest, RefusedInputNamesItsCondition) {
    const struct {
        const char* name;
        int32_t algorithm;
        bool encode;
        std::vector<Bytes> input;
        const char* text;
    } cases[] = {
        {"trailing bytes to code", kRlz32, true, {Bytes(10, 1)}, "not a multiple of 4"},
        {"trailing coded bytes", kRlz32, false, {Bytes(6, 1)}, "not a multiple of 4"},
        {"count above the maximum",
         kRlz32,
         false,
         {bytes({0, 0, 0, 0, 0, 0, 0, 0x40})},
         "is above 1073741823"},
        {"run past its block", kRlz8, false, {bytes({1, 0, 0xFF})}, "passes the end of its 32-byte block"},
        {"run past its block after literals",
         kRlz32,
         false,
         {bytes({1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0})},
         "passes the end"},
        {"object ends after a marker", kRlz8, false, {bytes({5, 0})}, "ends after a zero-run marker"},
        {"no code", 2, true, {Bytes(4, 1)}, "algorithm 2 has no null-run code"},
        {"no code", 3, false, {Bytes(4, 1)}, "algorithm 3 has no null-run code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.encode) {
                encode_object(c.algorithm, c.input, 32);
            } else {
                decode_object(c.algorithm, c.input, 32);
            }
            // Reached only if the call did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const kvz::nullrun::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// The count of a split code may arrive in a record of its own, after empty ones.
TEST(NullRunCodecTest, SplitCountAfterEmptyRecords) {
    // The decoder has to remember an open marker across records, including an empty one. 7 is a
    // literal, the marker and count 2 give three zeros, and 9 is a literal again: five bytes,
    // within the block size of 8.
    const auto out = decode_object(kRlz8, {bytes({7, 0}), Bytes{}, bytes({2, 9})}, 8);
    EXPECT_EQ(out, std::vector<Bytes>{bytes({7, 0, 0, 0, 9})});
}

}  // namespace
