/*
 * Supplies the fallback handling: the block stays unread and the result is 0.
 */
#include "framework/msg/message-handler.h"

int32_t OKR_MessageHandler::handleMessage(OKR_MessageBlock&) {
    return 0;
}
