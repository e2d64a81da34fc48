// Throughput of the null-run codes against memcpy and zlib level 1, one thread, on
// the same buffers: data blocks of H + B bytes (B = 131072), a third random, a third
// zero, a third 8 KiB pages that are half random and half zero runs of 4 to 4096
// bytes. Usage: bench_null_run_codec [MiB] (default 256).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/null-run-codec.h"

namespace {

constexpr std::size_t kH = 20;
constexpr std::size_t kB = 131072;
// A record is 131092 bytes, the unit in which blocks are generated, encoded and compared.
constexpr std::size_t kRecord = kH + kB;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fixed seed gives the same data in each run, so results can be compared. The vector starts
// zeroed, and only the random parts are written over it.
std::vector<unsigned char> mixed_data(std::size_t blocks) {
    std::vector<unsigned char> data(blocks * kRecord, 0);
    std::mt19937_64 rng(20260101);
    auto random_fill = [&](unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
    };
    for (std::size_t b = 0; b < blocks; ++b) {
        unsigned char* block = data.data() + b * kRecord;
        // Byte 9 stays zero from the fill, so the bytes 0, 0, 2 read as 2 * 65536 = 131072, which
        // is kB.
        block[8] = 0;  // valid length B, little-endian
        block[10] = 2;
        unsigned char* payload = block + kH;
        switch (b % 3) {
            case 0:
                random_fill(payload, kB);
                break;
            case 1:
                break;  // zeros
            default:
                for (std::size_t page = 0; page < kB; page += 8192) {
                    std::size_t at = page;
                    const std::size_t end = page + 8192;
                    // Each of the 16 pages of a block starts with a random run and then
                    // alternates.
                    bool zero = false;
                    while (at < end) {
                        // rng() % 4093 is 0 to 4092, which makes runs of 4 to 4096 bytes. The run
                        // that reaches the end of the page is cut there and can be shorter than 4.
                        const std::size_t run = std::min<std::size_t>(end - at, 4 + rng() % 4093);
                        if (!zero) random_fill(payload + at, run);
                        at += run;
                        zero = !zero;
                    }
                }
                break;
        }
    }
    return data;
}

// Areas laid out one after another in one buffer, touched once before timing.
class Buffer : public kvz::nullrun::Output {
  public:
    Buffer(std::size_t area, std::size_t capacity)
        : area_(area), capacity_(capacity), storage_(new unsigned char[capacity]) {
        // new[] leaves the memory untouched; writing it here makes the page faults happen now and
        // not in the timed loops.
        std::memset(storage_.get(), 0, capacity_);
    }
    // Moves on by a whole area however little of it gets used, so area r starts at r * area_. The
    // decode loop finds its records by that rule. Throws when no full area is left.
    std::span<unsigned char> open() override {
        if (next_ + area_ > capacity_) throw std::runtime_error("benchmark buffer too small");
        std::span<unsigned char> s{storage_.get() + next_, area_};
        next_ += area_;
        return s;
    }
    // Stores only the length. lengths[r] belongs to area r as long as areas are shipped in the
    // order they were opened.
    void ship(std::size_t used) override { lengths.push_back(used); }
    // Keeps the storage, so a second round writes to memory that is already mapped.
    void clear() {
        next_ = 0;
        lengths.clear();
    }
    const unsigned char* data() const { return storage_.get(); }

    std::vector<std::size_t> lengths;

