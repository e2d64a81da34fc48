// Base of an element of a part list: a keyword block "part" whose subclass writes and reads its own
// fields (encode restarts the block, writes the fields and closes it; decode reads them and steps
// over the closing). Lists keep their parts in a std::vector of the concrete class.
#pragma once

#include "framework/msg/message-block.h"

class OKR_ListPart : public OKR_MessageBlock {
  public:
    OKR_ListPart() : OKR_MessageBlock(u"part") {}
};
