// A pipeline stage: an ACE task with exactly one thread and one message queue.
//
// Blocks are handled in arrival order by the task's own thread. Data and blocks
// the stage does not handle go to its successor; user blocks it does not handle,
// its log lines, error reports and done notices go to its parent. Every block
// travels in an OKR_MB_Handle, so ownership moves with the handle; a block the
// stage drops (put after its loop ended, refused, flushed) is released with what
// it owns (a log message, a progress record).
//
// Threads: put() may be called from any thread; the handlers run only on the
// task's thread. Wire a pipeline (set_successor, set_parent, handlers, block
// size) before its threads start. The owner calls stop() from another thread and
// destroys the task only after stop() returned; the task keeps its successor alive
// through a counted reference. Every fixed wait goes through kvz::clock().
#pragma once

#include <ace/Message_Block.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/log/log-context.h"
#include "framework/log/log-message.h"
#include "framework/task/block-header.h"
#include "framework/task/block-kinds.h"
#include "framework/task/concurrent-object.h"
#include "framework/task/counted-ptr.h"
#include "framework/task/ds64.h"
#include "framework/task/mb-handle.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"

class OKR_Task : public ACE_Task<ACE_MT_SYNCH>, public OKR_ConcurrentObject {
  public:
    using enum OKR_BlockKind;

    static constexpr int32_t kDefaultBlockSize = 131072;
    static constexpr int kStopPauseMilliseconds = 1000;

    // The stage's log context: every line becomes a LOG_MESSAGE block for the
    // supervisor, so all stage output is written by one thread. With
    // ZOLT_DEBUG_CONSOLE set, each line is also echoed to standard output by the
    // thread that made it. Without a supervisor, lines go to the trace context.
    class Log_Context : public OKR_Log_Context {
      public:
        Log_Context(int32_t verbosity, OKR_Task* supervisor);
        void transport(std::unique_ptr<LOG_Message> message) override;
        OKR_Task* supervisor() const { return supervisor_; }

      private:
        OKR_Log_Context* trace_context_;  // the process-wide default context
        OKR_Task* supervisor_;
    };

    // Notifications to the backup library interface. objectDescription receives the
    // stage's current description when a MESSAGE_SENTINEL block arrives.
    class OKR_UserMessageHandler {
      public:
        virtual ~OKR_UserMessageHandler() = default;
        virtual void objectDescription(OKR_Object_Description* description) { (void)description; }
    };

    class OKR_ErrorMessageHandler {
      public:
        virtual ~OKR_ErrorMessageHandler() = default;
        virtual void error(const std::u16string& text) = 0;
    };

