// The receiving side of a job's trace channel: the thread that writes the library's
// trace frames into the job's trace file.
//
// receiveTraceChannel waits for the sender and then for frames in steps of one
// second, ending when `stop` is set in a step in which nothing arrived, when the
// channel ends or when a frame is bad (wrong magic word, text of 1025 bytes or more).
// It owns no state; its receive buffer is its own. TraceReceiver runs it on a thread
// of its own; stop() sets the flag and joins, and must come before the trace file is
// closed.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "framework/msg/trace-connection.h"

namespace kestel {

// Hands every frame's zero-terminated text to writeFrame. stepMs: the wait step.
void receiveTraceChannel(ZOLT_TraceConnection& channel, const std::atomic<bool>& stop,
                         const std::function<void(const char* text)>& writeFrame, int stepMs = 1000);

// The port the library is told to send its trace to: the channel's when tracing is on
// and the channel listens, else 0.
int32_t traceChannelPort(int32_t traceLevel, const ZOLT_TraceConnection& channel);

class TraceReceiver {
  public:
    explicit TraceReceiver(int stepMs = 1000) : stepMs_(stepMs) {}
    ~TraceReceiver() { stop(); }
    TraceReceiver(const TraceReceiver&) = delete;
    TraceReceiver& operator=(const TraceReceiver&) = delete;

    // Starts the thread on channel, which must outlive stop().
    void start(ZOLT_TraceConnection& channel, std::function<void(const char* text)> writeFrame);
    // Tells the thread to end and waits for it; the thread ends within one step.
    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    const int stepMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestel
