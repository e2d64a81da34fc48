// The run controller's tests: a recording log context, an environment from a table, recording
// request handlers, and a fixture that builds controllers against a scripted service peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/zolt-control.h"
#include "framework/log/log-context.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/env.h"
#include "tests/support/fast-clock.h"
#include "tests/support/service-peer.h"
#include "tests/support/wait.h"

namespace ctrltest {

// Environment variables from a table; file status as the machine's.
class MapEnv : public kvz::os::Env {
  public:
    MapEnv() = default;
    explicit MapEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> environmentValue(const std::string& name) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex_);
        values_[name] = value;
    }
    void unset(const std::string& name) {
        std::lock_guard lock(mutex_);
        values_.erase(name);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

struct LoggedLine {
    int32_t type = 0;     // 1 trace line, 2 user message
    int32_t number = -1;  // message number of a user message
    int32_t originator = -1;
    std::string text;
};

// Keeps every message it receives.
class RecordingLog : public OKR_Log_Context {
  public:
    RecordingLog() : OKR_Log_Context(50) {}
    void transport(std::unique_ptr<LOG_Message> message) override {
        LoggedLine line;
        line.type = message->getType();
        line.text = kvz::narrow(message->getText());
        if (auto* z = dynamic_cast<ZOLT_LOG_Message*>(message.get())) {
            line.number = z->getMessageNumber();
            line.originator = z->getOriginator();
        }
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // User messages whose text holds `id` ("ZUQ2006E").
    size_t count(const std::string& id) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const LoggedLine& l : lines_)
            if (l.type == 2 && l.text.find(id) != std::string::npos) ++n;
        return n;
    }
    std::string textOf(const std::string& id) const {
        std::lock_guard lock(mutex_);
        for (const LoggedLine& l : lines_)
            if (l.type == 2 && l.text.find(id) != std::string::npos) return l.text;
        return {};
    }
    // Waits until `n` user messages holding `id` arrived; messages after the controller's
    // construction travel through its control task.
    bool waitFor(const std::string& id, size_t n = 1) const {
        std::unique_lock lock(mutex_);
        return kvztest::waitUntil(changed_, lock, [&] {
            size_t k = 0;
            for (const LoggedLine& l : lines_)
                if (l.type == 2 && l.text.find(id) != std::string::npos) ++k;
            return k >= n;
        });
    }
    std::vector<std::string> userIds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const LoggedLine& l : lines_)
            if (l.type == 2) ids.push_back(l.text.substr(0, 8));
        return ids;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LoggedLine> lines_;
};

// What the recording handlers saw and answer.
struct HandlerLog {
    std::mutex mutex;
    std::vector<int32_t> types;
    std::map<int32_t, int32_t> results;  // result per type; 0 when not set
    ZOLT_Control* control = nullptr;     // the ErrorP handler records the flag here

    static HandlerLog& instance() {
        static HandlerLog log;
        return log;
    }
    void reset() {
        std::lock_guard lock(mutex);
        types.clear();
        results.clear();
        control = nullptr;
    }
    std::vector<int32_t> seen() {
        std::lock_guard lock(mutex);
        return types;
    }
};

// Records its type, and for an ErrorPMessage records the flag as the library's handler does.
class RecordingHandler : public OKR_MessageHandler {
  public:
    using OKR_MessageHandler::OKR_MessageHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override {
        HandlerLog& log = HandlerLog::instance();
        int32_t result = 0;
        ZOLT_Control* control = nullptr;
        {
            std::lock_guard lock(log.mutex);
            log.types.push_back(getType());
            result = log.results[getType()];
            control = log.control;
        }
        if (getType() == ErrorPMessage::kType && control) {
            ErrorPMessage m;
            block.decodeMessage(m);
            control->setError(m.getCode() == 1 ? 1 : 2);
        }
        return result;
    }
};

inline std::unique_ptr<OKR_MessageHandler> makeRecordingHandler(int32_t type) {
    return std::make_unique<RecordingHandler>(type);
}

// The library's order, every row with a recording handler.
inline const ZOLT_RequestHandlerRow kRecordingRows[] = {
    {109, "DeleteMessageHandler", makeRecordingHandler},
    {105, "RestoreMessageHandler", makeRecordingHandler},
    {120, "RestoreEndMessageHandler", makeRecordingHandler},
    {111, "StopMessageHandler", makeRecordingHandler},
    {101, "ConfigMessageHandler", makeRecordingHandler},
    {103, "BackupMessageHandler", makeRecordingHandler},
    {107, "InquireMessageHandler", makeRecordingHandler},
    {113, "ErrorPMessageHandler", makeRecordingHandler},
    {117, "LogMessageHandler", makeRecordingHandler},
    {119, "PasswordMessageHandler", makeRecordingHandler},
};

// Installs a recording log context and a fast clock; builds controllers against a peer.
class ControlTest : public ::testing::Test {
  protected:
    using Peer = kvztest::ServicePeer;

    void SetUp() override {
        previousLog_ = LOG_context_.exchange(&log_);
        HandlerLog::instance().reset();
    }
    void TearDown() override {
        ctrl_.reset();
        peer_.reset();
        LOG_context_.exchange(previousLog_);
        HandlerLog::instance().reset();
    }

    // Starts a peer with the steps and points KESTEL_PORT at it.
    Peer& startPeer(std::vector<Peer::Step> steps) {
        peer_ = std::make_unique<Peer>(std::move(steps));
        env_.set("KESTEL_PORT", std::to_string(peer_->port()));
        peer_->start();
        return *peer_;
    }
    ZOLT_ControlSetup setup() {
        ZOLT_ControlSetup s;
        s.env = &env_;
        s.handlers = std::span<const ZOLT_RequestHandlerRow>(rows_);
        return s;
    }
    // A library run's controller (caller kind 2 until `kind` replaces it).
    ZOLT_Control& library(int32_t kind = 2, int32_t blockSize = 65536) {
        ctrl_ = std::make_unique<ZOLT_Control>("obj", nullptr, 1, blockSize, nullptr, nullptr, setup());
        ctrl_->stat_info.database = kind;
        HandlerLog::instance().control = ctrl_.get();
        return *ctrl_;
    }
    ZOLT_Control& backint(const char* function = "backup", const char* const* environment = nullptr,
                          const char* type = "file", const char* caller = "brbackup") {
        ctrl_ = std::make_unique<ZOLT_Control>("init", function, type, "/etc/initSID.utl", "/tmp/in",
                                               "/tmp/out", nullptr, caller, "full", "newreq", nullptr,
                                               "-se=SRV1", environment, setup());
        HandlerLog::instance().control = ctrl_.get();
        return *ctrl_;
    }

    kvz::FastClock clock_;
    kvz::ScopedClock scopedClock_{clock_};
    RecordingLog log_;
    MapEnv env_;
    std::span<const ZOLT_RequestHandlerRow> rows_{kRecordingRows};
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<ZOLT_Control> ctrl_;

  private:
    OKR_Log_Context* previousLog_ = nullptr;
};

}  // namespace ctrltest
