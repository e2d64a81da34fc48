// Single owner of one ACE message block.
//
// Copying a handle moves the block (the source becomes empty), so a function that
// takes a handle by value owns the block from then on. Destruction releases the
// held block (ACE release: the block's data is freed when its count reaches 0).
// A handle is used by one thread at a time.
#pragma once

class ACE_Message_Block;

class OKR_MB_Handle {
  public:
    OKR_MB_Handle(ACE_Message_Block* mb = nullptr) : mb_(mb) {}  // NOLINT: implicit by design
    OKR_MB_Handle(OKR_MB_Handle& other) : mb_(other.release()) {}
    OKR_MB_Handle(OKR_MB_Handle&& other) noexcept : mb_(other.release()) {}
    ~OKR_MB_Handle();

    OKR_MB_Handle& operator=(OKR_MB_Handle& other);
    OKR_MB_Handle& operator=(OKR_MB_Handle&& other) noexcept;
    OKR_MB_Handle& operator=(ACE_Message_Block* mb);

    // Releases the held block unless it is mb, then holds mb.
    void reset(ACE_Message_Block* mb = nullptr);

    ACE_Message_Block* get() const { return mb_; }
    ACE_Message_Block& operator*() const { return *mb_; }
    ACE_Message_Block* operator->() const { return mb_; }

    // Hands the block to the caller; the handle is empty afterwards.
    ACE_Message_Block* release() {
        ACE_Message_Block* mb = mb_;
        mb_ = nullptr;
        return mb;
    }

  private:
    ACE_Message_Block* mb_;
};
