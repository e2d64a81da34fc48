// One sample of how full the session pipelines' queues are, added to dyn_info per stage kind in
// the order the stop summary prints them: 0 file stages, 1 compressors, 2 multiplexor inputs,
// 3 multiplexor outputs, 4 the storage stage, 5 the control task (once per session). A list's
// figures are the mean over its stages.
#include <mutex>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "pipeline/control-session.h"

namespace {

constexpr size_t kFile = 0, kCompressor = 1, kMuxIn = 2, kMuxOut = 3, kStorage = 4, kControl = 5;

struct QueueFigures {
    double bytes = 0;
    double count = 0;
    int32_t full = 0;
};

// Each figure is read under the queue's own lock. Full means above the high mark, not at it.
QueueFigures figuresOf(OKR_Task* task) {
    QueueFigures f;
    if (!task) return f;
    ACE_Message_Queue<ACE_MT_SYNCH>* queue = task->msg_queue();
    const size_t bytes = queue->message_bytes();
    f.bytes = static_cast<double>(bytes);
    f.count = static_cast<double>(queue->message_count());
    f.full = bytes > queue->high_water_mark() ? 1 : 0;
    return f;
}

}  // namespace

int ZOLT_Control::queueStatistics() {
    // Sessions are rebuilt and destroyed under the pool mutex only.
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return 0;
    ++dyn_info.samples;
    auto add = [this](size_t k, const QueueFigures& f) {
        dyn_info.queueBytes[k] += f.bytes;
        dyn_info.queueCount[k] += f.count;
        dyn_info.queueFull[k] += f.full;
    };
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i) {
        Control_Session* s = sessions[i];
        if (!s) continue;
        if (!s->vorn_mod_.empty()) add(kStorage, figuresOf(s->vorn_mod_[0]->getTask()));
        add(kControl, figuresOf(ctrl_task.get()));
        const std::pair<size_t, const Control_Module_List*> lists[] = {{kFile, &s->io_mod_},
                                                                       {kCompressor, &s->cmpr_mod_},
                                                                       {kMuxIn, &s->mux_in_mod_},
                                                                       {kMuxOut, &s->mux_out_mod_}};
        for (const auto& [k, list] : lists) {
            QueueFigures sum;
            for (const auto& module : *list) {
                const QueueFigures f = figuresOf(module->getTask());
                sum.bytes += f.bytes;
                sum.count += f.count;
                dyn_info.queueFull[k] += f.full;
            }
            const size_t n = list->entries();
            if (n == 0) continue;
            dyn_info.queueBytes[k] += sum.bytes / static_cast<double>(n);
            dyn_info.queueCount[k] += sum.count / static_cast<double>(n);
        }
    }
    return 0;
}
