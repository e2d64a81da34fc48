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
    OKR_MESSAGE_FIELDS((std::u16string, alias_, Alias), (std::u16string, user_, User),
                       (std::u16string, password_, Password), (int32_t, check_, Check),
                       (std::u16string, fifth_, Fifth))
};

// 1306: the answer of a file or database backup.
class KVZOR_BackupResultMessage : public OKR_TypedMessage<KVZOR_BackupResultMessage, 1306> {
    OKR_MESSAGE_FIELDS((int32_t, rc_, Rc), (std::u16string, text_, Text),
                       (std::u16string, backupKey_, BackupKey), (std::u16string, endTime_, EndTime),
                       (std::u16string, instance_, Instance), (int32_t, flag_, Flag))
};

// 1308: the backup id whose files are restored.
class KVZOR_RestoreMessage : public OKR_TypedMessage<KVZOR_RestoreMessage, 1308> {
    OKR_MESSAGE_FIELDS((std::u16string, files_, Files))
};

// 1310: a database restore, with roll forward when the flag is set.
class KVZOR_RestoreDBMessage : public OKR_TypedMessage<KVZOR_RestoreDBMessage, 1310> {
    OKR_MESSAGE_FIELDS((int32_t, check_, Check), (std::u16string, alias_, Alias),
                       (std::u16string, instance_, Instance), (std::u16string, user_, User),
                       (std::u16string, password_, Password), (std::u16string, timestamp_, Timestamp),
                       (std::u16string, stopTime_, StopTime), (int32_t, rollforward_, Rollforward))
};

// 1312: the answer of a restore.
class KVZOR_RestoreResultMessage : public OKR_CodeTextMessage<KVZOR_RestoreResultMessage, 1312> {};

// 1314: backups to delete, as a delete input list.
class KVZOR_DeleteMessage : public OKR_TypedMessage<KVZOR_DeleteMessage, 1314> {
    OKR_MESSAGE_FIELDS((int32_t, check_, Check), (std::u16string, list_, List))
};

// 1316: the answer of a delete.
class KVZOR_DeleteResultMessage : public OKR_CodeTextMessage<KVZOR_DeleteResultMessage, 1316> {};

}  // namespace kestel
