// Positional body fields of the control messages, kept in one list per class.
//
// A class lists its body fields once, in wire order, in a member template
//     template <class V> void fields(V& v) { v(parts_); v(server_); v(idx_); }
// and derives from OKR_FieldMessage (or OKR_FieldPart for a list element), whose encode walks that
// list with OKR_FieldWriter and whose decode walks it with OKR_FieldReader, so writer and reader
// cannot drift apart. The member's C++ type picks its wire form: int32_t ":int", uint32_t ":uint",
// OKR_Long ":long", OKR_ULong ":ulong", double ":double", std::u16string ":text", std::array of one
// of these (one value per element), std::vector of a part class (a part list), bool ":bool".
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/msg/list-part.h"
#include "framework/msg/message.h"

// Getter and setter of one field, named after it (getIdx, setIdx); the member must be declared
// before the use.
#define OKR_FIELD_ACCESSORS(Name, member)                                \
    const std::remove_cvref_t<decltype(member)>& get##Name() const {     \
        return member;                                                   \
    }                                                                    \
    void set##Name(const std::remove_cvref_t<decltype(member)>& value) { \
        member = value;                                                  \
    }

// The same for a 32-bit long field, read and set as its plain value.
#define OKR_LONG_ACCESSORS(Name, member)                  \
    auto get##Name() const {                              \
        return member.value;                              \
    }                                                     \
    void set##Name(const decltype(member.value)& value) { \
        member.value = value;                             \
    }

// Part lists: setParts hands the parts over; getParts/getPartCount read them.
#define OKR_PART_ACCESSORS(PartType, member)                                \
    void setParts(std::vector<PartType> parts) {                            \
        member = std::move(parts);                                          \
    }                                                                       \
    /* An array made with new[]: the message takes it over and frees it. */ \
    void setParts(PartType* parts, int32_t count) {                         \
        member.assign(parts, parts + (parts && count > 0 ? count : 0));     \
        delete[] parts;                                                     \
    }                                                                       \
    const std::vector<PartType>& getParts() const {                         \
        return member;                                                      \
    }                                                                       \
    std::vector<PartType>& getParts() {                                     \
        return member;                                                      \
    }                                                                       \
    int32_t getPartCount() const {                                          \
        return static_cast<int32_t>(member.size());                         \
    }

struct OKR_FieldWriter {
    OKR_MessageBlock& block;

    template <class T>
    void operator()(T& field) {
        if constexpr (std::is_same_v<T, std::u16string>) {
            block << std::u16string_view(field);
        } else if constexpr (std::is_same_v<T, bool>) {
            block << field;
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                             std::is_same_v<T, OKR_Long> || std::is_same_v<T, OKR_ULong> ||
                             std::is_same_v<T, double>) {
            block << field;
        } else {
            writeCompound(field);
        }
    }

  private:
    template <class E, size_t N>
    void writeCompound(std::array<E, N>& values) {
        for (E& value : values) (*this)(value);
    }
    template <class Part>
    void writeCompound(std::vector<Part>& parts) {
        static_assert(std::is_base_of_v<OKR_ListPart, Part>, "a list field holds list parts");
        block.writeListParts(parts);
    }
};

struct OKR_FieldReader {
    OKR_MessageBlock& block;

    template <class T>
    void operator()(T& field) {
        if constexpr (std::is_same_v<T, bool>) {
            field = block.readBool();
        } else if constexpr (std::is_same_v<T, std::u16string> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, uint32_t> || std::is_same_v<T, OKR_Long> ||
                             std::is_same_v<T, OKR_ULong> || std::is_same_v<T, double>) {
            block >> field;
        } else {
            readCompound(field);
        }
    }

  private:
    template <class E, size_t N>
    void readCompound(std::array<E, N>& values) {
        for (E& value : values) (*this)(value);
    }
    template <class Part>
    void readCompound(std::vector<Part>& parts) {
        block.readListCount();
        block.readListParts(parts);
    }
};

// A control message whose body is Derived's field list. Base is OKR_Message or a message class
// whose fields Derived's list begins with.
template <class Derived, class Base = OKR_Message>
class OKR_FieldMessage : public Base {
  public:
    void encode() override {
        this->beginEncode();
        this->encodeFixed();
        OKR_FieldWriter writer{*this};
        static_cast<Derived*>(this)->fields(writer);
        *this << endBlock << endBlock;
    }
    void decode() override {
        this->decodeFixed();
        OKR_FieldReader reader{*this};
        static_cast<Derived*>(this)->fields(reader);
        *this >> endBlock >> endBlock;
    }
};

// An element of a part list whose content is Derived's field list.
template <class Derived>
class OKR_FieldPart : public OKR_ListPart {
  public:
    void encode() override {
        beginEncode();
        OKR_FieldWriter writer{*this};
        static_cast<Derived*>(this)->fields(writer);
        *this << endBlock;
    }
    void decode() override {
        OKR_FieldReader reader{*this};
        static_cast<Derived*>(this)->fields(reader);
        *this >> endBlock;
    }
};
