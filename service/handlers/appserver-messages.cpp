/*
 * Turns a list of names into one comma-ended text and back, keeping the order of the entries.
 */
#include "service/handlers/appserver-messages.h"

namespace kestel {

std::u16string KVZOR_BackupMessage::joinList(const std::vector<std::u16string>& list) {
    std::u16string text;
    for (const std::u16string& entry : list) text += entry + u",";
    return text;
}

void KVZOR_BackupMessage::splitList(std::u16string_view text, std::vector<std::u16string>& list) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(u',', pos);
        // Without a further comma the rest is the piece; "a,,b," gives "a" and "b".
        if (end == std::u16string_view::npos) end = text.size();
        if (end > pos) list.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

}  // namespace kestel
