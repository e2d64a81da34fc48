/*
 * Wraps the four fixed parts, written and read in one shared order.
 */
#include "framework/msg/message.h"

void OKR_Message::encodeFixed() {
    *this << version_ << header_ << pinfo_ << body_;
}

void OKR_Message::decodeFixed() {
    *this >> version_ >> header_ >> pinfo_ >> body_;
}

void OKR_Message::encode() {
    beginEncode();
    // Leaves the body open, hence two endBlocks: body, then message.
    encodeFixed();
    *this << endBlock << endBlock;
}

void OKR_Message::decode() {
    decodeFixed();
}