    // Uses the given log context, which the caller keeps alive.
    OKR_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id);
    // Makes its own Log_Context(verbosity, parent), so its lines go to the parent.
    OKR_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id);
    OKR_Task(const OKR_Task&) = delete;
    OKR_Task& operator=(const OKR_Task&) = delete;
    ~OKR_Task() override;

    // Wiring.
    void setQueueMark();
    virtual size_t high_water_mark();
    virtual size_t low_water_mark();
    void set_successor(OKR_Task* task);
    OKR_Task* successor() const { return successor_.get(); }
    OKR_Task* parent() const { return parent_.load(); }
    void set_parent(OKR_Task* parent) { parent_.store(parent); }
    const std::string& name() const { return name_; }
    int32_t task_id() const { return id_; }
    int32_t block_size() const { return block_size_.load(); }
    void set_block_size(int32_t n) { block_size_.store(n); }
    // The header length of the current description, which must be set.
    int32_t header_length();
    OKR_Object_Description* current_description() const { return current_description_.load(); }
    void set_current_description(OKR_Object_Description* od) { current_description_.store(od); }
    void set_user_message_handler(OKR_UserMessageHandler* h) { user_handler_.store(h); }
    void clear_user_message_handler() { user_handler_.store(nullptr); }
    OKR_UserMessageHandler* user_message_handler() const { return user_handler_.load(); }
    void set_error_message_handler(OKR_ErrorMessageHandler* h) { error_handler_.store(h); }
    void clear_error_message_handler() { error_handler_.store(nullptr); }
    OKR_ErrorMessageHandler* error_message_handler() const { return error_handler_.load(); }
    bool is_running() const { return running_.load() != 0; }
    void set_running(bool flag) { running_.store(flag ? 1 : 0); }
    OKR_Log_Context* log_context() const { return log_context_; }

    // Thread and queue.
    // Starts the one thread; -1 when none could be started. A running task is not
    // started twice.
    int open(void* args = nullptr) override;
    int close(u_long exit_status = 0) override;
    // Queues the block (waiting while the queue is at its high-water mark, at most
    // until the absolute time-out when one is given); once the loop has ended the
    // block goes to process() at once and 0 is returned. On -1 the caller keeps the
    // block.
    int put(ACE_Message_Block* mb, ACE_Time_Value* timeout = nullptr) override;
    int put(OKR_MB_Handle mb);  // convenience: the handle's block, dropped on failure
    // The same hand-over as put, for callers outside the task (no function trace).
    int enqueue(ACE_Message_Block* mb, ACE_Time_Value* timeout = nullptr);
    // The next block, waiting without limit for 0, else at most delta_t seconds
    // (throws OKR_AssertionText "get_message(delta_t): timed out").
    OKR_MB_Handle get_message(int32_t delta_t = 0);
    int svc() override;
    // Hands every queued block to process() for ACE_Task_Flags::ACE_FLUSHALL (4).
    int flush(u_long flags = ACE_Task_Flags::ACE_FLUSHALL) override;
    // Sends each live thread its own EOS after a pause of one second and waits for
    // the thread to end. A task whose loop has ended already is only joined (no
    // pause), so the task may be destroyed once stop() returned.
    virtual int stop();
    virtual void process(OKR_MB_Handle mb);

    // Block handling (on the task's thread).
    virtual bool handle_message(OKR_MB_Handle mb);
    virtual bool handle_user(OKR_MB_Handle mb);
    virtual bool handle_priority(OKR_MB_Handle mb);
    virtual bool handle_data(OKR_MB_Handle mb);
    virtual bool handle_default(OKR_MB_Handle mb);
    virtual void handle_progress(OKR_MB_Handle mb);
    virtual void begin_operation(OKR_MB_Handle mb);
    virtual void end_operation(OKR_MB_Handle mb);

    void send_downstream(OKR_MB_Handle mb);
    void refuse(OKR_MB_Handle mb);
    // Sends the message to the parent as a LOG_MESSAGE block (the parent then owns
    // it); returns the parent's put result. When it cannot be queued the text goes to
    // standard output and the message is deleted.
    int report_error(ZOLT_LOG_Message* message);

    // Hands the handle's block to target; on success the target owns it. On failure
    // logs internal error 301 for `call`, drops the block and throws
    // OKR_AssertionText(call + " == -1.").
    void checked_put(OKR_Task* target, OKR_MB_Handle& mb, std::string_view call, std::string_view operation,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE());

    // Internal error 301 with the task id as originator, to the task's log context.
    void internal_error(const char* file, int line, std::string_view operation, std::string_view detail);
    // A trace line of the task at `level`, scope "<name>::<operation>".
    void trace(int32_t level, std::string_view operation, std::string_view text,
               const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // "<name>::<operation>"
    std::string scope(std::string_view operation) const;

    // Blocks and their kinds.
    static std::string message_type_name(int32_t kind) { return okr_message_type_name(kind); }
    static OKR_MB_Handle make_message(int32_t kind, std::nullptr_t) {
        return okr_make_message(kind, nullptr);
    }
    static OKR_MB_Handle make_message(int32_t kind, OKR_Object_Description* p) {
        return okr_make_message(kind, p);
    }
    static OKR_MB_Handle make_message(int32_t kind, ObjSetDescr* p) { return okr_make_message(kind, p); }
    static OKR_MB_Handle make_message(int32_t kind, OKR_Progress_Info* p) {
        return okr_make_message(kind, p);
    }
    static OKR_MB_Handle make_message(int32_t kind, LOG_Message* p) { return okr_make_message(kind, p); }
    static OKR_MB_Handle make_message(int32_t kind, void* p) { return okr_make_message(kind, p); }
    static OKR_MB_Handle make_message(int32_t kind, int32_t word1, uint64_t word2) {
        return okr_make_message(kind, word1, word2);
    }
    // Deletes what a dropped block owns: the message of a LOG_MESSAGE block, the
    // record of a PROGRESS_MESSAGE block. The block then carries nothing.
    static void release_payload(ACE_Message_Block* mb);

    // The data-block header at the block's base.
    static uint32_t h_length(OKR_MB_Handle& mb) { return okr_h_length(*mb); }
    static void set_h_length(OKR_MB_Handle& mb, uint32_t n) { okr_set_h_length(*mb, n); }
    static dsStruct64_t h_sequence(OKR_MB_Handle& mb) { return okr_h_sequence(*mb); }
    static void set_h_sequence(OKR_MB_Handle& mb, dsStruct64_t s) { okr_set_h_sequence(*mb, s); }

  private:
    void init();
    int report_stream_error(const std::string& argument);

    std::atomic<int32_t> running_{1};
    const std::string name_;
    OKR_CountedPtr<OKR_Task> successor_;
    std::atomic<OKR_UserMessageHandler*> user_handler_{nullptr};
    std::atomic<OKR_ErrorMessageHandler*> error_handler_{nullptr};
    std::unique_ptr<Log_Context> own_context_;  // made by the second constructor
    OKR_Log_Context* log_context_;
    std::atomic<OKR_Object_Description*> current_description_{nullptr};
    std::atomic<OKR_Task*> parent_;
    const int32_t id_;
    ACE_Time_Value deadline_;  // task thread only
    std::atomic<int32_t> block_size_{kDefaultBlockSize};
};

// "[OKR_Task name=\"<name>\"]"
std::ostream& operator<<(std::ostream& os, const OKR_Task& task);
// "ACE_Message_Block[type: <message_type_name>]"
std::ostream& operator<<(std::ostream& os, const ACE_Message_Block& mb);
