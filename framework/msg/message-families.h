// Bodies shared by several control message classes: each class of a family is its own type with
// its own type number, built from one of these templates.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/msg/message-fields.h"

// A message class's body fields, once each, in wire order: OKR_MESSAGE_FIELDS((type, member, Name), ...)
// declares every member (0 or empty), the fields() list OKR_FieldMessage walks, and getName/setName for
// each; a long field is read and set as its plain number. It leaves the class in its public section.
// A type with a comma in it needs an alias; a part list keeps its own members and accessors.
// clang-format off
#define OKR_MESSAGE_FIELDS(...)                                \
  private:                                                     \
    OKR_FOR_EACH(OKR_MESSAGE_FIELD_MEMBER, __VA_ARGS__)        \
  public:                                                      \
    template <class V>                                         \
    void fields(V& v) {                                        \
        OKR_FOR_EACH(OKR_MESSAGE_FIELD_VISIT, __VA_ARGS__)     \
    }                                                          \
    OKR_FOR_EACH(OKR_MESSAGE_FIELD_ACCESSORS, __VA_ARGS__)
// clang-format on

#define OKR_MESSAGE_FIELD_MEMBER(Type, member, Name) Type member{};
#define OKR_MESSAGE_FIELD_VISIT(Type, member, Name) v(member);
#define OKR_MESSAGE_FIELD_ACCESSORS(Type, member, Name)                       \
    decltype(auto) get##Name() const {                                        \
        return OKR_FieldAccess<Type>::get(member);                            \
    }                                                                         \
    void set##Name(const typename OKR_FieldAccess<Type>::value_type& value) { \
        OKR_FieldAccess<Type>::set(member, value);                            \
    }

// Applies macro to each parenthesised argument in turn.
#define OKR_FOR_EACH(macro, ...) __VA_OPT__(OKR_EXPAND(OKR_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define OKR_FOR_EACH_STEP(macro, first, ...) \
    macro first __VA_OPT__(OKR_FOR_EACH_AGAIN OKR_PARENS(macro, __VA_ARGS__))
#define OKR_FOR_EACH_AGAIN() OKR_FOR_EACH_STEP
#define OKR_PARENS ()
#define OKR_EXPAND(...) OKR_EXPAND3(OKR_EXPAND3(OKR_EXPAND3(OKR_EXPAND3(__VA_ARGS__))))
#define OKR_EXPAND3(...) OKR_EXPAND2(OKR_EXPAND2(OKR_EXPAND2(OKR_EXPAND2(__VA_ARGS__))))
#define OKR_EXPAND2(...) OKR_EXPAND1(OKR_EXPAND1(OKR_EXPAND1(OKR_EXPAND1(__VA_ARGS__))))
#define OKR_EXPAND1(...) __VA_ARGS__

// What an accessor reads and sets: the field itself, or the plain number of a long field.
template <class T>
struct OKR_FieldAccess {
    using value_type = T;
    static const T& get(const T& field) { return field; }
    static void set(T& field, const T& value) { field = value; }
};
template <class T>
requires std::is_same_v<T, OKR_Long> || std::is_same_v<T, OKR_ULong>
struct OKR_FieldAccess<T> {
    using value_type = decltype(T::value);
    static value_type get(const T& field) { return field.value; }
    static void set(T& field, value_type value) { field.value = value; }
};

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
    OKR_MESSAGE_FIELDS((std::u16string, text_, Text))
};

// One int: the idx of the request answered.
template <class Derived, int32_t Type>
class OKR_IdxMessage : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((int32_t, idx_, Idx))
};

// A code and a text.
template <class Derived, int32_t Type>
class OKR_CodeTextMessage : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((int32_t, rc_, Rc), (std::u16string, text_, Text))
};

// A failed request: idx, four further ints, two texts (the second names the object).
template <class Derived, int32_t Type>
class OKR_FailureMessage : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((int32_t, idx_, Idx), (int32_t, int2_, Int2), (int32_t, int3_, Int3),
                       (int32_t, int4_, Int4), (int32_t, int5_, Int5), (std::u16string, text1_, Text1),
                       (std::u16string, text2_, Text2))
    OKR_FIELD_ACCESSORS(Int1, idx_)
    OKR_FIELD_ACCESSORS(Filename, text2_)
};

// Five ints and a text.
template <class Derived, int32_t Type>
class OKR_FiveIntsTextMessage : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((int32_t, int1_, Int1), (int32_t, int2_, Int2), (int32_t, int3_, Int3),
                       (int32_t, int4_, Int4), (int32_t, int5_, Int5), (std::u16string, text_, Text))
};
