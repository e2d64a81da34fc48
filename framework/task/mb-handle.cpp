/*
 * Transfers of a block between handles, all of them ending in reset(), which swaps the pointer and
 * then releases the block held before.
 */
#include "framework/task/mb-handle.h"

#include <ace/Message_Block.h>

OKR_MB_Handle::~OKR_MB_Handle() {
    reset();
}

OKR_MB_Handle& OKR_MB_Handle::operator=(OKR_MB_Handle& other) {
    if (&other != this) reset(other.release());
    return *this;
}

OKR_MB_Handle& OKR_MB_Handle::operator=(OKR_MB_Handle&& other) noexcept {
    if (&other != this) reset(other.release());
    return *this;
}

OKR_MB_Handle& OKR_MB_Handle::operator=(ACE_Message_Block* mb) {
    reset(mb);
    return *this;
}

void OKR_MB_Handle::reset(ACE_Message_Block* mb) {
    // Resetting to the block already held must not release it.
    if (mb == mb_) return;
    ACE_Message_Block* old = mb_;
    mb_ = mb;
    if (old) old->release();
}
