/*
 * Supplies the log context that code reaches through LOG_context_. A read tries the calling
 * thread's own context first, then the installed one, then the process-wide default, so it never
 * yields null. The base context itself can only echo to the console.
 */
#include "framework/log/log-context.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/text/wide.h"
#include "platform/os/env.h"

OKR_Log_Context_Pointer LOG_context_;

namespace {
thread_local OKR_Log_Context* threadContext = nullptr;
}

// Callers keep the returned pointer and pass it back to restore the earlier state, which lets such
// settings nest.
OKR_Log_Context* okr_set_thread_log_context(OKR_Log_Context* context) {
    OKR_Log_Context* previous = threadContext;
    threadContext = context;
    return previous;
}

OKR_Log_Context* okr_thread_log_context() {
    return threadContext;
}

OKR_Log_Context::OKR_Log_Context(int32_t verbosity)
    : verbosity_(verbosity),
      console_(kvz::os::Env::standard().environmentValue("ZOLT_DEBUG_CONSOLE").has_value()) {}

void OKR_Log_Context::transport(std::unique_ptr<LOG_Message> message) {
    // The message is owned by value, so it is destroyed on this early return as well.
    if (!message || !console()) return;
    // One write per line, so lines of different threads do not interleave.
    std::string line = kvz::toMultibyte(message->getText());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int32_t OKR_Log_Context::setVerbosity(int32_t level) {
    verbosity_.store(level, std::memory_order_relaxed);
    return level;
}

OKR_Log_Context& OKR_Log_Context::instance() {
    // Initialised once even when several threads arrive together, as the language guarantees for
    // local statics.
    static OKR_Log_Context context(50);
    return context;
}

OKR_Log_Context* global_cerr_LOG_context_() {
    return &OKR_Log_Context::instance();
}

OKR_Log_Context* OKR_Log_Context_Pointer::get() const {
    // The thread's context overrides LOG_context_ alone; another pointer object ignores it.
    if (threadContext && this == &LOG_context_) return threadContext;
    OKR_Log_Context* c = context_.load(std::memory_order_acquire);
    return c ? c : &OKR_Log_Context::instance();
}

OKR_Log_Context* OKR_Log_Context_Pointer::exchange(OKR_Log_Context* context) {
    OKR_Log_Context* previous = context_.exchange(context, std::memory_order_acq_rel);
    return previous ? previous : &OKR_Log_Context::instance();
}

int32_t okr_log_origin() {
    return 0;
}
