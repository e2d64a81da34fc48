/*
 * Takes a sender's connection on the trace channel and passes its frames to a callback, on a
 * thread that TraceReceiver starts and joins.
 */
#include "service/core/trace-receiver.h"

namespace kestel {

namespace {
// Room for 1024 bytes of text and the closing zero.
constexpr int32_t kBufferSize = 1025;
}  // namespace

void receiveTraceChannel(ZOLT_TraceConnection& channel, const std::atomic<bool>& stop,
                         const std::function<void(const char*)>& writeFrame, int stepMs) {
    int fd = -1;
    while (fd < 0) {
        if (!channel.isOk()) return;
        fd = channel.accept(stepMs);
        // The stop flag counts only when no sender has come in this step.
        if (fd < 0 && stop) return;
    }
    char buffer[kBufferSize];
    for (;;) {
        bool readable = false;
        try {
            readable = kvz::os::waitReadable(fd, stepMs);
        } catch (const kvz::os::SocketError&) {
            return;
        }
        if (!readable) {
            // Tested only in a step without data, so frames that already wait are still written
            // after a stop request.
            if (stop) return;
            continue;
        }
        const int32_t n = channel.receive(buffer, kBufferSize);
        if (n < 0) return;
        // Zero bytes on a working channel are an empty frame, which is passed on; on a channel
        // that is no longer ok they are its end.
        if (n == 0 && !channel.isOk()) return;
        writeFrame(buffer);
    }
}

int32_t traceChannelPort(int32_t traceLevel, const ZOLT_TraceConnection& channel) {
    return traceLevel != 0 && channel.isOk() ? channel.getPort() : 0;
}

void TraceReceiver::start(ZOLT_TraceConnection& channel, std::function<void(const char*)> writeFrame) {
    // A running thread must be joined first, since assigning to a joinable std::thread ends the
    // program. The flag is cleared only after that.
    stop();
    stop_ = false;
    thread_ = std::thread([this, &channel, write = std::move(writeFrame)] {
        receiveTraceChannel(channel, stop_, write, stepMs_);
    });
}

void TraceReceiver::stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
}

}  // namespace kestel
