#include "pipeline/session-teardown.h"

#include <memory>
#include <thread>

#include "framework/log/log-context.h"
#include "pipeline/control-session.h"

namespace {

// Destroys one session; false when a step of its shutdown raised.
bool destroy(Control_Session* session) {
    const bool ok = session->shutDown();
    delete session;
    return ok;
}

}  // namespace

size_t destroySessionsTogether(const std::vector<Control_Session*>& sessions,
                               const std::function<void(size_t)>& failed) {
    OKR_Log_Context* const context = okr_thread_log_context();
    // One flag per session; written by its own thread only, read after the join.
    std::unique_ptr<bool[]> ok(new bool[sessions.size()]());
    std::vector<std::thread> threads;
    threads.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        Control_Session* s = sessions[i];
        if (!s) {
            ok[i] = true;
            continue;
        }
        try {
            threads.emplace_back([s, context, flag = &ok[i]] {
                okr_set_thread_log_context(context);
                *flag = destroy(s);
                okr_set_thread_log_context(nullptr);
            });
        } catch (...) {
            ok[i] = destroy(s);  // no thread to spare: this one does it
        }
    }
    for (std::thread& t : threads) t.join();
    size_t failures = 0;
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (ok[i]) continue;
        ++failures;
        if (failed) failed(i);
    }
    return failures;
}
