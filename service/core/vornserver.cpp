#include "service/core/vornserver.h"

#include "framework/text/wide.h"

namespace kestel {

std::u16string upperName(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

Mgmtclass::Mgmtclass(std::string_view text) : name(upperName(kvz::widen(text))) {}
Mgmtclass::Mgmtclass(std::u16string_view text) : name(upperName(text)) {}

Vornserver::Vornserver(std::string_view text) : name(upperName(kvz::widen(text))) {}
Vornserver::Vornserver(std::u16string_view text) : name(upperName(text)) {}

void Vornserver::setDay(int32_t day, uint8_t flag) {
    if (day >= 0 && day <= 6) use_at[static_cast<size_t>(day)] = flag;
}

namespace {
bool isNew(const std::vector<std::unique_ptr<Mgmtclass>>& list, std::string_view text) {
    const std::u16string wanted = upperName(kvz::widen(text));
    for (const auto& c : list) {
        if (c->name == wanted) return false;
    }
    return true;
}
}  // namespace

bool Vornserver::isNewBackupMgmtclass(std::string_view text) const {
    return isNew(backup_classes, text);
}
bool Vornserver::isNewArchiveMgmtclass(std::string_view text) const {
    return isNew(archive_classes, text);
}

}  // namespace kestel
