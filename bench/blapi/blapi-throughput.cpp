// The library's two data roads against memcpy of the same bytes: a session's write side cutting
// caller buffers into blocks for a head task that drops them, and a read session's tail task fed
// by a stage thread, emptied into caller buffers as okrread does. Prints GB/s and the ratios.
//
//   bench_blapi [--mib <total MiB>] [--block <bytes>] [--piece <bytes>] [--spread <MiB>]
//               [--road write|read|both]
// The total defaults to 4096 MiB (KVZ_BENCH_MIB overrides it), the block size to 262144 bytes and
// the caller's buffer to one block. The caller's data and the fed blocks cycle through `spread`
// MiB (default 8, which stays in the caches; 1024 makes every copy come from memory).
#include <ace/Malloc_Base.h>
#include <ace/Message_Block.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blapi/io.h"
#include "blapi/session-data.h"
#include "framework/task/aligned-ace-allocator.h"
#include "framework/task/block-kinds.h"
#include "framework/task/object-description.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kHeader = SessionData::kHeader;

struct Options {
    uint64_t bytes = uint64_t{4096} << 20;
    uint32_t block = 262144;
    uint32_t piece = 0;  // 0: one block
    uint64_t spread = uint64_t{8} << 20;
    std::string road = "both";
};

Options parse(int argc, char** argv) {
    Options o;
    if (const char* env = std::getenv("KVZ_BENCH_MIB")) o.bytes = std::strtoull(env, nullptr, 10) << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--mib") o.bytes = value << 20;
        if (flag == "--block") o.block = static_cast<uint32_t>(value);
        if (flag == "--piece") o.piece = static_cast<uint32_t>(value);
        if (flag == "--spread") o.spread = value << 20;
        if (flag == "--road") o.road = argv[i + 1];
    }
    if (o.piece == 0) o.piece = o.block;
    o.bytes -= o.bytes % o.block;  // whole blocks
    return o;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A head task whose loop never runs: every put reaches process() in the caller's thread, which
// releases the block.
class DroppingHead : public OKR_Task {
  public:
    DroppingHead() : OKR_Task("head", LOG_context_.get(), nullptr, 0x01000000) { set_running(false); }
};

// The caller's data: a few MiB of a pattern, taken piece by piece round the buffer.
std::vector<char> source(const Options& o) {
    std::vector<char> data(std::max<size_t>(o.spread, 4 * size_t{o.piece}));
    const uint32_t piece = o.piece;
    data.resize(data.size() - data.size() % piece);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

double writeRoad(const Options& o, const std::vector<char>& src) {
    DroppingHead head;
    SessionData session(&head, o.block, u"bench");
    const auto start = Clock::now();
    size_t at = 0;
    for (uint64_t done = 0; done < o.bytes; done += o.piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(o.piece, o.bytes - done));
        if (session.write(src.data() + at, n) != SessionData::Put::Ok) {
            std::fprintf(stderr, "write failed\n");
            std::exit(1);
        }
        at = (at + o.piece) % src.size();
    }
    session.flush();
    const double s = seconds(start);
    if (session.bytes() != o.bytes)
        std::fprintf(stderr, "wrote %llu bytes\n", (unsigned long long)session.bytes());
    return s;
}

double writeCopy(const Options& o, const std::vector<char>& src) {
    std::vector<char> block(o.block + kHeader);
    const auto start = Clock::now();
    size_t at = 0;
    size_t fill = 0;
    for (uint64_t done = 0; done < o.bytes; done += o.piece) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(o.piece, o.bytes - done));
        const char* from = src.data() + at;
        while (n > 0) {
            const size_t k = std::min<size_t>(n, o.block - fill);
            std::memcpy(block.data() + kHeader + fill, from, k);
            from += k;
            n -= k;
            fill = (fill + k) % o.block;
        }
        at = (at + o.piece) % src.size();
    }
    const double s = seconds(start);
    if (block[kHeader + 1] == 42) std::fprintf(stderr, " ");  // keeps the copies
    return s;
}

// Blocks as the last restore stage sends them: a few filled buffers, each sent as a new message
// block that shares its data.
struct Feed {
    explicit Feed(const Options& o) {
        const uint64_t count = std::max<uint64_t>(4, o.spread / o.block);
        for (uint64_t i = 0; i < count; ++i) {
            auto* mb = new ACE_Message_Block(o.block + kHeader);
            std::memset(mb->base(), 0, kHeader);
            for (uint32_t j = 0; j < o.block; ++j) mb->base()[kHeader + j] = static_cast<char>(i + j * 3u);
            mb->wr_ptr(o.block + kHeader);
            OKR_MB_Handle h(mb);
            OKR_Task::set_h_length(h, o.block);
            blocks.push_back(h.release());
        }
    }
    ~Feed() {
        for (ACE_Message_Block* mb : blocks) mb->release();
    }
    std::vector<ACE_Message_Block*> blocks;
};

