// ZOLT_SNMPPart: one SNMP trap destination of the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "framework/msg/message-fields.h"

class ZOLT_SNMPPart : public OKR_FieldPart<ZOLT_SNMPPart> {
    int32_t index_ = 0;         // position of the destination, from 0
    std::u16string host_;       // host name or dotted IPv4 address of the receiver
    std::u16string community_;  // SNMP community
    int32_t level_ = 0;         // least severity sent: 1 DETAIL, 2 WARNING, 3 ERROR

  public:
    template <class V>
    void fields(V& v) {
        v(index_);
        v(host_);
        v(community_);
        v(level_);
    }

    OKR_FIELD_ACCESSORS(Index, index_)
    OKR_FIELD_ACCESSORS(Int1, index_)
    OKR_FIELD_ACCESSORS(Host, host_)
    OKR_FIELD_ACCESSORS(Text1, host_)
    OKR_FIELD_ACCESSORS(Community, community_)
    OKR_FIELD_ACCESSORS(Text2, community_)
    OKR_FIELD_ACCESSORS(Level, level_)
    OKR_FIELD_ACCESSORS(Int2, level_)
};
