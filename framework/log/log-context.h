// Log contexts: a verbosity that decides which lines are made, and a transport that delivers them.
//
// OKR_Log_Context is the base of every log destination. Any thread may call verbosity() and
// transport() at any time; the base keeps its two settings in atomics and writes each echoed line
// to standard output in one call. Subclasses that write shared files or queues lock on their own.
// transport() owns the message it receives; whatever happens, the message is gone afterwards.
//
// LOG_context_ (also reachable as okr_log_context) is the current context of all code outside a
// pipeline stage. It starts at the process-wide default context and falls back to it whenever it
// holds null; installing another context does not transfer ownership, so the installer keeps the
// context alive while it is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/log/log-message.h"

// Trace levels; a line is made only when its level does not exceed the context's verbosity.
inline constexpr int32_t LOG__VERBOSE = 60;
inline constexpr int32_t LOG__DEBUG = 70;
inline constexpr int32_t LOG__TRACE = 80;    // function begin and end lines
inline constexpr int32_t LOG__WARNING = 35;  // warning lines ("\t *** Warning ***: ")

class OKR_Log_Context {
  public:
    // Console echo is on when ZOLT_DEBUG_CONSOLE is defined, whatever its value.
    explicit OKR_Log_Context(int32_t verbosity);
    virtual ~OKR_Log_Context() = default;
    OKR_Log_Context(const OKR_Log_Context&) = delete;
    OKR_Log_Context& operator=(const OKR_Log_Context&) = delete;

    // Delivers one message and disposes of it. The base echoes the narrow text and a line feed to
    // standard output when console echo is on, and otherwise only drops the message.
    virtual void transport(std::unique_ptr<LOG_Message> message);

    int32_t verbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    int32_t setVerbosity(int32_t level);
    void consoleOn() { console_.store(true, std::memory_order_relaxed); }
    void consoleOff() { console_.store(false, std::memory_order_relaxed); }
    bool console() const { return console_.load(std::memory_order_relaxed); }

    // The process-wide default context (verbosity 50), made on first use, kept until exit.
    static OKR_Log_Context& instance();

  private:
    std::atomic<int32_t> verbosity_;
    std::atomic<bool> console_;
};

// The same object as OKR_Log_Context::instance().
OKR_Log_Context* global_cerr_LOG_context_();

// The current-context pointer: reads give the installed context, or the default one when none is.
class OKR_Log_Context_Pointer {
  public:
    constexpr OKR_Log_Context_Pointer() = default;
    OKR_Log_Context_Pointer(const OKR_Log_Context_Pointer&) = delete;
    OKR_Log_Context_Pointer& operator=(const OKR_Log_Context_Pointer&) = delete;

    OKR_Log_Context* get() const;
    OKR_Log_Context* operator->() const { return get(); }
    OKR_Log_Context& operator*() const { return *get(); }
    operator OKR_Log_Context*() const { return get(); }

    // Installs a context (nullptr: the default one) and returns the context that was current.
    OKR_Log_Context* exchange(OKR_Log_Context* context);
    OKR_Log_Context_Pointer& operator=(OKR_Log_Context* context) {
        exchange(context);
        return *this;
    }

  private:
    std::atomic<OKR_Log_Context*> context_{nullptr};
};

extern OKR_Log_Context_Pointer LOG_context_;

// The calling thread's own current context: while one is set, LOG_context_ read on this thread
// gives it instead of the installed one. Null clears it. Returns the previous one (null: none).
OKR_Log_Context* okr_set_thread_log_context(OKR_Log_Context* context);
OKR_Log_Context* okr_thread_log_context();
inline OKR_Log_Context_Pointer& okr_log_context = LOG_context_;

// The originator that messages made outside a pipeline stage carry: 0.
int32_t okr_log_origin();
