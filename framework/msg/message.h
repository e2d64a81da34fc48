// A control message: the block "message" holding version, header, process information and the
// body, into which a concrete message class writes its own fields.
//
// A concrete class sets its header type in its constructor and implements encode as beginEncode,
// encodeFixed, its fields, two endBlocks; decode as decodeFixed, the same fields, two endBlocks
// (message-fields.h does both from one field list). A plain OKR_Message encodes with an empty body,
// closed. A message is built and sent, or received and read, by one thread.
#pragma once

#include "framework/msg/message-parts.h"

class OKR_Message : public OKR_MessageBlock {
  public:
    OKR_Message() : OKR_MessageBlock(u"message") {}
    void encode() override;
    // The fixed part only; the cursor ends inside the body.
    void decode() override;

    OKR_MessageHeader& header() { return header_; }
    const OKR_MessageHeader& header() const { return header_; }
    OKR_ProcessInfo& processInfo() { return pinfo_; }
    const OKR_ProcessInfo& processInfo() const { return pinfo_; }
    void setBodyVersion(int32_t version) { body_.setVersion(version); }
    int32_t getBodyVersion() const { return body_.getVersion(); }

  protected:
    // The four parts as children: no opening, no closing.
    void encodeFixed();
    void decodeFixed();

  private:
    OKR_MessageVersion version_;
    OKR_MessageHeader header_;
    OKR_ProcessInfo pinfo_;
    OKR_MessageBody body_;
};
