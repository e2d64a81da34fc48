#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/control/engine-entries.h"
#include "engine/control/engine-entry-support.h"
#include "framework/log/message-catalog.h"

namespace {

// Every controller an entry built that is not freed yet, oldest first.
std::vector<ZOLT_Control*>& liveRuns() {
    static std::vector<ZOLT_Control*> runs;
    return runs;
}

std::atomic<ZOLT_RunObserver> runObserver{nullptr};

}  // namespace

void zolt_setRunObserver(ZOLT_RunObserver observer) {
    runObserver.store(observer);
}

ZOLT_ControlSetup& zolt_entrySetup() {
    static ZOLT_ControlSetup setup;
    return setup;
}

kvz::os::Env& zolt_entryEnv() {
    kvz::os::Env* env = zolt_entrySetup().env;
    return env ? *env : kvz::os::Env::standard();
}

std::string zolt_workingDirectory() {
    std::vector<char> buffer(PATH_MAX + 1);
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    return buffer.data();
}

int zolt_shutdownRun(ZOLT_Control& ctrl) {
    // The sessions end first, so that their last notices are in the queue the shutdown drains.
    ctrl.terminateAllThreads();
    return ctrl.shutdown();
}

int zolt_open_message_catalog() {
    return okr_open_message_catalog(false, "QZW");
}

std::mutex& zolt_runsMutex() {
    static std::mutex mutex;
    return mutex;
}

void zolt_addRun(ZOLT_Control* ctrl) {
    liveRuns().push_back(ctrl);
    if (ZOLT_RunObserver observer = runObserver.load()) observer(*ctrl);
}

void zolt_freeRun(std::unique_ptr<ZOLT_Control> ctrl) {
    if (!ctrl) return;
    std::lock_guard lock(zolt_runsMutex());
    std::vector<ZOLT_Control*>& runs = liveRuns();
    // The destructor puts back only its own routing context; a run that installed its own over it
    // falls back past it from now on.
    if (OKR_Log_Context* routing = ctrl->active_LOG_context.get()) {
        for (ZOLT_Control* other : runs)
            if (other != ctrl.get() && other->original_LOG_context_ == routing)
                other->original_LOG_context_ = ctrl->original_LOG_context_;
    }
    runs.erase(std::remove(runs.begin(), runs.end(), ctrl.get()), runs.end());
    ctrl.reset();
}
