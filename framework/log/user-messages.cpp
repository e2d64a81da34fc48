/*
 * Expands the message rows a second time, now to bare identifiers, so the array gathers the
 * header's constants.
 */
#include "framework/log/user-messages.h"

namespace zuq {
namespace {
#define KVZ_USER_MESSAGE(ID, NUMBER, KIND, FORMAT) ID,
constexpr UserMessage rows[] = {
#include "framework/log/messages/all.def"
};
#undef KVZ_USER_MESSAGE
}  // namespace

std::span<const UserMessage> allMessages() {
    return rows;
}
}  // namespace zuq
