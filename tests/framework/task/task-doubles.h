// Test doubles of the run's control task and of the library's message handler,
// and small stages for building pipelines in tests.
//
// ControlTaskDouble is a supervisor that records what reaches it (log lines, done
// notices, progress records) instead of forwarding them, and hands its own water
// marks to the stages built with it as parent. Its records are read from the test
// thread under a lock; waits are bounded so a broken pipeline fails the test
// instead of hanging it.
#pragma once

#include <ace/Message_Block.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/log/log-message.h"
#include "framework/task/okr-task.h"
#include "framework/task/supervisor-task.h"
#include "framework/text/wide.h"
#include "tests/support/wait.h"

namespace task_test {

// The guard of a wait on a double, in an idle machine's time (stretched by kvztest::hangGuard).
inline constexpr std::chrono::seconds kWaitLimit{20};

// A log context that keeps every line it receives.
class RecordingContext : public OKR_Log_Context {
  public:
    explicit RecordingContext(int32_t verbosity = 50) : OKR_Log_Context(verbosity) {}
    void transport(std::unique_ptr<LOG_Message> m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(kvz::narrow(m->getText()));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct LogRecord {
    int32_t type = 0;
    int32_t priority = 0;
    int32_t number = -1;
    int32_t originator = -1;
    std::string text;
};

struct ProgressRecord {
    std::u16string name;
    uint64_t bytes = 0;
    int32_t id = 0;
};

class ControlTaskDouble : public OKR_Supervisor_Task {
  public:
    ControlTaskDouble(OKR_Log_Context* context, size_t high = 1048576, size_t low = 524288)
        : OKR_Supervisor_Task("ZOLT_CTRL_Task", context), high_(high), low_(low) {}

    size_t high_water_mark() override { return high_; }
    size_t low_water_mark() override { return low_; }

    bool handle_log(std::unique_ptr<LOG_Message> m) override {
        LogRecord r;
        r.type = m->getType();
        r.priority = m->getPriority();
        r.text = kvz::narrow(m->getText());
        if (auto* z = dynamic_cast<ZOLT_LOG_Message*>(m.get())) {
            r.number = z->getMessageNumber();
            r.originator = z->getOriginator();
        }
        record([&] { logs_.push_back(r); });
        return false;
    }

    bool handle_done(const OKR_DoneRecord& d) override {
        record([&] { dones_.push_back(d); });
        return false;
    }

    void handle_progress(OKR_MB_Handle mb) override {
        std::unique_ptr<OKR_Progress_Info> p(okr_block_pointer<OKR_Progress_Info>(*mb));
        mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);
        ProgressRecord r{p->getName(), ds64_value(p->getBytes()), p->getId()};
        record([&] { progress_.push_back(r); });
    }

    // Waits until pred holds over the records (bounded); returns whether it did.
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return changed_.wait_for(lock, kvztest::hangGuard(kWaitLimit), pred);
    }
    bool waitForLogs(size_t n) {
        return waitFor([&] { return logs_.size() >= n; });
    }
    // The first log line that contains text, waiting for it (bounded).
    bool waitForLogContaining(const std::string& text) {
        return waitFor([&] {
            for (const auto& l : logs_)
                if (l.text.find(text) != std::string::npos) return true;
            return false;
        });
    }

    std::vector<LogRecord> logs() const { return copy(logs_); }
    std::vector<OKR_DoneRecord> dones() const { return copy(dones_); }
    std::vector<ProgressRecord> progress() const { return copy(progress_); }

  private:
    template <class F>
    void record(F f) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            f();
        }
        changed_.notify_all();
    }
    template <class T>
    T copy(const T& v) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return v;
    }

    const size_t high_, low_;
    mutable std::recursive_mutex mutex_;  // the wait predicates read the records
    std::condition_variable_any changed_;
    std::vector<LogRecord> logs_;
    std::vector<OKR_DoneRecord> dones_;
    std::vector<ProgressRecord> progress_;
};

// The library's handler of both task callbacks.
class MessageHandlerDouble : public OKR_Task::OKR_UserMessageHandler,
                             public OKR_Task::OKR_ErrorMessageHandler {
  public:
    void objectDescription(OKR_Object_Description* od) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            descriptions_.push_back(od);
        }
        changed_.notify_all();
    }
    void error(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(text);
    }
    bool waitForDescriptions(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kvztest::hangGuard(kWaitLimit),
                                 [&] { return descriptions_.size() >= n; });
    }
    std::vector<OKR_Object_Description*> descriptions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return descriptions_;
    }
    std::vector<std::u16string> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OKR_Object_Description*> descriptions_;
    std::vector<std::u16string> errors_;
};

// A middle stage: takes part in operations by passing them on.
class PassStage : public OKR_Task {
  public:
    PassStage(const std::string& name, OKR_Task* parent, int32_t id, int32_t verbosity = 50)
        : OKR_Task(name, parent, verbosity, id) {}
    void begin_operation(OKR_MB_Handle mb) override {
        set_current_description(okr_block_pointer<OKR_Object_Description>(*mb));
        send_downstream(mb);
    }
    void end_operation(OKR_MB_Handle mb) override { send_downstream(mb); }
};

// What a sink stage saw, in order: the kind and, for data, the sequence number.
struct Seen {
    int32_t kind;
    uint64_t sequence;
    bool operator==(const Seen&) const = default;
};

// The last stage: consumes data, reports a done notice at the end of an operation.
class SinkStage : public OKR_Task {
  public:
    SinkStage(const std::string& name, OKR_Task* parent, int32_t id) : OKR_Task(name, parent, 50, id) {}
    bool handle_data(OKR_MB_Handle mb) override {
        add({DATA, ds64_value(h_sequence(mb))});
        return false;
    }
    void begin_operation(OKR_MB_Handle mb) override {
        set_current_description(okr_block_pointer<OKR_Object_Description>(*mb));
        add({BEGIN_OPERATION, 0});
    }
    void end_operation(OKR_MB_Handle mb) override {
        add({END_OPERATION, 0});
        OKR_MB_Handle done = okr_make_done_message(task_id(), okr_block_pointer<OKR_Object_Description>(*mb));
        checked_put(parent(), done, "(parent())->put(done)", "end_operation(mb)");
    }
    void handle_progress(OKR_MB_Handle mb) override {
        add({PROGRESS_MESSAGE, 0});
        checked_put(parent(), mb, "(parent())->put(progress)", "handle_progress(mb)");
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    void add(const Seen& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
    }
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A data block with a cleared header, the given sequence and `payload` bytes.
inline OKR_MB_Handle dataBlock(uint64_t sequence, size_t payload = 16) {
    OKR_MB_Handle mb(new ACE_Message_Block(okr_block_header::kLength + payload));
    okr_clear_header(*mb);
    OKR_Task::set_h_sequence(
        mb, dsStruct64_t{static_cast<uint32_t>(sequence >> 32), static_cast<uint32_t>(sequence)});
    mb->wr_ptr(okr_block_header::kLength + payload);
    return mb;
}

}  // namespace task_test