double readRoad(const Options& o, const Feed& feed, std::vector<char>& buffer) {
    IO_get tail("IO_get", nullptr, 0, 0, static_cast<int>(o.block));
    OKR_Object_Description od({0, 0}, u"", u"", u"bench", u"", {0, 0}, {});
    od.objectInfo().iBlockSizeDisk = static_cast<int32_t>(o.block);
    const uint64_t blocks = o.bytes / o.block;
    OKR_MB_Handle first;
    tail.put(OKR_Task::make_message(BEGIN_OPERATION, &od).release());
    if (tail.handle(first) != static_cast<int>(o.block)) {
        std::fprintf(stderr, "no stream begin\n");
        std::exit(1);
    }
    const auto start = Clock::now();
    std::thread stage([&] {
        for (uint64_t i = 0; i < blocks; ++i) tail.put(feed.blocks[i % feed.blocks.size()]->duplicate());
        tail.put(OKR_Task::make_message(END_OPERATION, nullptr).release());
    });
    // okrread's loop: a block taken when none is carried, its payload copied piece by piece.
    OKR_MB_Handle current;
    uint64_t got = 0;
    int result = 0;
    while (result == 0) {
        char* out = buffer.data();
        uint32_t size = o.piece;
        while (size > 0 && result == 0) {
            if (!current.get()) {
                const int r = tail.handle(current);
                if (r > 0) {
                    const int hl = tail.header_length();
                    current->rd_ptr(current->base() + hl);
                    current->wr_ptr(current->base() + hl + static_cast<uint32_t>(r));
                } else {
                    current.reset();
                    result = -1;
                }
            }
            if (current.get()) {
                const size_t n = std::min<size_t>(size, current->length());
                std::memcpy(out, current->rd_ptr(), n);
                current->rd_ptr(n);
                out += n;
                size -= static_cast<uint32_t>(n);
                got += n;
                if (current->length() == 0) current.reset();
            }
        }
    }
    const double s = seconds(start);
    stage.join();
    if (got != o.bytes) std::fprintf(stderr, "read %llu bytes\n", (unsigned long long)got);
    return s;
}

double readCopy(const Options& o, const Feed& feed, std::vector<char>& buffer) {
    const auto start = Clock::now();
    uint64_t block = 0;
    size_t inBlock = 0;
    for (uint64_t done = 0; done < o.bytes;) {
        char* out = buffer.data();
        uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(o.piece, o.bytes - done));
        while (size > 0) {
            const size_t k = std::min<size_t>(size, o.block - inBlock);
            std::memcpy(out, feed.blocks[block % feed.blocks.size()]->base() + kHeader + inBlock, k);
            out += k;
            size -= static_cast<uint32_t>(k);
            done += k;
            inBlock += k;
            if (inBlock == o.block) {
                inBlock = 0;
                ++block;
            }
        }
    }
    const double s = seconds(start);
    if (buffer[1] == 42) std::fprintf(stderr, " ");
    return s;
}

void row(const char* name, double bytes, double road, double copy) {
    std::printf("%-7s %8.2f s %7.2f GB/s   memcpy %7.2f s %7.2f GB/s   ratio %5.1f %%\n", name, road,
                bytes / road / 1e9, copy, bytes / copy / 1e9, 100.0 * copy / road);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Blocks come from the aligned block allocator, as in a run.
    ACE_Allocator::instance(new OKR_AlignedAceAllocator(o.block, kHeader));
    std::printf("total %llu MiB, block %u bytes, caller buffer %u bytes\n",
                (unsigned long long)(o.bytes >> 20), o.block, o.piece);
    const double bytes = static_cast<double>(o.bytes);

    if (o.road != "read") {
        const std::vector<char> src = source(o);
        const double wCopy = writeCopy(o, src);
        const double wRoad = writeRoad(o, src);
        row("write", bytes, wRoad, wCopy);
    }
    if (o.road != "write") {
        const Feed feed(o);
        std::vector<char> buffer(o.piece);
        const double rCopy = readCopy(o, feed, buffer);
        const double rRoad = readRoad(o, feed, buffer);
        row("read", bytes, rRoad, rCopy);
    }
    return 0;
}
