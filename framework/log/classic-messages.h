// The earlier generation's engine's section of the user-message table (its identifiers may mean
// other texts elsewhere). Rows in messages/classic.def, as in user-messages.h.
#pragma once

#include "framework/log/user-messages.h"

#define KVZ_USER_MESSAGE(ID, NUMBER, KIND, FORMAT)                          \
    inline constexpr UserMessage ID{NUMBER, u"" #ID, u## #KIND[0], FORMAT}; \
    static_assert(kvz_detail::wellFormedMessage(ID), "message row " #ID " is malformed");

namespace zuq_classic {
#include "framework/log/messages/classic.def"
}  // namespace zuq_classic

#undef KVZ_USER_MESSAGE
