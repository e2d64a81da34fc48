// The end of a run: the log drained, the pipelines and the control task down, the run lists freed,
// the trace channel closed, Stop_OK sent last, the storage API released.
//
// The run lists own their elements: the descriptions of inquire_list, the sets of
// inquire_set_list, the elements of file_list, notfound_list and trap_list; a bkp_list entry owns
// its set, the set's object array (made with new[]) and the descriptions in it. The elements are
// freed only here, after every stage thread has ended, so a description travelling with a done
// notice stays valid until then.
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "engine/control/control-mutexes.h"
#include "engine/control/ctrl-task.h"
#include "engine/control/trap-sender.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "platform/os/clock.h"
#include "storage/run/api-setup.h"
#include "storage/run/run-lists.h"

namespace {

constexpr int kDrainRounds = 30;  // one more sleep than this at most
constexpr std::chrono::milliseconds kDrainPause{1000};
constexpr std::chrono::milliseconds kStopOkPause{2000};

template <class List>
void deleteElements(std::unique_ptr<List>& list) {
    if (!list) return;
    for (auto* element : *list) delete element;
    list.reset();
}

}  // namespace

int ZOLT_Control::shutdown() {
    const char* where = "ZOLT_Control::shutdown()";
    // One Stop_OK per run, and one release of the storage API.
    if (run_shut_down.exchange(true)) return 0;
    // From here this operation's own lines no longer pass through the control task.
    if (active_LOG_context && okr_thread_log_context() == active_LOG_context.get())
        okr_set_thread_log_context(nullptr);
    if (active_LOG_context && LOG_context_.get() == active_LOG_context.get())
        LOG_context_ = original_LOG_context_;
    int result = 0;
    try {
        original_LOG_context_->setVerbosity(original_verbosity);

        int waited = 0;
        for (;;) {
            kvz::clock().sleepFor(kDrainPause);
            ++waited;
            if (!ctrl_task || ctrl_task->msg_queue()->is_empty()) break;
            if (waited > kDrainRounds) break;
        }
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "waited " + std::to_string(waited) + " s for the control task's queue");

        if (terminateAllThreads() != 0) {
            okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                                   "Could not terminate all threads.");
            setError(2);
        }

        // The request loop logs through the control task: it ends first (a loop that ended by
        // itself, after a BACKEND perhaps, is only waited for).
        if (loop_thread.joinable() && loop_thread.get_id() != std::this_thread::get_id()) {
            if (loop_ended.load())
                loop_thread.join();
            else
                thread_stop();
        }
        stopControlTask();

        {
            std::lock_guard lists(run_list_mutex);
            // The sorted lists and the set list own their elements.
            notfound_list.reset();
            inquire_set_list.reset();
            request_sets.clear();
            set_object_arrays.clear();
            inquire_list.reset();
            file_list.reset();
            if (bkp_list) {
                for (ObjSetEntry& entry : *bkp_list) {
                    if (!entry.set) continue;
                    for (int32_t i = 0; i < entry.set->numObjects(); ++i) delete entry.set->object(i);
                    delete[] entry.set->objects();
                    delete entry.set;
                }
                bkp_list.reset();
            }
            deleteElements(trap_list);
            fs_list.reset();
            task_list.reset();
        }

        {
            std::lock_guard lock(sendMutex);
            if (trace_open) {
                trace_channel.reset();
                trace_open = false;
            }
        }

        if (sendStopOkMessage() != 0) {
            okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                                   "Could not send StopOkMessage.");
            setError(2);
        }
        kvz::clock().sleepFor(kStopOkPause);
    } catch (...) {
        result = 2;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, std::string_view("exception caught in shutdown()"));
    }
    unSetupvlq();
    return result;
}
