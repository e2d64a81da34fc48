// The trace channel to the service: opening it, and the texts that the control task hands on.
//
// Texts made before the first channel opens wait in trace_backlog; a channel that fails is
// destroyed and later texts are dropped until another opens. Everything is done under sendMutex,
// so the control task's thread never sees a half-made channel.
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/control/control-mutexes.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"

namespace {

// The wire form of a trace text: its multibyte form (a name in it as its own bytes) and a
// terminating zero byte.
std::string traceBytes(const std::u16string& text) {
    std::string bytes = kvz::toMultibyte(text);
    bytes.push_back('\0');
    return bytes;
}

}  // namespace

int ZOLT_Control::sendTraceMessage(TraceMessage& message) {
    const char* where = "ZOLT_Control::sendTraceMessage()";
    try {
        std::lock_guard lock(sendMutex);
        if (!trace_backlog) throw std::logic_error("the trace backlog is gone");
        std::u16string text = message.getText();
        if (!trace_open) {
            if (!trace_started && !trace_off) trace_backlog->push_back(std::move(text));
            return 0;
        }
        for (size_t n = trace_backlog->size(); n > 0; --n) {
            const std::string bytes = traceBytes(trace_backlog->front());
            trace_backlog->pop_front();
            if (trace_channel->send(bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
                okr_log_msgid(zuq::ZUQ2023E, &OKR_Log_Context::instance(), originator());
                trace_open = false;
                trace_channel.reset();
                trace_backlog->clear();
                return 0;
            }
        }
        const std::string bytes = traceBytes(text);
        if (trace_channel->send(bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
            trace_open = false;
            trace_channel.reset();
        }
        return 0;
    } catch (const std::exception& e) {
        setError(1);
        OKR_TRACE_WARNING(&OKR_Log_Context::instance(), where,
                          std::string("sending trace message to KesTEL failed: ") + e.what());
    } catch (...) {
        setError(1);
        OKR_TRACE_WARNING(&OKR_Log_Context::instance(), where,
                          std::string_view("sending trace message to KesTEL failed."));
    }
    return -1;
}

int ZOLT_Control::openTraceChannel(int32_t port) {
    if (stat_info.traceflags == 0) {
        // Nothing will drain the backlog in this run, and it may hold the environment.
        std::lock_guard lock(sendMutex);
        if (trace_backlog) trace_backlog->clear();
        trace_off = true;
        return 0;
    }
    try {
        auto channel = std::make_unique<ZOLT_TraceConnection>(port);
        if (!channel->isOk()) {
            setError(2);
            okr_log_msgid(zuq::ZUQ2019E, LOG_context_, originator(), port,
                          std::string(std::strerror(channel->connectError())));
            return -1;
        }
        std::lock_guard lock(sendMutex);
        trace_channel = std::move(channel);
        trace_open = true;
        trace_started = true;
        trace_off = false;
        return 0;
    } catch (...) {
        setError(2);
        okr_log_msgid(zuq::ZUQ2020E, LOG_context_, originator(), port);
    }
    return -1;
}
