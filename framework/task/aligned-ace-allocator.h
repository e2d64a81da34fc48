// Allocators for data-block buffers, installed as ACE's process-wide allocator.
//
// OKR_AlignedAceAllocator hands out buffers of block size + header length whose
// data part (behind the header) starts on a 4096-byte boundary; other sizes are
// plain heap buffers. In front of every buffer it keeps the address of the raw heap
// area, so free finds it again. It keeps no shared state: any thread may use it.
// Allocators are not assignable (assignment throws OKR_IllegalAccessException).
#pragma once

#include <ace/Malloc_Allocator.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t OKR_BLOCK_ALIGNMENT = 4096;

class OKR_IllegalAccessException {
  public:
    // The allocators pass "operation not supported" and the operation's name; they
    // are not kept.
    OKR_IllegalAccessException(const std::string& what, const std::string& where);
    OKR_IllegalAccessException(const OKR_IllegalAccessException&) = default;
    virtual ~OKR_IllegalAccessException() = default;
};

class OKR_AlignedAceAllocator : public ACE_New_Allocator {
  public:
    OKR_AlignedAceAllocator(uint32_t blockSize, uint32_t headerLength);
    OKR_AlignedAceAllocator(const OKR_AlignedAceAllocator&) = delete;
    ~OKR_AlignedAceAllocator() override = default;

    // A request of exactly the block request size gets an aligned buffer; null when
    // the heap refuses.
    void* malloc(size_t n) override;
    void* calloc(size_t n, char fill = '\0') override;
    void* calloc(size_t count, size_t size, char fill = '\0') override;
    void free(void* p) override;

    virtual OKR_AlignedAceAllocator& operator=(const OKR_AlignedAceAllocator& other);

    uint32_t rawSize() const { return rawSize_; }
    uint32_t blockRequestSize() const { return blockRequestSize_; }
    uint32_t headerLength() const { return headerLength_; }

  private:
    uint32_t rawSize_;           // bytes obtained for one block buffer
    uint32_t blockRequestSize_;  // block size + header length
    uint32_t headerLength_;
};
