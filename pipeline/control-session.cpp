/*
 * Builds, starts, steers and takes down the chain of stages that moves one session's data, for
 * backup or for restore. The constructor picks the direction from the controller, links the stages
 * through their successors and opens them; the module lists own them afterwards. Control messages
 * enter at head_ or at the read stages, while waitToClose blocks a caller until other threads
 * signal close and stop. Two locks divide the shared state: stateMutex_ covers the work state
 * reported to the service wait, monitor_ covers the close and stop flags.
 */
#include "pipeline/control-session.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "framework/log/log-context.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "pipeline/compressor-task.h"
#include "pipeline/decompressor-task.h"
#include "pipeline/demultiplexor-tasks.h"
#include "pipeline/multifile-stages.h"
#include "pipeline/multiplexor-tasks.h"
#include "pipeline/service-wait.h"
#include "platform/os/clock.h"
#include "storage/stages/vorn-fake-send-task.h"
#include "storage/stages/vorn-get-task.h"
#include "storage/stages/vorn-send-task.h"

namespace {

constexpr const char* kOperation = "Control_Session(control,sess_id,mux,compr)";
constexpr int32_t kBackup = 1;
constexpr int32_t kRestore = 2;
constexpr int32_t kBackintCaller = 5;
constexpr int32_t kLibraryCaller = 6;

// Shared by all sessions of the process, hence atomic; being 16 bits wide, it goes from 65535 back
// to 0.
std::atomic<uint16_t> nextSerial{1};

// The text of the failure being handled, when it carries one.
bool failureText(std::string& text) {
    // Rethrows the exception in flight to find its type, so this may only be called from within a
    // catch block; elsewhere the bare throw would end the process. When the result is false,
    // `text` is left as it was.
    try {
        throw;
    } catch (const std::exception& e) {
        text = e.what();
        return true;
    } catch (const OKR_AssertionText& e) {
        text = e.text();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// A session that would draw 9 takes the next number instead, so two draws in a row yield 8 and
// then 10.
uint16_t Control_Session::newSessionSerial() {
    uint16_t value = nextSerial.fetch_add(1);
    // 9 is the originator of the sessions' own messages.
    if (value == kLogTaskId) value = nextSerial.fetch_add(1);
    return value;
}

Control_Session::Control_Session(Session_Controller* control, int sess_id, int mux, int compr)
    : serial_(newSessionSerial()),
      sess_id_(sess_id),
      control_(control),
      compr_(compr),
      mux_(mux),
      function_(control->sessionFunction()) {
    verbosity_ = LOG_context_->verbosity();
    // A constructor that throws gets no destructor call, so the stages already built are taken
    // down here, in the order of the data flow. Problems that are only passed to report() do not
    // throw: the session then exists with whatever stages could be built.
    try {
        if ((function_ == kBackup || function_ == kRestore) && mux_ > kMaxMux) {
            // The stage tables hold at most kMaxMux streams.
            report("(mux <= 8) not satisfied.");
        } else if (function_ == kBackup) {
            buildBackup();
        } else if (function_ == kRestore) {
            buildRestore();
        } else {
            report("Panic: unknown function!!");
        }
    } catch (...) {
        // What was built goes down before the failure leaves the constructor.
        takeDown();
        throw;
    }
    if (function_ == kBackup && control_->sessionCallerKind() == kBackintCaller && compr_ == 0 && mux_ < 1)
        return;  // reported by the build: nothing started, nothing registered
    control_->registerSessionSerial(serial_);
}

Control_Session::~Control_Session() {
    shutDown();
}

// The flag is set before any work, so the destructor can follow an explicit call without repeating
// it; a repeated call returns true at once. The exchange is not an atomic step, so calls must not
// overlap. The serial and the stages are handled in separate try blocks: a failure to release the
// serial does not keep the stages from being stopped.
bool Control_Session::shutDown() {
    if (std::exchange(shutDown_, true)) return true;
    {
        std::lock_guard lock(stateMutex_);
        // State 1 is passed as the old state whatever the real one is. The flag working_ decides
        // whether any work was counted, so a session that was idle ends nothing.
        stateChanged(1, 0);  // a session taken down is no work of the run any more
    }
    bool ok = true;
    try {
        control_->releaseSessionSerial(serial_);
    } catch (...) {
        ok = false;
    }
    try {
        takeDown();
    } catch (...) {
        ok = false;
    }
    return ok;
}

// Stages go down from the source of the data to its sink: on backup from the file stage to
// storage, on restore the other way round. Clearing a list stops each stage and waits for its
// thread, so a stage has finished before the one it sends to is released.
void Control_Session::takeDown() {
    if (function_ == kBackup) {
        io_mod_.clearAndDestroy();
        cmpr_mod_.clearAndDestroy();
        mux_in_mod_.clearAndDestroy();
        mux_out_mod_.clearAndDestroy();
        vorn_mod_.clearAndDestroy();
    } else {
        vorn_mod_.clearAndDestroy();
        mux_in_mod_.clearAndDestroy();
        mux_out_mod_.clearAndDestroy();
        cmpr_mod_.clearAndDestroy();
        io_mod_.clearAndDestroy();
    }
}

// Logs the phrase and tells the controller, then returns. A caller that cannot go on has to return
// or throw by itself.
void Control_Session::report(std::string_view phrase, const char* file, int line) {
    okr_log_internal_error(LOG_context_, kLogTaskId, file, line, kOperation, phrase);
    control_->sessionError(2);
}

// Packs the session id into the top 8 bits, k_ into the next 8 and the serial into the low 16.
// Session 2 with k_ = 3 and serial 10 gives 0x0203000A. The call does not advance k_: whoever uses
// the id must do that before asking for the next one.
uint32_t Control_Session::nextTaskId() const {
    return (static_cast<uint32_t>(sess_id_) << 24) | ((k_ & 0xffu) << 16) | serial_;
}

// Takes ownership of `stage` on every path. If the module cannot be made, the stage is deleted
// here; once it exists, a later exception destroys the module, which stops the stage and drops its
// reference.
void Control_Session::add(Control_Module_List& module, OKR_Task* stage) {
    std::unique_ptr<Control_Module> entry;
    try {
        entry = std::make_unique<Control_Module>(stage, 0, static_cast<uint32_t>(stage->task_id()));
    } catch (...) {
        delete stage;  // nothing refers to it yet
        throw;
    }
    // The module holds the stage from here on.
    stage->set_block_size(control_->sessionBlockSize());
    module.insert(std::move(entry));
}

// Builds from the storage end backwards, since each stage needs its successor to exist when it is
// linked. The resulting chain is file stage, compressor, multiplexor input, multiplexor output,
// storage, where the compressor and the multiplexor pair are present only if compr_ and mux_ ask
// for them.
void Control_Session::buildBackup() {
    OKR_Task* const parent = control_->sessionControlTask();
    const int32_t kind = control_->sessionCallerKind();
    std::string text;

    // Storage stage.
    try {
        const auto id = static_cast<int32_t>(nextTaskId());
        OKR_Task* stage = nullptr;
        // The test mode is asked first, so it wins over the kind of caller. Only the library
        // caller's stage is given the session's own log context; the others get a verbosity.
        if (control_->sessionStorageTest())
            stage = new VORN_Fake_Send_Task("VORN_Fake_Send_Task", parent, verbosity_, id);
        else if (kind == kLibraryCaller)
            stage = new VORN_Send_Task("VORN_Send_Task", LOG_context_.get(), parent, id);
        else
            stage = new VORN_Send_Task("VORN_Send_Task", parent, verbosity_, id);
        add(vorn_mod_, stage);
        ++k_;
    } catch (...) {
        if (failureText(text))
            report("starting VORN_Send_Task: " + text);
        else
            report("starting VORN_Send_Task.");
    }
    // Every later stage leads to this one directly or through others, so a failure reported above
    // becomes an exception here and the constructor takes the session down.
    if (vorn_mod_.empty()) throw OKR_AssertionText("(vorn_mod_.entries() == 1) not satisfied.");
    OKR_Task* const storage = vorn_mod_[0]->getTask();

    // Multiplexor.
    try {
        // A single stream needs no multiplexor and goes straight on to storage. For several, the
        // one output stage comes first because all inputs have it as their successor; mux_ = 3
        // makes four stages and uses four values of k_.
        if (mux_ > 1) {
            auto* out = new Multiplexor_Output_Task("Multiplexor_Output_Task", parent, mux_, verbosity_,
                                                    static_cast<int32_t>(nextTaskId()));
            add(mux_out_mod_, out);
            out->set_successor(storage);
            ++k_;
            for (int i = 0; i < mux_; ++i) {
                auto* in =
                    new Multiplexor_Input_Task("Multiplexor_Input_Task", parent, static_cast<uint32_t>(i),
                                               verbosity_, static_cast<int32_t>(nextTaskId()));
                add(mux_in_mod_, in);
                in->set_successor(out);
                ++k_;
            }
        }
    } catch (...) {
        if (failureText(text))
            report("starting Multiplexor Tasks: " + text);
        else
            report("starting Multiplexor Tasks. ");
    }

    // Compressors: a stream without its compressor cannot be built on.
    if (compr_ != 0) {
        for (int i = 0; i < mux_; ++i) {
            try {
                auto* zip = new Compress_Zip_Task("Compress_Zip_Task", parent, verbosity_,
                                                  static_cast<int32_t>(nextTaskId()), 4);
                add(cmpr_mod_, zip);
                // Stream i enters the multiplexor through input i, which the module list holds at
                // the same index because the inputs were added in that order.
                if (mux_ > 1)
                    zip->set_successor(mux_in_mod_[static_cast<size_t>(i)]->getTask());
                else
                    zip->set_successor(storage);
                ++k_;
            } catch (...) {
                failureText(text);
                report("during start of Compress_Zip_Task: " + text);
            }
            // The index of a compressor must equal its stream number, as the file stage below
            // looks it up that way. A gap would shift all later streams, so the build stops
            // instead.
            if (cmpr_mod_.entries() != static_cast<size_t>(i) + 1)
                throw OKR_AssertionText("(cmpr_mod_[i] != 0) not satisfied.");
        }
    }

    // File stage.
    if (kind == kBackintCaller) {
        try {
            // Without a compressor and without a stream there is nothing the file stage could send
            // to. The return skips the start of the stages, and the constructor tests the same
            // condition to leave the serial unregistered.
            if (compr_ == 0 && mux_ < 1) {
                report("Kernel Panic: internal error");
                return;
            }
            // Collects the first stage behind the reader for each stream: the compressor if there
            // is one, else the multiplexor input, else storage. With mux_ = 2 and no compression,
            // the entries 0 and 1 are the two multiplexor inputs.
            for (int i = 0; i < mux_ && i < kMaxMux; ++i) {
                if (compr_ != 0)
                    i_tsk_[static_cast<size_t>(i)] = cmpr_mod_[static_cast<size_t>(i)]->getTask();
                else if (mux_ > 1)
                    i_tsk_[static_cast<size_t>(i)] = mux_in_mod_[static_cast<size_t>(i)]->getTask();
                else
                    i_tsk_[0] = storage;
            }
            if (control_->sessionDiskTest()) {
                // No reader exists that reads nothing: such a session takes no object set.
                report("starting multifile: no file stage in the disk test mode.");
            } else {
                auto* files = new multifile_backup("multifile_backup", parent, verbosity_,
                                                   static_cast<int32_t>(nextTaskId()), mux_, i_tsk_.data());
                add(io_mod_, files);
                // On backup, control messages enter at the file stage. Sessions of other callers
                // leave head_ unset here, and end_operation then turns to the library's read
                // stages.
                head_ = files;
                k_ += static_cast<uint32_t>(mux_);  // the per-file stages' task ids
            }
        } catch (...) {
            if (failureText(text))
                report("starting multifile: " + text);
            else
                report("starting multifile. ");
        }
    }

    try {
        startStages();
    } catch (...) {
        failureText(text);
        report("starting <?}: " + text);
    }
}

// The file stage comes first because it is the sink of a restore and its per-file tasks are the
// successors of the streams. Data later runs from storage through the demultiplexor and the
// decompressors to those tasks. Each part has its own catch block, so one failure is reported and
// the build goes on with the next part.
void Control_Session::buildRestore() {
    OKR_Task* const parent = control_->sessionControlTask();
    const int32_t kind = control_->sessionCallerKind();
    std::string text;
    // Only for use inside a catch block, since failureText rethrows the current exception.
    auto phrase = [&](const std::string& p) { return failureText(text) ? p + ": " + text : p; };

    // File stage.
    if (kind == kBackintCaller) {
        try {
            const auto id = static_cast<int32_t>(nextTaskId());
            multifile* files = nullptr;
            if (control_->sessionDiskTest())
                files = new multifile_restore_fake("multifile_restore_fake", parent, verbosity_, id, mux_,
                                                   nullptr);
            else
                files = new multifile_restore("multifile_restore", parent, verbosity_, id, mux_, nullptr);
            io_mod_.insert(std::make_unique<Control_Module>(files, 0, static_cast<uint32_t>(id)));
            k_ += static_cast<uint32_t>(mux_);  // the per-file stages' task ids
            fileTasks_ = files->fileTasks();
        } catch (...) {
            report(phrase("during creating multifile_restore"));
        }
    }
    // Null when no file stage was built, as for a library caller. The last stage of a stream then
    // gets no successor in this build.
    auto fileTask = [&](int i) -> OKR_Task* { return fileTasks_ ? fileTasks_[i] : nullptr; };

    // Demultiplexor.
    try {
        if (mux_ > 1) {
            auto* in = new Demultiplexor_Input_Task("Demultiplexor_Input_Task", parent, mux_, verbosity_,
                                                    static_cast<int32_t>(nextTaskId()));
            add(mux_in_mod_, in);
            ++k_;
            for (int i = 0; i < mux_ && i < kMaxMux; ++i) {
                auto* out = new Demultiplexor_Output_Task("Demultiplexor_Output_Task", parent,
                                                          static_cast<uint32_t>(i), verbosity_,
                                                          static_cast<int32_t>(nextTaskId()));
                add(mux_out_mod_, out);
                streams_[static_cast<size_t>(i)] = out;
                // With compression the successor is a decompressor that does not exist yet; the
                // loop over the decompressors sets it.
                if (compr_ == 0 && fileTask(i)) out->set_successor(fileTask(i));
                ++k_;
            }
            // Handed over only after the loop, when each stream's slot has its output stage. The
            // input stage receives a pointer to the session's own array, not a list of its own.
            in->set_streams(streams_.data());
        }
    } catch (...) {
        report(phrase("during creating Multiplexor Modules"));
    }

    // Decompressors.
    try {
        if (compr_ != 0) {
            for (int i = 0; i < mux_; ++i) {
                auto* unzip = new Compress_Unzip_Task("Compress_Unzip_Task", parent, verbosity_,
                                                      static_cast<int32_t>(nextTaskId()), 1);
                add(cmpr_mod_, unzip);
                if (mux_ > 1) mux_out_mod_[static_cast<size_t>(i)]->getTask()->set_successor(unzip);
                if (fileTask(i)) unzip->set_successor(fileTask(i));
                ++k_;
            }
        }
    } catch (...) {
        report(phrase("during creation of Compress_Unzip_Task tasks"));
    }

    // Storage stage.
    try {
        const auto id = static_cast<int32_t>(nextTaskId());
        VORN_Get_Task* get = nullptr;
        if (kind == kLibraryCaller)
            get = new VORN_Get_Task("VORN_Get_Task", LOG_context_.get(), parent, id);
        else
            get = new VORN_Get_Task("VORN_Get_Task", parent, verbosity_, id);
        add(vorn_mod_, get);
        // On restore the storage stage is the source of the data and so the head, even though it
        // is built last.
        head_ = get;
        ++k_;
        // Links the source to the first stage behind it: the demultiplexor input for several
        // streams, else the only decompressor, else the only file task. With mux_ = 1, no
        // compression and no file stage, the successor stays unset here.
        if (mux_ > 1)
            get->set_successor(mux_in_mod_[0]->getTask());
        else if (compr_ != 0 && mux_ == 1)
            get->set_successor(cmpr_mod_[0]->getTask());
        else if (mux_ == 1 && fileTask(0))
            get->set_successor(fileTask(0));
        if (mux_ < 1) report("Internal Error: Please report how you got this.");
    } catch (...) {
        report(phrase("during creation VORN_Get_Task tasks"));
    }

    try {
        startStages();
    } catch (...) {
        report(phrase("at startup of modules"));
    }
}

// Opens storage first in both directions. On backup the rest follows against the flow, so a
// receiver is opened before its sender; on restore it follows the flow. A stage that returns -1 is
// reported and the remaining ones are still opened, whereas an exception ends the loop and is
// reported by the build.
void Control_Session::startStages() {
    auto start = [&](Control_Module_List& module, const char* name) {
        for (const auto& entry : module) {
            if (entry->getTask()->open() == -1) report(std::string("startup of ") + name + " failed.");
        }
    };
    start(vorn_mod_, "vorn_mod_");
    if (mux_ > 1) {
        if (function_ == kBackup) {
            start(mux_out_mod_, "mux_out_mod_");
            start(mux_in_mod_, "mux_in_mod_");
        } else {
            start(mux_in_mod_, "mux_in_mod_");
            start(mux_out_mod_, "mux_out_mod_");
        }
    }
    if (compr_ != 0) start(cmpr_mod_, "cmpr_mod_");
    if (control_->sessionCallerKind() == kBackintCaller) start(io_mod_, "io_mod_");
}

// Returns -2 when no message could be made, to tell that apart from the -1 of a refused enqueue.
int Control_Session::putMessage(OKR_Task* stage, int32_t kind) {
    OKR_MB_Handle mb;
    try {
        mb = OKR_Task::make_message(kind, nullptr);
    } catch (const std::bad_alloc&) {
    }
    if (!mb.get()) {
        errno = ENOMEM;
        return -2;
    }
    const int rc = stage->enqueue(mb.get());
    // Once queued, the block belongs to the stage, so the handle must let go of it or it would be
    // freed twice. After -1 the handle keeps it and disposes of it on return.
    if (rc != -1) mb.release();
    return rc;
}

// On backup the head is the file stage itself, and the loop passes it over once it has taken the
// message; if it refused, it is tried again. On restore the head is storage, so the file stage
// gets a message of its own. Without a file stage the library's read stages get it. The result is
// that of the last enqueue. Running out of memory returns before ended_ is set, so a later call
// sends again.
int Control_Session::end_operation() {
    if (ended_.load()) return 0;
    int rc = 0;
    bool headTook = false;
    if (head_) {
        rc = putMessage(head_, END_OPERATION);
        if (rc == -2) return -1;
        headTook = rc != -1;
    }
    // The end of the session gets it once in any case: a head whose thread has ended drops it.
    if (!io_mod_.empty()) {
        for (const auto& entry : io_mod_) {
            OKR_Task* stage = entry->getTask();
            if (stage == head_ && headTook) continue;
            if (!stage->parent()) stage->set_parent(control_->sessionControlTask());
            rc = putMessage(stage, END_OPERATION);
            if (rc == -2) return -1;
        }
    } else {
        for (OKR_Task* stage : control_->libraryReadStages()) {
            rc = putMessage(stage, END_OPERATION);
            if (rc == -2) return -1;
        }
    }
    ended_.store(1);
    return rc;
}

// Only the head gets the message, and a session without one has nothing to do and returns 0.
// Callers see -1 for a lack of memory as well as for a refused enqueue.
int Control_Session::end_stream() {
    if (!head_) return 0;
    const int rc = putMessage(head_, EOS);
    return rc == -2 ? -1 : rc;
}

// The lock makes the exchange and its accounting one step. Otherwise two threads could report
// their changes in the opposite order and leave the work count wrong.
void Control_Session::setState(int state) {
    std::lock_guard lock(stateMutex_);
    stateChanged(state_.exchange(state), state);
}

// Moves to `to` only if the state is still `from`; otherwise nothing is changed or counted. Of
// several threads trying the same change out of `from`, with a different target state, one gets
// true.
bool Control_Session::changeState(int from, int to) {
    std::lock_guard lock(stateMutex_);
    if (!state_.compare_exchange_strong(from, to)) return false;
    stateChanged(from, to);
    return true;
}

// The caller holds stateMutex_, which also guards working_. Only entering or leaving state 1
// matters: 0 to 1 begins work, 1 to 2 ends it, 2 to 0 does nothing. The flag working_ keeps the
// calls paired, so endWork is not called without a beginWork before it.
void Control_Session::stateChanged(int from, int to) {
    Service_Wait* wait = control_->sessionServiceWait();
    if (!wait || (from == 1) == (to == 1)) return;
    if (to == 1 && !working_) {
        working_ = true;
        wait->beginWork();
    } else if (to != 1 && working_) {
        working_ = false;
        wait->endWork();
    }
}

// Waits in two phases, first for the close and then for the stop. The conditions test flags, so a
// signal that came before this call is not lost. Without a service wait the second phase has no
// limit either.
void Control_Session::waitToClose() {
    std::unique_lock<std::mutex> lock(monitor_);
    // Until the done notice the data is moving: no limit.
    close_cond_.wait(lock, [&] { return closed_ != 0; });
    Service_Wait* wait = control_->sessionServiceWait();
    if (!wait) {
        stop_cond_.wait(lock, [&] { return stopped_ != 0; });
        return;
    }
    // The object is stored; what is left is the service's Stop.
    const Service_Wait::TimePoint since = kvz::clock().monotonicNow();
    // Wakes at least once per round to ask whether the time is up, counted from the close and not
    // from the start of the transfer. The lock is dropped for that question, so that signalling
    // threads are not held up by it. A stop arriving meanwhile is seen by the loop condition;
    // after a timeout the function returns without one.
    while (stopped_ == 0) {
        stop_cond_.wait_for(lock, Service_Wait::kRound);
        if (stopped_ != 0) break;
        lock.unlock();
        const bool timedOut = wait->timedOut(since, "Control_Session::waitToClose()");
        lock.lock();
        if (timedOut) break;
    }
}

void Control_Session::signalClose() {
    std::lock_guard<std::mutex> lock(monitor_);
    closed_ = 1;
    close_cond_.notify_all();
}

// The storage stage is sent END_SESSION before the waiter is woken, because the woken thread may
// go on to take the session down. The stop flag alone does not end waitToClose: the close must
// have come too.
void Control_Session::gotStopMessage() {
    if (!vorn_mod_.empty()) putMessage(vorn_mod_[0]->getTask(), END_SESSION);
    std::lock_guard<std::mutex> lock(monitor_);
    stopped_ = 1;
    stop_cond_.notify_all();
}

// Sets both flags under one lock, so a waiter in either phase gets through and does not wait for a
// close or a stop that will no longer come.
void Control_Session::signalError() {
    std::lock_guard<std::mutex> lock(monitor_);
    closed_ = 1;
    close_cond_.notify_all();
    stopped_ = 1;
    stop_cond_.notify_all();
}

// Makes the next waitToClose wait for a new close. The stop flag is kept, so a session already
// stopped does not wait for a second stop.
void Control_Session::clearClose() {
    std::lock_guard<std::mutex> lock(monitor_);
    closed_ = 0;
}

bool Control_Session::isClosed() const {
    std::lock_guard<std::mutex> lock(monitor_);
    return closed_ != 0;
}

// Becomes true through a stop message or an error alike, and no function here sets it back.
bool Control_Session::isStopped() const {
    std::lock_guard<std::mutex> lock(monitor_);
    return stopped_ != 0;
}
