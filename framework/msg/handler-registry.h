// The registry of handler classes: class name to creator, each class with a 16-bit class id.
//
// Every handler class adds itself at start-up through a static OKR_HandlerRegistrar (its
// class id drawn from a process-wide counter) and removes itself at exit, first by id and
// then by name. Nothing relies on the value of an id; ids only differ between classes.
// The base class is registered as "handler". The registry is thread-safe; the service makes
// its handlers directly and uses it only to find a class by name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/msg/message-handler.h"

// Makes a new default instance of one handler class.
using OKR_HandlerCreator = std::unique_ptr<OKR_MessageHandler> (*)();

class OKR_HandlerRegistry {
  public:
    static OKR_HandlerRegistry& instance();
    // A class id not handed out before in this process (never 0).
    static uint16_t newClassId();

    // False (and nothing added) when the name or the id is taken or the creator is null.
    bool add(std::string_view name, uint16_t classId, OKR_HandlerCreator creator);
    bool removeById(uint16_t classId);
    bool removeByName(std::string_view name);

    // Null when no class has the name or id.
    OKR_HandlerCreator find(std::string_view name) const;
    OKR_HandlerCreator find(uint16_t classId) const;
    // 0 when no class has the name.
    uint16_t classIdOf(std::string_view name) const;
    // A new default instance of the named class, or null.
    std::unique_ptr<OKR_MessageHandler> create(std::string_view name) const;
    size_t size() const;

  private:
    struct Entry {
        std::string name;
        uint16_t classId;
        OKR_HandlerCreator creator;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Adds class H (default-constructible) under `name` for the life of the registrar.
template <class H>
class OKR_HandlerRegistrar {
  public:
    explicit OKR_HandlerRegistrar(const char* name)
        : name_(name), classId_(OKR_HandlerRegistry::newClassId()) {
        OKR_HandlerRegistry::instance().add(name_, classId_, &create);
    }
    ~OKR_HandlerRegistrar() {
        OKR_HandlerRegistry::instance().removeById(classId_);
        OKR_HandlerRegistry::instance().removeByName(name_);
    }
    OKR_HandlerRegistrar(const OKR_HandlerRegistrar&) = delete;
    OKR_HandlerRegistrar& operator=(const OKR_HandlerRegistrar&) = delete;

    uint16_t classId() const { return classId_; }

  private:
    static std::unique_ptr<OKR_MessageHandler> create() { return std::make_unique<H>(); }

    const char* name_;
    uint16_t classId_;
};

// The base class's own registration.
uint16_t okr_handler_base_class_id();
