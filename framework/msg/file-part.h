// ZOLT_FilePart: one file or object of a backup, restore, inquire or delete request.
#pragma once

#include <cstdint>
#include <string>

#include "framework/msg/message-fields.h"

class ZOLT_FilePart : public OKR_FieldPart<ZOLT_FilePart> {
    int32_t index_ = 0;           // position in the request, from 0
    std::u16string filename_;     // object (file) name
    std::u16string description_;  // backup id of the object version, or a backup-id prefix
    std::u16string targetName_;   // restore target path
    double size_ = 0;             // bytes

  public:
    template <class V>
    void fields(V& v) {
        v(index_);
        v(filename_);
        v(description_);
        v(targetName_);
        v(size_);
    }

    OKR_FIELD_ACCESSORS(Index, index_)
    OKR_FIELD_ACCESSORS(Number, index_)
    OKR_FIELD_ACCESSORS(Filename, filename_)
    OKR_FIELD_ACCESSORS(Text1, filename_)
    OKR_FIELD_ACCESSORS(Description, description_)
    OKR_FIELD_ACCESSORS(Text2, description_)
    OKR_FIELD_ACCESSORS(TargetName, targetName_)
    OKR_FIELD_ACCESSORS(Text3, targetName_)
    OKR_FIELD_ACCESSORS(Size, size_)
};
