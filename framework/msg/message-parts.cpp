/*
 * Writes and reads the fixed parts as nested keyword blocks, each decode taking its values in the
 * order the matching encode wrote them.
 */
#include "framework/msg/message-parts.h"

namespace {

// A small block of its own holding one int: ":type{:int{5}}".
void writeIntBlock(OKR_MessageBlock& parent, const char16_t* keyword, int32_t value) {
    // The child gets its own endBlock before it goes into the parent, so the parent's later
    // endBlock closes only the parent.
    OKR_MessageBlock block(keyword);
    block << value << endBlock;
    parent << block;
}

int32_t readIntBlock(OKR_MessageBlock& parent, const char16_t* keyword) {
    OKR_MessageBlock block(keyword);
    int32_t value = 0;
    parent >> block >> value >> endBlock;
    return value;
}

}  // namespace

void OKR_MessageVersion::encode() {
    beginEncode();
    *this << version_ << endBlock;
}

void OKR_MessageVersion::decode() {
    *this >> version_ >> endBlock;
}

void OKR_MessageHeader::encode() {
    beginEncode();
    *this << version_;
    writeIntBlock(*this, u"type", type_);
    writeIntBlock(*this, u"subtype", subtype_);
    *this << endBlock;
}

void OKR_MessageHeader::decode() {
    *this >> version_;
    type_ = readIntBlock(*this, u"type");
    subtype_ = readIntBlock(*this, u"subtype");
    *this >> endBlock;
}

void OKR_ProcessInfo::encode() {
    beginEncode();
    *this << version_;
    writeIntBlock(*this, u"pid", pid_);
    writeIntBlock(*this, u"jid", jid_);
    *this << endBlock;
}

void OKR_ProcessInfo::decode() {
    *this >> version_;
    pid_ = readIntBlock(*this, u"pid");
    jid_ = readIntBlock(*this, u"jid");
    *this >> endBlock;
}

// Writes no endBlock: the message's own fields must still land inside the body, and the message's
// encode closes it afterwards. A close here would leave that encode with one endBlock too many.
void OKR_MessageBody::encode() {
    beginEncode();
    *this << version_;
}

void OKR_MessageBody::decode() {
    *this >> version_;
}
