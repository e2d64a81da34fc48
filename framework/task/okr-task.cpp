/*
 * Runs a pipeline stage as an ACE task whose thread takes blocks from its queue, dispatches them
 * by type and passes on what it does not consume. open() starts the thread, svc() loops until a
 * handler returns true or the queue is shut down, and stop() sends EOS and joins. Data flows to
 * the next stage, while log messages and errors go to the parent as LOG_MESSAGE blocks. A put of a
 * raw pointer takes the block over unless it returns -1; after that the sender still owns block
 * and payload, and the payload must be freed separately.
 */
#include "framework/task/okr-task.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/log/message-table.h"
#include "framework/task/assertion-text.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"

namespace {

// Serialises the console echo of all stage threads.
std::mutex& echoMutex() {
    // Built on first use; C++ runs this initialisation once even when several threads arrive
    // together.
    static std::mutex m;
    return m;
}

void printStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed each time, so that the text is out even if the process ends abruptly afterwards.
    std::fflush(stdout);
}

// The detail of an ACE call that returned -1 and what is done next.
std::string aceCallDetail(std::string_view call, std::string_view next) {
    std::string d = "ACE call failed: `";
    d += call;
    d += "' returned -1; ";
    d += next;
    return d;
}

// For the call "f()" this gives: ACE call failed: `f()' returned -1; throwing "f() == -1."
std::string throwingDetail(std::string_view call) {
    return aceCallDetail(call, "throwing \"" + std::string(call) + " == -1.\"");
}

}  // namespace

// Function trace of one operation; the scope text is built only when it is used.
#define OKR_TASK_TRACE(operation)                                                                    \
    std::string okr_task_scope_;                                                                     \
    std::unique_ptr<OKR_FunctionTrace> okr_task_trace_;                                              \
    if (log_context_->verbosity() >= LOG__TRACE) {                                                   \
        okr_task_scope_ = scope(operation);                                                          \
        okr_task_trace_ =                                                                            \
            okr_begin_function_trace(LOG__TRACE, __FILE__, __LINE__, log_context_, okr_task_scope_); \
    }

// ---------------------------------------------------------------- Log_Context

OKR_Task::Log_Context::Log_Context(int32_t verbosity, OKR_Task* supervisor)
    : OKR_Log_Context(verbosity), trace_context_(global_cerr_LOG_context_()), supervisor_(supervisor) {}

// Echoes the text to the console if that is switched on, then hands the message to the
// supervisor's queue, or to the trace context when there is no supervisor.
void OKR_Task::Log_Context::transport(std::unique_ptr<LOG_Message> message) {
    if (!message) return;
    if (console()) {
        std::string line = kvz::toMultibyte(message->getText());
        line.push_back('\n');
        // Held for one whole line, so that lines of different stages do not mix.
        std::lock_guard<std::mutex> lock(echoMutex());
        printStdout(line);
    }
    if (supervisor_ == nullptr) {
        trace_context_->transport(std::move(message));
        return;
    }
    // The block only refers to the message, which stays owned here until the put has succeeded;
    // both owners must then let go together, or the message would be deleted twice.
    OKR_MB_Handle mb = make_message(LOG_MESSAGE, message.get());
    if (supervisor_->put(mb.get()) != -1) {
        mb.release();
        message.release();  // the supervisor owns it now
        return;
    }
    const std::string call = "supervisor()->enqueue(mb.release())";
    // The failure is reported through the trace context, because the supervisor's queue has just
    // refused a block. The exception then frees block and message through their owners.
    trace_context_->transport(
        std::make_unique<LOG_Message>(1, 25, kvz::fromMultibyte(" *** Error ***: " + throwingDetail(call))));
    throw OKR_AssertionText(call + " == -1.");
}

// ---------------------------------------------------------------- construction

OKR_Task::OKR_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent, int32_t id)
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      name_(name),
      log_context_(log_context ? log_context : static_cast<OKR_Log_Context*>(LOG_context_)),
      parent_(parent),
      id_(id) {
    init();
}

OKR_Task::OKR_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      name_(name),
      own_context_(std::make_unique<Log_Context>(verbosity, parent)),
      log_context_(own_context_.get()),
      parent_(parent),
      id_(id) {
    init();
}

void OKR_Task::init() {
    setQueueMark();
}