  private:
    std::size_t area_;
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> storage_;
    std::size_t next_ = 0;
};

// raw is the uncompressed size for both directions, so encode and decode rates can be compared
// directly with each other and with memcpy.
void report(const char* name, std::size_t raw, double seconds, double memcpy_seconds, double ratio) {
    const double mbs = static_cast<double>(raw) / seconds / 1e6;
    std::printf("%-16s %9.1f MB/s  %6.2fx memcpy time  ratio %.4f\n", name, mbs, seconds / memcpy_seconds,
                ratio);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // At least three blocks, one of each kind of data. The default 256 MiB gives 268435456 /
    // 131092 = 2047 blocks, rounded down.
    const std::size_t blocks = std::max<std::size_t>(3, mib * 1024 * 1024 / kRecord);
    const auto raw = mixed_data(blocks);
    std::printf("%zu blocks of %zu bytes (%.1f MiB), one thread\n", blocks, kRecord, raw.size() / 1048576.0);

    std::vector<unsigned char> copy(raw.size());  // touched by its zero fill
    auto start = Clock::now();
    double memcpy_seconds = 0;
    // Only the time of the second round is kept, here and for the null-run codes.
    for (int round = 0; round < 2; ++round) {
        start = Clock::now();
        std::memcpy(copy.data(), raw.data(), raw.size());
        memcpy_seconds = seconds_since(start);
    }
    report("memcpy", raw.size(), memcpy_seconds, memcpy_seconds, 1.0);
    copy.clear();
    // clear alone would keep the capacity; this asks for the memory back before the larger buffers
    // are allocated.
    copy.shrink_to_fit();

    int failures = 0;
    for (int32_t algorithm : {kvz::nullrun::kRlz32, kvz::nullrun::kRlz8}) {
        const char* code = algorithm == kvz::nullrun::kRlz32 ? "RLZ32" : "RLZ8";
        // Leaves an eighth of the input plus one record as room for codes that expand random data
        // and for partly filled areas. If that were too little, open would throw.
        Buffer records(kB, raw.size() + raw.size() / 8 + kRecord);
        Buffer decoded(kRecord, raw.size() + kRecord);
        double encode_seconds = 0, decode_seconds = 0, ratio = 0;
        for (int round = 0; round < 2; ++round) {  // the first round warms the caches
            records.clear();
            decoded.clear();
            // A new state for each round, so nothing carries over from the previous one.
            kvz::nullrun::State state;
            state.algorithm = algorithm;
            start = Clock::now();
            for (std::size_t b = 0; b < blocks; ++b) {
                kvz::nullrun::encode(state, {raw.data() + b * kRecord, kRecord}, records);
            }
            // Ending the stream belongs to the timed work, and state.coded is read for the ratio
            // only afterwards.
            kvz::nullrun::end_encode(state, records);
            encode_seconds = seconds_since(start);
            ratio = static_cast<double>(state.coded) / static_cast<double>(raw.size());

            kvz::nullrun::State back;
            back.algorithm = algorithm;
            start = Clock::now();
            for (std::size_t r = 0; r < records.lengths.size(); ++r) {
                // Records lie kB apart whatever their length, so the offset comes from the index
                // and the size from lengths.
                kvz::nullrun::decode(back, {records.data() + r * kB, records.lengths[r]}, decoded);
            }
            kvz::nullrun::end_decode(back, decoded);
            decode_seconds = seconds_since(start);
        }
        report((std::string(code) + " encode").c_str(), raw.size(), encode_seconds, memcpy_seconds, ratio);
        report((std::string(code) + " decode").c_str(), raw.size(), decode_seconds, memcpy_seconds, ratio);
        // Decoded areas are kRecord long, the same as the blocks, so with one area for each block
        // both buffers line up and one memcmp covers them all.
        if (decoded.lengths.size() != blocks || std::memcmp(decoded.data(), raw.data(), raw.size()) != 0) {
            std::printf("%s: decoded bytes differ\n", code);
            ++failures;
        }
    }

    // compressBound is zlib's worst case for one block, so the total holds even if no block
    // shrinks.
    std::vector<unsigned char> packed(blocks * compressBound(kRecord));
    std::vector<uLongf> sizes(blocks);
    start = Clock::now();
    std::size_t packed_total = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // n goes in as the room available and comes back as the compressed size. Blocks are packed
        // without gaps, so the sizes are needed to find them again.
        uLongf n = compressBound(kRecord);
        compress2(packed.data() + packed_total, &n, raw.data() + b * kRecord, kRecord, 1);
        sizes[b] = n;
        packed_total += n;
    }
    const double zip_seconds = seconds_since(start);
    const double zratio = static_cast<double>(packed_total) / static_cast<double>(raw.size());
    report("zlib-1 compress", raw.size(), zip_seconds, memcpy_seconds, zratio);
    std::vector<unsigned char> unpacked(raw.size());  // touched by its zero fill
    start = Clock::now();
    std::size_t at = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Here n is the room for the output, one record; the input offset advances by the stored
        // sizes.
        uLongf n = kRecord;
        uncompress(unpacked.data() + b * kRecord, &n, packed.data() + at, sizes[b]);
        at += sizes[b];
    }
    const double unzip_seconds = seconds_since(start);
    report("zlib-1 uncompress", raw.size(), unzip_seconds, memcpy_seconds, zratio);
    if (unpacked != raw) {
        std::printf("zlib: decoded bytes differ\n");
        ++failures;
    }
    // A mismatch in one code does not stop the others from being measured, but makes the exit
    // status 1.
    return failures == 0 ? 0 : 1;
}
