/*
 * Keeps a server's backup and archive management classes and hands them out to callers. Classes
 * are marked available by name; the getnext methods then choose one and count its use, while take
 * and release change that count for a class named by the caller. The backup and archive methods
 * are thin pairs over the same helpers, which differ only in the list they get. Constructors store
 * names in upper case, and the lookups by UTF-16 name compare exactly, so callers must pass the
 * stored form.
 */
#include "service/core/vornserver.h"

#include <chrono>
#include <ctime>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"

namespace kestel {

std::u16string upperName(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        // Only the letters a to z change; accented letters, digits and signs stay as they are, and
        // the length is kept.
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

Mgmtclass::Mgmtclass(std::string_view text) : name(upperName(kvz::widen(text))) {}
Mgmtclass::Mgmtclass(std::u16string_view text) : name(upperName(text)) {}

Vornserver::Vornserver(std::string_view text) : name(upperName(kvz::widen(text))) {}
Vornserver::Vornserver(std::u16string_view text) : name(upperName(text)) {}

void Vornserver::setDay(int32_t day, uint8_t flag) {
    // Days run from 0 to 6 as in tm_wday, with Sunday as 0, because isAvailable uses today() as
    // the index. Other days are ignored.
    if (day >= 0 && day <= 6) use_at[static_cast<size_t>(day)] = flag;
}

namespace {
bool isNew(const std::vector<std::unique_ptr<Mgmtclass>>& list, std::string_view text) {
    // The text is brought to the stored form first, so "daily" is not new when "DAILY" is in the
    // list.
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

// Server check results and class choice.

namespace {

using ClassList = std::vector<std::unique_ptr<Mgmtclass>>;

int32_t today() {
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    std::tm local{};
    // The weekday is that of local time, so the day changes at local midnight.
    localtime_r(&now, &local);
    return local.tm_wday;
}

// Returns the first class in list order that fits and counts the use at once; an empty name means
// that none fits. With A (used 1, copy 1) and B (used 0, copy 2), both available, a call with iuc
// 0, copy 2 and flag 0 passes over A and returns B; the same call again returns an empty name.
std::u16string nextClass(ClassList& list, int32_t iuc, int32_t copy, uint8_t flag) {
    for (const auto& c : list) {
        // The level is tested before the text is formatted, which saves that work for every class
        // when debugging is off.
        if (LOG_context_->verbosity() >= LOG__DEBUG) {
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "Vornserver::getnextMgmtclass",
                           kvz::wformat(u"%s: available %d, used %d, iuc %d, copy %d, flag %d", c->name,
                                        c->available, c->used, iuc, c->copy, flag));
        }
        if (c->available != 1) continue;
        // With iuc 1 a class in use may be chosen again, so repeated calls keep returning the
        // first one that fits.
        if (c->used != 0 && iuc != 1) continue;
        // Copy 0 accepts any class; another value must match the class's own unless flag is set.
        if (copy != 0 && c->copy != copy && flag == 0) continue;
        ++c->used;
        return c->name;
    }
    return {};
}

// The list keeps ownership; the pointer holds only as long as the class stays in the list.
Mgmtclass* findClass(const ClassList& list, const std::u16string& name) {
    for (const auto& c : list) {
        if (c->name == name) return c.get();
    }
    return nullptr;
}

int32_t take(const ClassList& list, const std::u16string& name) {
    Mgmtclass* c = findClass(list, name);
    if (c == nullptr) return -1;
    // Returns the count before this use: 0 tells the caller that the class was unused until now.
    return c->used++;
}

int32_t release(const ClassList& list, const std::u16string& name) {
    Mgmtclass* c = findClass(list, name);
    if (c == nullptr) return -1;
    // Returns the count after the release, so 0 means that the last use has ended.
    return --c->used;
}

int32_t countAvailable(const ClassList& list) {
    int32_t n = 0;
    for (const auto& c : list) n += c->available == 1 ? 1 : 0;
    return n;
}

std::u16string classList(const ClassList& list) {
    std::u16string out;
    // Classes that are not available stand in brackets: A available and B not gives "A [B] ", with
    // a blank after each name.
    for (const auto& c : list) out += c->available == 1 ? c->name + u" " : u"[" + c->name + u"] ";
    return out;
}

}  // namespace

bool Vornserver::isAvailable(int32_t function) const {
    // Comes first, so a password change is possible even when the server check failed or no
    // sessions are assigned.
    if (function == 6) return true;  // password
    if (ok == 0) return false;
    if (assigned_sessions == 0) return false;
    // The weekday limits backups only; other functions do not look at use_at.
    if (function == 1 && use_at[static_cast<size_t>(today())] == 0) return false;  // backup
    return true;
}

std::u16string Vornserver::getnextBackupMgmtclass(int32_t iuc, int32_t copy, uint8_t flag) {
    return nextClass(backup_classes, iuc, copy, flag);
}
std::u16string Vornserver::getnextArchiveMgmtclass(int32_t iuc, int32_t copy, uint8_t flag) {
    return nextClass(archive_classes, iuc, copy, flag);
}
int32_t Vornserver::takeBackupMgmtclass(const std::u16string& text) {
    return take(backup_classes, text);
}
int32_t Vornserver::takeArchiveMgmtclass(const std::u16string& text) {
    return take(archive_classes, text);
}
int32_t Vornserver::releaseBackupMgmtclass(const std::u16string& text) {
    return release(backup_classes, text);
}
int32_t Vornserver::releaseArchiveMgmtclass(const std::u16string& text) {
    return release(archive_classes, text);
}

void Vornserver::setMgmtclassAvailable(const std::u16string& text) {
    // Both lists are searched to the end, because the same name may stand in each of them. An
    // unknown name changes nothing.
    for (ClassList* list : {&backup_classes, &archive_classes}) {
        for (const auto& c : *list) {
            if (c->name == text) c->available = 1;
        }
    }
}

int32_t Vornserver::countAvailableBackupMgmtclasses() const {
    return countAvailable(backup_classes);
}
int32_t Vornserver::countAvailableArchiveMgmtclasses() const {
    return countAvailable(archive_classes);
}

int32_t Vornserver::getArchiveMgmtclassCopy(const std::u16string& text) const {
    for (const auto& c : archive_classes) {
        // A class that exists but is not available gives -1, just like an unknown name.
        if (c->available == 1 && c->name == text) return c->copy;
    }
    return -1;
}

std::u16string Vornserver::getBackupMgmtclassList() const {
    return classList(backup_classes);
}
std::u16string Vornserver::getArchiveMgmtclassList() const {
    return classList(archive_classes);
}

// This getter and the three below convert the narrow field on each call, so they show its current
// value.
std::u16string Vornserver::getServerAddress() const {
    return kvz::widen(server_address);
}
std::u16string Vornserver::getServerHost() const {
    return kvz::widen(server_host);
}
std::u16string Vornserver::getServerType() const {
    return kvz::widen(server_type);
}
std::u16string Vornserver::getSigninId() const {
    return kvz::widen(signin_id);
}

}  // namespace kestel
