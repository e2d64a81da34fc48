// A log context that keeps what it receives, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/log-context.h"

class RecordingContext : public OKR_Log_Context {
  public:
    using OKR_Log_Context::OKR_Log_Context;

    // Takes ownership without echoing or disposing, unlike the base transport. The lock lets
    // several threads log while another calls take().
    void transport(std::unique_ptr<LOG_Message> message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }

    std::vector<std::unique_ptr<LOG_Message>> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving the list out leaves it empty, so each call returns only what arrived since the
        // one before.
        return std::move(messages_);
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<LOG_Message>> messages_;
};

// Installs a context as LOG_context_ for one scope.
class ScopedLogContext {
  public:
    // Only the pointer is kept, so the context must outlive the scope. Nested scopes restore
    // correctly when they end in reverse order.
    explicit ScopedLogContext(OKR_Log_Context* context) : previous_(LOG_context_.exchange(context)) {}
    ~ScopedLogContext() { LOG_context_ = previous_; }
    ScopedLogContext(const ScopedLogContext&) = delete;
    ScopedLogContext& operator=(const ScopedLogContext&) = delete;

  private:
    OKR_Log_Context* previous_;
};
