// One thread that takes the process's control signals (SIGTERM as the service's stop control,
// SIGINT and SIGQUIT as the console's Ctrl-C and Ctrl-Break) with sigwait, so nothing runs inside
// a signal handler.
//
// Construct it on the main thread before any other thread starts: the constructor blocks the
// signals in the calling thread, and threads started later inherit that mask. The handler runs on
// the signal thread, once per signal taken. The destructor stops and joins the thread; the signals
// stay blocked in the constructing thread. No signal handler is installed.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace kvz::os {

class SignalThread {
  public:
    using Handler = std::function<void(int signalNumber)>;

    SignalThread(std::vector<int> signals, Handler handler);
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    ~SignalThread();

  private:
    void run();

    sigset_t set_;
    int wakeSignal_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kvz::os
