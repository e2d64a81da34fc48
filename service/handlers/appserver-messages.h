// The application-server client's requests (1302, 1304, 1308, 1310, 1314) and their answers
// (1306, 1312, 1316).
//
// Each class lists its body values in wire order; its constructor sets the type, texts start empty
// and numbers at 0. A decoded message keeps the header of the message received, type included.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/msg/message-families.h"

namespace kestel {

// 1302: files and folders to back up. On the wire the list is one text, every entry followed by
// ","; decode splits it at "," and drops empty pieces, so an entry with a comma comes back as two.
class KVZOR_BackupMessage : public OKR_TypedMessage<KVZOR_BackupMessage, 1302> {
    std::vector<std::u16string> list_;

  public:
    template <class V>
    void fields(V& v) {
        std::u16string text;
        if constexpr (std::is_same_v<V, OKR_FieldWriter>) text = joinList(list_);
        v(text);
        if constexpr (std::is_same_v<V, OKR_FieldReader>) splitList(text, list_);
    }
    // Replaces `out` by the message's entries, in order.
    void getList(std::vector<std::u16string>& out) const { out = list_; }
    const std::vector<std::u16string>& list() const { return list_; }
    void setList(std::vector<std::u16string> list) { list_ = std::move(list); }
    void append(std::u16string entry) { list_.push_back(std::move(entry)); }

    static std::u16string joinList(const std::vector<std::u16string>& list);
    // Appends the non-empty pieces of `text` between commas to `list`.
    static void splitList(std::u16string_view text, std::vector<std::u16string>& list);
};

// 1304: a database backup.
class KVZOR_BackupDBMessage : public OKR_TypedMessage<KVZOR_BackupDBMessage, 1304> {
    std::u16string alias_;
    std::u16string user_;
    std::u16string password_;
    int32_t check_ = 0;
    std::u16string fifth_;

  public:
    template <class V>
    void fields(V& v) {
        v(alias_);
        v(user_);
        v(password_);
        v(check_);
        v(fifth_);
    }
    OKR_FIELD_ACCESSORS(Alias, alias_)
    OKR_FIELD_ACCESSORS(User, user_)
    OKR_FIELD_ACCESSORS(Password, password_)
    OKR_FIELD_ACCESSORS(Check, check_)
    OKR_FIELD_ACCESSORS(Fifth, fifth_)
};

// 1306: the answer of a file or database backup.
class KVZOR_BackupResultMessage : public OKR_TypedMessage<KVZOR_BackupResultMessage, 1306> {
    int32_t rc_ = 0;
    std::u16string text_;
    std::u16string backupKey_;
    std::u16string endTime_;
    std::u16string instance_;
    int32_t flag_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(rc_);
        v(text_);
        v(backupKey_);
        v(endTime_);
        v(instance_);
        v(flag_);
    }
    OKR_FIELD_ACCESSORS(Rc, rc_)
    OKR_FIELD_ACCESSORS(Text, text_)
    OKR_FIELD_ACCESSORS(BackupKey, backupKey_)
    OKR_FIELD_ACCESSORS(EndTime, endTime_)
    OKR_FIELD_ACCESSORS(Instance, instance_)
    OKR_FIELD_ACCESSORS(Flag, flag_)
};

// 1308: the backup id whose files are restored.
class KVZOR_RestoreMessage : public OKR_TypedMessage<KVZOR_RestoreMessage, 1308> {
    std::u16string files_;

  public:
    template <class V>
    void fields(V& v) {
        v(files_);
    }
    OKR_FIELD_ACCESSORS(Files, files_)
};

// 1310: a database restore, with roll forward when the flag is set.
class KVZOR_RestoreDBMessage : public OKR_TypedMessage<KVZOR_RestoreDBMessage, 1310> {
    int32_t check_ = 0;
    std::u16string alias_;
    std::u16string instance_;
    std::u16string user_;
    std::u16string password_;
    std::u16string timestamp_;
    std::u16string stopTime_;
    int32_t rollforward_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(check_);
        v(alias_);
        v(instance_);
        v(user_);
        v(password_);
        v(timestamp_);
        v(stopTime_);
        v(rollforward_);
    }
    OKR_FIELD_ACCESSORS(Check, check_)
    OKR_FIELD_ACCESSORS(Alias, alias_)
    OKR_FIELD_ACCESSORS(Instance, instance_)
    OKR_FIELD_ACCESSORS(User, user_)
    OKR_FIELD_ACCESSORS(Password, password_)
    OKR_FIELD_ACCESSORS(Timestamp, timestamp_)
    OKR_FIELD_ACCESSORS(StopTime, stopTime_)
    OKR_FIELD_ACCESSORS(Rollforward, rollforward_)
};

// A code and a text (1312, 1316).
template <class Derived, int32_t Type>
class KVZOR_CodeTextMessage : public OKR_TypedMessage<Derived, Type> {
    int32_t rc_ = 0;
    std::u16string text_;

  public:
    template <class V>
    void fields(V& v) {
        v(rc_);
        v(text_);
    }
    OKR_FIELD_ACCESSORS(Rc, rc_)
    OKR_FIELD_ACCESSORS(Text, text_)
};

class KVZOR_RestoreResultMessage : public KVZOR_CodeTextMessage<KVZOR_RestoreResultMessage, 1312> {};

// 1314: backups to delete, as a delete input list.
class KVZOR_DeleteMessage : public OKR_TypedMessage<KVZOR_DeleteMessage, 1314> {
    int32_t check_ = 0;
    std::u16string list_;

  public:
    template <class V>
    void fields(V& v) {
        v(check_);
        v(list_);
    }
    OKR_FIELD_ACCESSORS(Check, check_)
    OKR_FIELD_ACCESSORS(List, list_)
};

class KVZOR_DeleteResultMessage : public KVZOR_CodeTextMessage<KVZOR_DeleteResultMessage, 1316> {};

}  // namespace kestel
