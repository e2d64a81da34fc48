#include "platform/os/signal-thread.h"

#include <pthread.h>

#include "platform/os/os-error.h"

namespace kvz::os {

SignalThread::SignalThread(std::vector<int> signals, Handler handler) : handler_(std::move(handler)) {
    if (signals.empty()) throw OsError(EINVAL, "no signals to take");
    sigemptyset(&set_);
    for (int s : signals) sigaddset(&set_, s);
    wakeSignal_ = signals.front();
    int rc = pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    if (rc != 0) throw OsError(rc, "cannot block the control signals");
    thread_ = std::thread([this] { run(); });
}

SignalThread::~SignalThread() {
    stopping_ = true;
    // A signal aimed at the thread itself wakes its sigwait; it is taken there, not acted upon.
    pthread_kill(thread_.native_handle(), wakeSignal_);
    thread_.join();
}

void SignalThread::run() {
    for (;;) {
        int taken = 0;
        if (sigwait(&set_, &taken) != 0) continue;
        if (stopping_) return;
        handler_(taken);
    }
}

}  // namespace kvz::os
