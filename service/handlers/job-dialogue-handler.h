// Base of the job-dialogue handlers: the handlers of the library's messages on a job's
// connection. Each holds its message type and the job's parameter object (by reference,
// never freed) and takes the job's log context from it at the start of every call.
//
// Each class has a collectable identity: a new default instance (type 0, no parameter
// object, never registered with a dispatcher), a copy that keeps the same parameter
// object, and the class id of its registration by name (KESTEL_JOB_HANDLER_CLASS in the
// class's source file). A handler runs on its job's thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/log/log-context.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/message-handler.h"

namespace kestel {

class Para;

class JobDialogueHandler : public OKR_MessageHandler {
  public:
    JobDialogueHandler() = default;
    JobDialogueHandler(int32_t type, Para& para) : OKR_MessageHandler(type), para_(&para) {}

    Para* para() const { return para_; }

    virtual std::unique_ptr<OKR_MessageHandler> newInstance() const = 0;
    virtual std::unique_ptr<OKR_MessageHandler> copy() const = 0;
    virtual uint16_t classId() const = 0;

  protected:
    // The job's log context as the parameter object holds it now (LOG_context_ without one).
    OKR_Log_Context* jobLog() const;

  private:
    Para* para_ = nullptr;
};

// The collectable operations of one class; Derived declares `static uint16_t staticClassId();`.
template <class Derived>
class JobDialogueHandlerOf : public JobDialogueHandler {
  public:
    using JobDialogueHandler::JobDialogueHandler;

    std::unique_ptr<OKR_MessageHandler> newInstance() const override { return std::make_unique<Derived>(); }
    std::unique_ptr<OKR_MessageHandler> copy() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    uint16_t classId() const override { return Derived::staticClassId(); }
};

}  // namespace kestel

// Registers a job-dialogue class by its name and defines its staticClassId. Use once, in
// the class's source file, inside namespace kestel.
#define KESTEL_JOB_HANDLER_CLASS(Class)                          \
    namespace {                                                  \
    const OKR_HandlerRegistrar<Class> Class##_registrar(#Class); \
    }                                                            \
    uint16_t Class::staticClassId() {                            \
        return Class##_registrar.classId();                      \
    }
