// Bodies shared by several control message classes: each class of a family is its own type with
// its own type number, built from one of these templates.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/msg/message-fields.h"

// A message that sets its header type in its constructor.
template <class Derived, int32_t Type, class Base = OKR_Message>
class OKR_TypedMessage : public OKR_FieldMessage<Derived, Base> {
  public:
    static constexpr int32_t kType = Type;
    OKR_TypedMessage() { this->header().setType(Type); }
};

// No body fields.
template <class Derived, int32_t Type>
class OKR_EmptyBodyMessage : public OKR_TypedMessage<Derived, Type> {
  public:
    template <class V>
    void fields(V&) {}
};

// One text.
template <class Derived, int32_t Type>
class OKR_OneTextMessage : public OKR_TypedMessage<Derived, Type> {
    std::u16string text_;

  public:
    template <class V>
    void fields(V& v) {
        v(text_);
    }
    OKR_FIELD_ACCESSORS(Text, text_)
};

// One int: the idx of the request answered.
template <class Derived, int32_t Type>
class OKR_IdxMessage : public OKR_TypedMessage<Derived, Type> {
    int32_t idx_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(idx_);
    }
    OKR_FIELD_ACCESSORS(Idx, idx_)
};

// A failed request: idx, four further ints, two texts (the second names the object).
template <class Derived, int32_t Type>
class OKR_FailureMessage : public OKR_TypedMessage<Derived, Type> {
    int32_t idx_ = 0;
    int32_t int2_ = 0;
    int32_t int3_ = 0;
    int32_t int4_ = 0;
    int32_t int5_ = 0;
    std::u16string text1_;
    std::u16string text2_;

  public:
    template <class V>
    void fields(V& v) {
        v(idx_);
        v(int2_);
        v(int3_);
        v(int4_);
        v(int5_);
        v(text1_);
        v(text2_);
    }
    OKR_FIELD_ACCESSORS(Idx, idx_)
    OKR_FIELD_ACCESSORS(Int1, idx_)
    OKR_FIELD_ACCESSORS(Int2, int2_)
    OKR_FIELD_ACCESSORS(Int3, int3_)
    OKR_FIELD_ACCESSORS(Int4, int4_)
    OKR_FIELD_ACCESSORS(Int5, int5_)
    OKR_FIELD_ACCESSORS(Text1, text1_)
    OKR_FIELD_ACCESSORS(Text2, text2_)
    OKR_FIELD_ACCESSORS(Filename, text2_)
};

// Five ints and a text.
template <class Derived, int32_t Type>
class OKR_FiveIntsTextMessage : public OKR_TypedMessage<Derived, Type> {
    int32_t int1_ = 0;
    int32_t int2_ = 0;
    int32_t int3_ = 0;
    int32_t int4_ = 0;
    int32_t int5_ = 0;
    std::u16string text_;

  public:
    template <class V>
    void fields(V& v) {
        v(int1_);
        v(int2_);
        v(int3_);
        v(int4_);
        v(int5_);
        v(text_);
    }
    OKR_FIELD_ACCESSORS(Int1, int1_)
    OKR_FIELD_ACCESSORS(Int2, int2_)
    OKR_FIELD_ACCESSORS(Int3, int3_)
    OKR_FIELD_ACCESSORS(Int4, int4_)
    OKR_FIELD_ACCESSORS(Int5, int5_)
    OKR_FIELD_ACCESSORS(Text, text_)
};
