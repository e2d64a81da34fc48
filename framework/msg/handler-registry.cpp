/*
 * Keeps the handler classes in a vector that is searched linearly, with one mutex around each
 * access to it. Registrars add and remove their classes from static constructors and destructors,
 * so the registry is built on demand by the first call that needs it. Creators are looked up under
 * the lock but run outside it.
 */
#include "framework/msg/handler-registry.h"

#include <algorithm>
#include <atomic>

OKR_HandlerRegistry& OKR_HandlerRegistry::instance() {
    // Being complete before the registrar that first asked for it, the registry is also destroyed
    // after it, so the registrar's destructor can still remove its entry.
    static OKR_HandlerRegistry registry;  // made before the first registrar finishes
    return registry;
}

uint16_t OKR_HandlerRegistry::newClassId() {
    static std::atomic<uint16_t> next{0};
    uint16_t id;
    // The counter wraps from 65535 to 0; 0 is passed over because classIdOf returns it for an
    // unknown name.
    do {
        id = ++next;
    } while (id == 0);
    return id;
}

bool OKR_HandlerRegistry::add(std::string_view name, uint16_t classId, OKR_HandlerCreator creator) {
    if (creator == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock as the insertion, so two threads cannot both add one name.
    const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.name == name || e.classId == classId; });
    if (taken) return false;
    entries_.push_back(Entry{std::string(name), classId, creator});
    return true;
}

bool OKR_HandlerRegistry::removeById(uint16_t classId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::erase_if(entries_, [&](const Entry& e) { return e.classId == classId; }) > 0;
}

bool OKR_HandlerRegistry::removeByName(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a registrar's removeById the entry is normally gone already; the result is then false
    // and nothing changes.
    return std::erase_if(entries_, [&](const Entry& e) { return e.name == name; }) > 0;
}

OKR_HandlerCreator OKR_HandlerRegistry::find(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.name == name) return e.creator;
    }
    return nullptr;
}

OKR_HandlerCreator OKR_HandlerRegistry::find(uint16_t classId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.classId == classId) return e.creator;
    }
    return nullptr;
}

uint16_t OKR_HandlerRegistry::classIdOf(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.name == name) return e.classId;
    }
    return 0;
}

std::unique_ptr<OKR_MessageHandler> OKR_HandlerRegistry::create(std::string_view name) const {
    // find has released the mutex by the time the creator runs, so a handler's constructor may
    // itself use the registry without a deadlock.
    OKR_HandlerCreator creator = find(name);
    return creator != nullptr ? creator() : nullptr;
}

size_t OKR_HandlerRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

namespace {
const OKR_HandlerRegistrar<OKR_MessageHandler> baseRegistrar("handler");
}  // namespace

uint16_t okr_handler_base_class_id() {
    return baseRegistrar.classId();
}