OKR_Task::~OKR_Task() {
    // Blocks put while the loop was ending may still wait in the queue.
    if (msg_queue() != nullptr) {
        ACE_Message_Block* mb = nullptr;
        ACE_Time_Value now = ACE_OS::gettimeofday();
        // The deadline is the present moment, so getq() returns at once should the queue turn out
        // empty; it is absolute and has to be renewed for each block.
        while (!msg_queue()->is_empty() && getq(mb, &now) != -1) {
            // The payload goes first: releasing the block does not delete the log or progress
            // object it refers to, and afterwards the block can no longer be asked for it.
            release_payload(mb);
            mb->release();
            now = ACE_OS::gettimeofday();
        }
    }
}

// Copies the parent's marks, which limit how many bytes may wait before a putter blocks. A later
// change in the parent has no effect here until this runs again. A task without a parent keeps
// ACE's defaults.
void OKR_Task::setQueueMark() {
    OKR_Task* p = parent();
    if (p == nullptr || msg_queue() == nullptr) return;
    msg_queue()->high_water_mark(p->high_water_mark());
    msg_queue()->low_water_mark(p->low_water_mark());
}

size_t OKR_Task::high_water_mark() {
    return msg_queue()->high_water_mark();
}

size_t OKR_Task::low_water_mark() {
    return msg_queue()->low_water_mark();
}

void OKR_Task::set_successor(OKR_Task* task) {
    OKR_TASK_TRACE("set_successor(task)");
    // put_next() follows ACE's next pointer, so it must name the same task as successor_.
    next(task);
    successor_.reset(task);
}

int32_t OKR_Task::header_length() {
    OKR_Object_Description* od = current_description();
    // The check stands before od is used, as a stage may have no current description.
    OKR_CHECK(log_context_, id_, scope("header_length()"), od != nullptr);
    return od->headerLength();
}

// For a task named "reader" and the operation "svc()" the result is "reader::svc()".
std::string OKR_Task::scope(std::string_view operation) const {
    std::string s = name_;
    s += "::";
    s += operation;
    return s;
}

void OKR_Task::internal_error(const char* file, int line, std::string_view operation,
                              std::string_view detail) {
    okr_log_internal_error(log_context_, id_, file, line, scope(operation), detail);
}

void OKR_Task::trace(int32_t level, std::string_view operation, std::string_view text, const char* file,
                     int line) {
    // Tested before scope() builds its string. The text argument has been built by the caller
    // already, which is why stop() and handle_progress() test the verbosity themselves before they
    // assemble longer texts.
    if (level > log_context_->verbosity()) return;
    okr_trace_line(level, file, line, log_context_, scope(operation), text);
}

// ---------------------------------------------------------------- thread and queue

int OKR_Task::open(void*) {
    OKR_TASK_TRACE("open(args)");
    trace(LOG__DEBUG, "open(args)", "Starting new thread...");
    // The thread must be joinable because stop() waits for it, and there is one because the
    // handlers are written for a single thread per task.
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) == -1) {
        internal_error(
            __FILE__, __LINE__, "open(args)",
            aceCallDetail("activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1)", "returning -1."));
        return -1;
    }
    return 0;
}

int OKR_Task::close(u_long exit_status) {
    trace(LOG__DEBUG, "close(exit_status)", "Exiting with status " + std::to_string(exit_status));
    return 0;
}

int OKR_Task::enqueue(ACE_Message_Block* mb, ACE_Time_Value* timeout) {
    // Without a running loop nobody would take the block from the queue, so process() deals with
    // it in the caller's thread. The 0 tells the caller that the block is gone, just as after a
    // successful putq().
    if (running_.load() == 0) {
        process(OKR_MB_Handle(mb));
        return 0;
    }
    // With a null timeout this waits for as long as the queue is at its high water mark, which
    // slows a fast producer down to the pace of this stage.
    const int result = putq(mb, timeout);
    // A queue shut down on purpose (its task ended or was abandoned by a failed run) refuses every
    // block: the caller keeps it, and that is no internal error.
    if (result == -1 && msg_queue()->deactivated()) {
        trace(LOG__DEBUG, "enqueue(mb)", "the queue is shut down: block refused");
    } else if (result == -1) {
        okr_log_msgid(zuq::ZUQ9001E, log_context_, id_, " >putq failed< ");
    }
    return result;
}

int OKR_Task::put(ACE_Message_Block* mb, ACE_Time_Value* timeout) {
    OKR_TASK_TRACE("put(mb, timeout)");
    return enqueue(mb, timeout);
}

