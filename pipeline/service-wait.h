// How long a run waits on its service kestel: the one rule for every such wait, of every run
// kind (a library run in a database process and a command-line BACKINT run of datamover alike).
// The caller's kind never decides whether a wait is bounded; each waiter asks timedOut.
//
// The rule: a call that is blocked waiting for an answer or a Stop from the service, while the
// service has neither sent a byte nor taken one for kLimit (600 s on kvz::clock()), ends: ZUQ2021E
// "Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds." is logged
// once, the run's error flag becomes 2 and the call returns its failure; what is already stored
// stays stored. The waits it covers: the opening exchange of a library run, the request loop of
// every run (after a Backup_OK or an Inquire_OK, between the requests of a restore, before the
// Stop), a library inquiry's wait for its end and a library backup's close after its last object.
// The silence starts again with any message from the service and with any byte the service takes
// of the run's output or sends on the connection (watch): a service that still reads what the
// run wrote, however slowly, is never cut off (bytes the service's connection has taken into its
// own buffer count as taken). Time the run spends on its own work never counts: a request being
// handled, data moving through a busy session, the session waiting for the caller's next call.
// The silence is counted from the latest of the waiter's start, the last message, the last byte
// taken or sent and the end of the last work.
//
// One object per run controller, shared by every waiter of the run (the reader of the connection
// and the threads blocked on it). Thread-safe. A time-out is final for the run: once one waiter
// has found it, every later check answers true at once. It is final before anyone sees it: no
// waiter returns true, and hasTimedOut stays false, until ZUQ2021E is logged and onTimeOut has run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/os/socket-traffic.h"

class Service_Wait {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kLimit{600};

    // `onTimeOut` runs once, in the thread of the waiter that finds the limit passed, after the
    // ZUQ2021E (originator `originator`) has gone to LOG_context_; it sets the run's error flag.
    Service_Wait(int32_t originator, std::function<void()> onTimeOut);
    Service_Wait(const Service_Wait&) = delete;
    Service_Wait& operator=(const Service_Wait&) = delete;

    // A message of the service was read: the silence starts again.
    void heard();

    // The connection to the service (-1: none): each check looks at its traffic, and bytes taken
    // or sent since the last look start the silence again. The caller keeps the descriptor open
    // while it is watched.
    void watch(int fd);

    // The run's own work, from begin to end (nested and overlapping works count): no silence is
    // counted meanwhile, and it starts again when the last work ends.
    void beginWork();
    void endWork();
    class Work {
      public:
        explicit Work(Service_Wait& wait) : wait_(wait) { wait_.beginWork(); }
        ~Work() { wait_.endWork(); }
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

      private:
        Service_Wait& wait_;
    };

    // Asked by a waiter blocked on the service since `since`: true when the silence has lasted
    // kLimit (or the run has timed out already). The first waiter to find it logs ZUQ2021E (with
    // `where` in the trace) and runs the time-out action. Waiters ask at least every kRound.
    bool timedOut(TimePoint since, std::string_view where);
    bool hasTimedOut() const { return timedOut_.load(); }

    static constexpr std::chrono::milliseconds kRound{500};

  private:
    const int32_t originator_;
    const std::function<void()> onTimeOut_;
    mutable std::mutex mutex_;
    TimePoint lastHeard_{};  // the last message, byte taken or sent, or the end of the last work
    int watched_ = -1;
    std::optional<kvz::os::SocketTraffic> traffic_;  // at the last look
    int32_t works_ = 0;
    std::once_flag reported_;
    std::atomic<std::thread::id> reporter_{};
    std::atomic<bool> timedOut_{false};  // set after the report and the action
};
