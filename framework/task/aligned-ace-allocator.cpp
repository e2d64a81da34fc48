/*
 * Hands out heap buffers that each carry the address of their malloc area in the bytes just before
 * them, which is how free gets back to the start of the area. A request equal to the block request
 * size is over-allocated and shifted until the byte behind the header lies on a page boundary; any
 * other size is shifted by the fixed kStash. Both calloc forms go through malloc, so they follow
 * the same size rule. Pointers given to free must come from this allocator, since a foreign
 * pointer has no stashed address before it.
 */
#include "framework/task/aligned-ace-allocator.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The raw address is kept whole in front of the buffer, in a slot as wide as the
// strictest alignment, so plain buffers stay suitably aligned.
constexpr size_t kStash = alignof(std::max_align_t);
// A plain buffer has just kStash bytes in front of it, and the stashed pointer has to fit there.
static_assert(kStash >= sizeof(void*));

void stash(unsigned char* r, void* raw) {
    // Copied bytewise because the slot may be misaligned: with a 20-byte header, r lies 20 bytes
    // before a page boundary.
    std::memcpy(r - sizeof(void*), &raw, sizeof(void*));
}

void* stashed(void* p) {
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(p) - sizeof(void*), sizeof(void*));
    return raw;
}

}  // namespace

OKR_IllegalAccessException::OKR_IllegalAccessException(const std::string&, const std::string&) {}

OKR_AlignedAceAllocator::OKR_AlignedAceAllocator(uint32_t blockSize, uint32_t headerLength)
    : rawSize_(blockSize + headerLength + OKR_BLOCK_ALIGNMENT + static_cast<uint32_t>(sizeof(void*))),
      blockRequestSize_(blockSize + headerLength),
      headerLength_(headerLength) {}

void* OKR_AlignedAceAllocator::malloc(size_t n) {
    if (n == blockRequestSize_) {
        auto* raw = static_cast<unsigned char*>(std::malloc(rawSize_));
        if (raw == nullptr) return nullptr;
        // Lowest r with room for the stash before it and r + header on a page boundary.
        const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + headerLength_;
        // With 8-byte pointers, raw 0x10010 and header 20, first is 0x1002C, aligned is 0x11000
        // and r is 0x10FEC. Rounding adds at most 4095 bytes, which rawSize_ covers along with the
        // pointer slot.
        const uintptr_t aligned = (first + OKR_BLOCK_ALIGNMENT - 1) & ~uintptr_t{OKR_BLOCK_ALIGNMENT - 1};
        unsigned char* r = raw + (aligned - headerLength_ - reinterpret_cast<uintptr_t>(raw));
        stash(r, raw);
        return r;
    }
    // Keeps n + kStash from wrapping round to a tiny allocation.
    if (n > std::numeric_limits<size_t>::max() - kStash) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(n + kStash));
    if (raw == nullptr) return nullptr;
    unsigned char* r = raw + kStash;
    stash(r, raw);
    return r;
}

void* OKR_AlignedAceAllocator::calloc(size_t n, char fill) {
    void* p = malloc(n);
    if (p != nullptr) std::memset(p, fill, n);
    return p;
}

void* OKR_AlignedAceAllocator::calloc(size_t count, size_t size, char fill) {
    // Dividing tests the product without computing it; the size test avoids a division by zero.
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    return calloc(count * size, fill);
}

void OKR_AlignedAceAllocator::free(void* p) {
    if (p == nullptr) return;
    std::free(stashed(p));
}

OKR_AlignedAceAllocator& OKR_AlignedAceAllocator::operator=(const OKR_AlignedAceAllocator& other) {
    if (&other != this) {
        throw OKR_IllegalAccessException("operation not supported", "OKR_AceAllocator::operator=");
    }
    return *this;
}