// Unlike the pointer form, this one consumes the block in either case: after a failed put the
// payload is freed here and the block by the handle's destructor.
int OKR_Task::put(OKR_MB_Handle mb) {
    const int result = put(mb.get(), nullptr);
    if (result != -1) {
        mb.release();
    } else {
        release_payload(mb.get());
    }
    return result;
}

// Waits for the next block, without limit for delta_t 0, else for at most delta_t seconds. An
// empty handle means that the queue was shut down; a timeout throws.
OKR_MB_Handle OKR_Task::get_message(int32_t delta_t) {
    OKR_TASK_TRACE("get_message(delta_t)");
    ACE_Message_Block* mb = nullptr;
    if (delta_t == 0) {
        // The result need not be looked at, since mb stays null when getq() fails.
        getq(mb, nullptr);
        return OKR_MB_Handle(mb);
    }
    // ACE expects a point in time and not a duration, so a delta_t of 5 becomes now plus 5
    // seconds.
    deadline_ = ACE_OS::gettimeofday() + ACE_Time_Value(delta_t);
    if (getq(mb, &deadline_) == -1) {
        // EWOULDBLOCK marks the elapsed deadline; other failures end in the empty handle.
        if (errno == EWOULDBLOCK) throw OKR_AssertionText("get_message(delta_t): timed out");
        return OKR_MB_Handle();
    }
    return OKR_MB_Handle(mb);
}

int OKR_Task::report_stream_error(const std::string& argument) {
    auto message = std::make_unique<ZOLT_LOG_Message>(2, okr_msg_verbosity(OKR_MSG_STREAM_TASK_ERROR),
                                                      OKR_MSG_STREAM_TASK_ERROR, 0, id_,
                                                      win_msgid_format(zuq::ZUQ9002E, argument));
    // report_error() takes ownership whatever it returns.
    return report_error(message.release());
}

int OKR_Task::svc() {
    OKR_TASK_TRACE("svc()");
    // From here on enqueue() puts blocks into the queue and no longer processes them in the
    // caller's thread.
    running_.store(1);
    int result = 0;
    try {
        for (;;) {
            OKR_MB_Handle mb = get_message(0);
            if (mb.get() == nullptr) {
                result = -1;  // the queue was shut down: nothing more can arrive
                break;
            }
            // Passing the handle moves the block into the handler, so mb is empty after this call.
            if (handle_message(mb)) {
                trace(LOG__DEBUG, "svc()", "done==true.");
                break;
            }
        }
    } catch (const ZUQException& e) {
        // No exception may leave svc(), as that would end the whole process. Each kind is turned
        // into a message for the parent and the result -1, and control still reaches the clean-up
        // below.
        report_error(e.message());
        result = -1;
    } catch (const OKR_AssertionText& t) {
        report_stream_error(name_ + "::svc():" + t.text());
        result = -1;
    } catch (const std::exception& e) {
        report_stream_error(name_ + ": " + e.what());
        result = -1;
    } catch (...) {
        report_stream_error("Unexpected exception in " + name_ + "::svc()");
        result = -1;
    }
    // Cleared before the flush, so that new blocks go straight to process() while the flush
    // empties the queue. Removing the waiting blocks also gives room to a producer blocked at the
    // high water mark.
    running_.store(0);
    flush(ACE_Task_Flags::ACE_FLUSHALL);
    return result;
}

int OKR_Task::flush(u_long flags) {
    OKR_TASK_TRACE("flush(flags)");
    // Requests to flush only some kinds of blocks are accepted but do nothing.
    if (flags != ACE_Task_Flags::ACE_FLUSHALL) return 0;
    if (msg_queue() == nullptr) return -1;
    while (!msg_queue()->is_empty()) {
        ACE_Message_Block* mb = nullptr;
        ACE_Time_Value now = ACE_OS::gettimeofday();
        if (getq(mb, &now) == -1) break;
        // Leftover blocks go to process() and not to handle_message(): in this class that frees
        // them and sends nothing downstream.
        process(OKR_MB_Handle(mb));
    }
    return 0;
}

