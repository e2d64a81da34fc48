/*
 * Builds log messages and prints them for diagnostics; every constructor with arguments passes its
 * text on by move, so long texts are copied no more than the caller's argument needs.
 */
#include "framework/log/log-message.h"

#include <utility>

#include "framework/text/wide.h"

LOG_Message::LOG_Message(int32_t type, int32_t priority, std::u16string text)
    : type_(type), priority_(priority), text_(std::move(text)) {}

std::ostream& operator<<(std::ostream& out, const LOG_Message& message) {
    return out << "Message[type=" << message.getType() << ", priority=" << message.getPriority()
               << ", text=\"" << kvz::toMultibyte(message.getText()) << "\"]";
}

ZOLT_LOG_Message::ZOLT_LOG_Message() = default;

ZOLT_LOG_Message::ZOLT_LOG_Message(int32_t priority, std::u16string text)
    : LOG_Message(1, priority, std::move(text)) {}

// The parameters run number, kind, originator, the fields originator, number, kind. All are
// int32_t, so swapped arguments still compile.
ZOLT_LOG_Message::ZOLT_LOG_Message(int32_t type, int32_t priority, int32_t messageNumber, int32_t kind,
                                   int32_t originator, std::u16string text)
    : LOG_Message(type, priority, std::move(text)),
      originator_(originator),
      messageNumber_(messageNumber),
      kind_(kind) {}

int32_t ZOLT_LOG_Message::clearType() {
    type_ = 0;
    return 0;
}
