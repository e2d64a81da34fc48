// The library caller's stream set-up and the request loop's own thread.
#include <exception>
#include <string>
#include <system_error>

#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "pipeline/control-session.h"

int ZOLT_Control::initBlapiStream(OKR_Task** head) {
    try {
        OKR_Task* task = kickOffOneSession();
        if (!task || !head) return -1;
        *head = task;
        return 0;
    } catch (...) {
        return -1;
    }
}

int ZOLT_Control::blapiHelper(OKR_Task* task) {
    const char* where = "ZOLT_Control::blapiHelper()";
    if (!task) return -1;
    try {
        std::lock_guard<std::recursive_mutex> lock(pool_mutex);
        Control_Session* session = nullptr;
        OKR_Task* last = kickOffOneSession(&session);
        if (!last || !session) return -1;
        // The data and the end of each object that the stage passes on go to the read stage.
        last->set_successor(task);
        session->io_mod_.insert(
            std::make_unique<Control_Module>(task, 1, static_cast<uint32_t>(task->task_id())));
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "read task " + std::to_string(reinterpret_cast<uintptr_t>(task)) + " (" +
                           task->name() + ") linked behind " + last->name());
        return 0;
    } catch (...) {
        return -1;
    }
}

int ZOLT_Control::thread_run() {
    const char* where = "ZOLT_Control::thread_run()";
    if (loop_thread.joinable()) {
        if (!loop_ended.load()) {
            okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                                   "unable to start message loop -- thread active.");
            return -1;
        }
        loop_thread.join();  // the previous loop has ended; its handle is released
    }
    loop_stop.store(false);
    loop_ended.store(false);
    // A library run routes only the threads that work for it: the loop thread is one of them, so
    // what the handlers and the service's log texts raise there reaches the run's control task.
    OKR_Log_Context* runLog = active_LOG_context.get();
    try {
        loop_thread = std::thread([this, runLog] {
            okr_set_thread_log_context(runLog);
            try {
                run();
            } catch (...) {
                setError(2);  // run reports its own failures; nothing may leave the thread
            }
            okr_set_thread_log_context(nullptr);
            loop_ended.store(true);
        });
    } catch (const std::system_error&) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                               "unable to start message loop -- thread error.");
        return -1;
    }
    loop_running = 1;
    return 0;
}

int ZOLT_Control::thread_stop() {
    const char* where = "ZOLT_Control::thread_stop()";
    if (loop_running == 0) return 0;
    if (!loop_thread.joinable() || loop_ended.load()) {
        // The loop ended by itself (a StopMessage or a failure ended it).
        OKR_TRACE_WARNING(LOG_context_, where, "unable to stop message loop -- thread not active.");
        if (loop_thread.joinable()) loop_thread.join();
        return 0;
    }
    if (loop_thread.get_id() == std::this_thread::get_id()) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                               "unable to stop message loop -- illegal access.");
        return -1;
    }
    // The loop checks the request between its waits and ends without running anything more.
    loop_stop.store(true);
    try {
        loop_thread.join();
    } catch (const std::system_error&) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                               "unable to stop message loop -- internal error.");
        return -1;
    }
    loop_running = 0;
    return 0;
}
