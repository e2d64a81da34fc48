// How a test waits. Header only; namespace kvztest.
//
// The rule for every wait in the suite: a test waits for a condition (an event, a count, a file,
// a process's end), never for an amount of real time. The limit of a wait only guards against a
// hang and is generous (kHangGuard by default), so a busy machine never fails a test; reaching it
// is a failure of the case. A test driven by a fake clock waits on what the clock's user did (or
// advances the clock itself), never on how much real time passed.
#pragma once

#include <chrono>
#include <thread>

namespace kvztest {

// The default guard of a wait: far beyond any case on an idle machine.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::minutes(2)};

// Polls done() until it holds or guard has passed; true when it held. done() is called at least
// once, also with a zero guard.
template <class Pred>
bool waitUntil(Pred&& done, std::chrono::milliseconds guard = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(done());
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

}  // namespace kvztest