int OKR_Task::stop() {
    OKR_TASK_TRACE("stop()");
    const size_t n = thr_count();
    if (n == 0) {
        trace(LOG__DEBUG, "stop()", name_ + " is already dead.");
        // ACE counts the thread out before it calls close(), so an ended loop may
        // still be running on it; joining also frees what the ended thread holds.
        wait();
        return 0;
    }
    if (n > 1) {
        okr_trace_warning(
            __FILE__, __LINE__, log_context_, scope("stop()"),
            std::to_string(n) + " threads are running in " + name_ +
                "\n More than 1 thread per task is not really supported.\n (trying to stop them all).");
    }
    // A thread leaves its loop after taking one EOS, so one is sent for each thread counted.
    for (size_t i = 0; i < n; ++i) {
        trace(LOG__DEBUG, "stop()", "Sending shutdown message " + std::to_string(i) + " to " + name_ + "...");
        OKR_MB_Handle eos = make_message(EOS, nullptr);
        kvz::clock().sleepFor(std::chrono::milliseconds(kStopPauseMilliseconds));
        // The count is read again because the thread may have ended during the pause. If so, or if
        // the put fails, eos keeps the block and frees it; EOS carries no payload.
        if (thr_count() > 0 && put(eos.get()) != -1) eos.release();
    }
    const int rc = wait();
    if (log_context_->verbosity() >= LOG__DEBUG) {
        ACE_Message_Queue<ACE_MT_SYNCH>* q = msg_queue();
        std::ostringstream os;
        os << "exited with rc = " << rc << " message_bytes=" << q->message_bytes()
           << " message_count=" << q->message_count() << " is_empty=" << q->is_empty()
           << " deactivated=" << q->deactivated() << " high_water_mark=" << q->high_water_mark()
           << " low_water_mark=" << q->low_water_mark();
        trace(LOG__DEBUG, "stop()", os.str());
    }
    return 0;
}

// Deletes the object a log or progress block refers to, but not the block itself, which stays with
// its owner. Blocks of other types, and null, are left alone.
void OKR_Task::release_payload(ACE_Message_Block* mb) {
    if (mb == nullptr) return;
    switch (mb->msg_type()) {
        case LOG_MESSAGE:
            delete okr_block_pointer<LOG_Message>(*mb);
            break;
        case PROGRESS_MESSAGE:
            delete okr_block_pointer<OKR_Progress_Info>(*mb);
            break;
        default:
            return;
    }
    // The block lives on after its payload, so it must not keep the address of the deleted object.
    mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);
}

// Drops the block: the payload is freed here, the block when mb goes out of scope.
void OKR_Task::process(OKR_MB_Handle mb) {
    release_payload(mb.get());
}

// ---------------------------------------------------------------- block handling

bool OKR_Task::handle_message(OKR_MB_Handle mb) {
    OKR_TASK_TRACE("handle_message(mb)");
    const int type = mb->msg_type();
    // The user bit is tested first because user types can have lower bits set as well: MB_USER + 1
    // also contains the MB_DATA bit and would otherwise reach handle_data().
    if (type & ACE_Message_Block::MB_USER) return handle_user(mb);
    if (type & ACE_Message_Block::MB_PRIORITY) return handle_priority(mb);
    if (type & ACE_Message_Block::MB_DATA) return handle_data(mb);
    return handle_default(mb);
}

// Handles the framework's own block types. The result tells svc() whether to end its loop, which
// is the case for EOS alone.
bool OKR_Task::handle_user(OKR_MB_Handle mb) {
    OKR_TASK_TRACE("handle_user(mb)");
    switch (mb->msg_type()) {
        case EOS:
            // EOS ends this stage and is not passed on, so the next stage needs its own stop().
            return true;
        case BEGIN_OPERATION:
            begin_operation(mb);
            return false;
        case END_OPERATION:
            end_operation(mb);
            return false;
        case PROGRESS_MESSAGE:
            handle_progress(mb);
            return false;
        case MESSAGE_SENTINEL:
            // The sentinel is used up here, with or without a handler. It passes through the queue
            // like other blocks, so the handler is called on the stage's own thread.
            if (OKR_UserMessageHandler* h = user_message_handler())
                h->objectDescription(current_description());
            return false;
        default:
            break;
    }
    // User types not listed above travel up to the parent, not downstream; a task without a parent
    // has nowhere to send them.
    OKR_Task* p = parent();
    if (p == nullptr) {
        refuse(mb);
    } else {
        checked_put(p, mb, "(parent())->put(OKR_safe_put_mbh_.get())", "handle_user(mb)");
    }
    return false;
}

// Like the two handlers after it, passes the block on unchanged and keeps the loop running.
bool OKR_Task::handle_priority(OKR_MB_Handle mb) {
    send_downstream(mb);
    return false;
}

