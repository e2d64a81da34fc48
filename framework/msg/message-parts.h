// The fixed parts at the top of every message: version, header (type, subtype), process
// information and the body opening. Each is a keyword block; version numbers written are 1 and no
// reader compares them.
#pragma once

#include <cstdint>

#include "framework/msg/message-block.h"

class OKR_MessageVersion : public OKR_MessageBlock {
  public:
    OKR_MessageVersion() : OKR_MessageVersion(1) {}
    explicit OKR_MessageVersion(int32_t version) : OKR_MessageBlock(u"version"), version_(version) {}
    void encode() override;
    void decode() override;
    void setVersion(int32_t version) { version_ = version; }
    int32_t getVersion() const { return version_; }

  private:
    int32_t version_;
};

// ":header{" version, ":type{:int{T}}", ":subtype{:int{S}}" "}".
class OKR_MessageHeader : public OKR_MessageBlock {
  public:
    OKR_MessageHeader() : OKR_MessageBlock(u"header") {}
    void encode() override;
    void decode() override;
    void setType(int32_t type) { type_ = type; }
    int32_t getType() const { return type_; }
    void setSubtype(int32_t subtype) { subtype_ = subtype; }
    int32_t getSubtype() const { return subtype_; }

  private:
    OKR_MessageVersion version_;
    int32_t type_ = 0;
    int32_t subtype_ = 0;
};

// ":pinfo{" version, ":pid{:int{P}}", ":jid{:int{J}}" "}".
class OKR_ProcessInfo : public OKR_MessageBlock {
  public:
    OKR_ProcessInfo() : OKR_MessageBlock(u"pinfo") {}
    void encode() override;
    void decode() override;
    void setPid(int32_t pid) { pid_ = pid; }
    int32_t getPid() const { return pid_; }
    void setJid(int32_t jid) { jid_ = jid; }
    int32_t getJid() const { return jid_; }

  private:
    OKR_MessageVersion version_;
    int32_t pid_ = 0;
    int32_t jid_ = 0;
};

// ":body{" version; left open for the message's own fields.
class OKR_MessageBody : public OKR_MessageBlock {
  public:
    OKR_MessageBody() : OKR_MessageBlock(u"body") {}
    void encode() override;
    void decode() override;
    void setVersion(int32_t version) { version_.setVersion(version); }
    int32_t getVersion() const { return version_.getVersion(); }

  private:
    OKR_MessageVersion version_;
};
