// A log context that keeps the narrow texts of what it receives, installed as the
// current context for one scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/log/log-message.h"
#include "framework/text/wide.h"

namespace kvztest {

class LogCapture : public OKR_Log_Context {
  public:
    struct Line {
        int32_t type;
        int32_t number;  // message number of identified messages, else -1
        std::string text;
    };

    explicit LogCapture(int32_t verbosity)
        : OKR_Log_Context(verbosity), previous_(LOG_context_.exchange(this)) {}
    ~LogCapture() override { LOG_context_ = previous_; }

    void transport(std::unique_ptr<LOG_Message> message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        int32_t number = -1;
        if (auto* z = dynamic_cast<ZOLT_LOG_Message*>(message.get())) number = z->getMessageNumber();
        lines_.push_back(Line{message->getType(), number, kvz::toMultibyte(message->getText())});
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Lines whose text holds `part`.
    int count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Line& l : lines_) n += l.text.find(part) != std::string::npos;
        return n;
    }
    // Lines of message number `number`.
    int count_number(int32_t number) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Line& l : lines_) n += l.number == number;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const Line& l : lines_) s += l.text + "\n";
        return s;
    }

  private:
    OKR_Log_Context* previous_;
    std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace kvztest