bool OKR_Task::handle_data(OKR_MB_Handle mb) {
    send_downstream(mb);
    return false;
}

bool OKR_Task::handle_default(OKR_MB_Handle mb) {
    send_downstream(mb);
    return false;
}

void OKR_Task::handle_progress(OKR_MB_Handle mb) {
    OKR_TASK_TRACE("handle_progress(mb)");
    if (log_context_->verbosity() >= LOG__DEBUG) {
        trace(LOG__DEBUG, "handle_progress(mb)",
              "message_bytes=" + std::to_string(msg_queue()->message_bytes()) +
                  " message_count=" + std::to_string(msg_queue()->message_count()));
    }
    send_downstream(mb);
}

// In this form a stage knows no operations: the block is logged and dropped, but nothing is
// thrown, so the loop goes on.
void OKR_Task::begin_operation(OKR_MB_Handle mb) {
    refuse(mb);
}

void OKR_Task::end_operation(OKR_MB_Handle mb) {
    refuse(mb);
}

void OKR_Task::send_downstream(OKR_MB_Handle mb) {
    OKR_TASK_TRACE("send_downstream(mb)");
    OKR_CHECK(log_context_, id_, scope("send_downstream(mb)"), mb.get() != 0);
    if (next() == nullptr) {
        // Freed ahead of the check that is bound to fail, because the handle's destructor would
        // release the block without its payload.
        release_payload(mb.get());
        OKR_CHECK(log_context_, id_, scope("send_downstream(mb)"), next() != 0);
    }
    // Kept aside because release() empties the handle, while the failure branch needs the block
    // again.
    ACE_Message_Block* block = mb.get();
    if (put_next(mb.release()) == -1) {
        // The successor did not take it; it is ours to drop.
        mb.reset(block);
        release_payload(block);
        const std::string call = "put_next(mb.release())";
        internal_error(__FILE__, __LINE__, "send_downstream(mb)", throwingDetail(call));
        throw OKR_AssertionText(call + " == -1.");
    }
}

void OKR_Task::refuse(OKR_MB_Handle mb) {
    OKR_TASK_TRACE("refuse(mb)");
    // An empty handle is reported as type 0, and release_payload() accepts its null pointer.
    const int kind = mb.get() ? mb->msg_type() : 0;
    internal_error(
        __FILE__, __LINE__, "refuse(mb)",
        "Refusing (dropping) " + message_type_name(kind) + " (type=" + std::to_string(kind) + "). ");
    release_payload(mb.get());
}

void OKR_Task::checked_put(OKR_Task* target, OKR_MB_Handle& mb, std::string_view call,
                           std::string_view operation, const char* file, int line) {
    // A missing target counts as a failed put. mb is a reference, so after a failure the caller's
    // handle still owns the block and releases it as the exception passes.
    if (target != nullptr && target->put(mb.get()) != -1) {
        mb.release();
        return;
    }
    release_payload(mb.get());
    internal_error(file, line, operation, throwingDetail(call));
    throw OKR_AssertionText(std::string(call) + " == -1.");
}

// Takes ownership of the message and sends it to the parent, falling back to standard output.
// Failure is told by the result -1, since svc() calls this from its catch blocks.
int OKR_Task::report_error(ZOLT_LOG_Message* message) {
    OKR_TASK_TRACE("report_error(message)");
    std::unique_ptr<ZOLT_LOG_Message> owned(message);
    OKR_Task* p = parent();
    int result = -1;
    if (p != nullptr && owned) {
        // Converted to the type under which release_payload() later reads the pointer back and
        // deletes it.
        OKR_MB_Handle mb = make_message(LOG_MESSAGE, static_cast<LOG_Message*>(owned.get()));
        result = p->put(mb.get());
        if (result != -1) {
            mb.release();
            owned.release();
            return result;
        }
    }
    // Reached without a parent, without a message or after a refused put. The log context is not
    // used because it may lead to the same parent's queue.
    std::string text = "* Unable to report error - possible hang. *\n";
    if (owned) text += kvz::format("%s \n", kvz::toMultibyte(owned->getText()));
    printStdout(text);
    return result;
}

std::ostream& operator<<(std::ostream& os, const OKR_Task& task) {
    return os << "[OKR_Task name=\"" << task.name() << "\"]";
}

std::ostream& operator<<(std::ostream& os, const ACE_Message_Block& mb) {
    return os << "ACE_Message_Block[type: " << OKR_Task::message_type_name(mb.msg_type()) << "]";
}
