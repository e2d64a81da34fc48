// What the engine entries share: the environment and set-up of their controllers, the working
// directory, and the end of a run's controller.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/control/zolt-control.h"
#include "platform/os/env.h"

// The environment the entries read (zolt_entrySetup().env, else the machine's).
kvz::os::Env& zolt_entryEnv();

// The current directory; empty when it cannot be read.
std::string zolt_workingDirectory();

// Shuts the run's controller down: sessions ended, the control task drained and stopped, Stop_OK
// sent, the storage API set-up counted off. 0 on success. The caller frees the controller afterwards with
// zolt_freeRun.
int zolt_shutdownRun(ZOLT_Control& ctrl);

// Builds a run's controller under the lock of the live runs (so that no free relinks the log
// context chain while the constructor installs its routing context) and records it as live.
template <class... A>
std::unique_ptr<ZOLT_Control> zolt_makeRun(A&&... args);

// Frees a controller whose run is over. The process's log context chain is kept whole: a run whose
// routing context was installed over this one's now falls back to what this one fell back to.
void zolt_freeRun(std::unique_ptr<ZOLT_Control> ctrl);

// The lock of the live runs and the record of a new one; used by zolt_makeRun.
std::mutex& zolt_runsMutex();
// Records the run as live and shows it to the run observer.
void zolt_addRun(ZOLT_Control* ctrl);

template <class... A>
std::unique_ptr<ZOLT_Control> zolt_makeRun(A&&... args) {
    std::lock_guard lock(zolt_runsMutex());
    auto ctrl = std::make_unique<ZOLT_Control>(std::forward<A>(args)...);
    zolt_addRun(ctrl.get());
    return ctrl;
}
