/*
 * Runs the supervisor's thread: svc() takes blocks from the queue one at a time and passes each to
 * handle_message(); handle_log() then sorts log messages into traces and user messages. Blocks put
 * on that same thread go to a second list, emptied before the current block counts as handled, so
 * the thread does not wait for its own queue. Two counters under drainMutex_ let drain() in
 * another thread see when the work put so far is done. The other methods keep the session serials,
 * ask the operator and build the jobs and messages that go out through the controller.
 */
#include "engine/control/ctrl-task.h"

#include <exception>

#include "engine/control/host-callbacks.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/okr-exception.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "storage/stages/vorn-task.h"
#include "storage/wrapper/session.h"

namespace {

// Blocks the task's own thread puts while one block is handled; more is a loop of self-reports.
constexpr size_t kDeferredLimit = 10000;
// A drain looks at the clock and the loop's end at least this often.
constexpr std::chrono::milliseconds kDrainRound{50};

}  // namespace

ZOLT_CTRL_Task::ZOLT_CTRL_Task(const std::string& name, OKR_Log_Context* log, ZOLT_Control* control)
    : OKR_Supervisor_Task(name, log), control_(control), ownOps_(control), ops_(&ownOps_) {
    // Set on the queue itself, because the two overrides below answer with the controller's marks,
    // which are for the stages.
    msg_queue()->high_water_mark(kOwnHighMark);
    msg_queue()->low_water_mark(kOwnLowMark);
}

ZOLT_CTRL_Task::~ZOLT_CTRL_Task() {
    std::lock_guard lock(deferredMutex_);
    for (ACE_Message_Block* mb : deferred_) {
        release_payload(mb);
        mb->release();
    }
    deferred_.clear();
}

size_t ZOLT_CTRL_Task::high_water_mark() {
    return static_cast<size_t>(control_->stat_info.queue_high_mark);
}

size_t ZOLT_CTRL_Task::low_water_mark() {
    return static_cast<size_t>(control_->stat_info.queue_low_mark);
}

void ZOLT_CTRL_Task::setRunOps(ZOLT_RunOps* ops) {
    ops_ = ops ? ops : &ownOps_;
}

bool ZOLT_CTRL_Task::onOwnThread() const {
    // Once the loop has ended this is false even on the same thread, so a late put goes to the
    // base class and not to a list that is no longer emptied.
    return is_running() && loopThread_.load() == std::this_thread::get_id();
}

int ZOLT_CTRL_Task::put(ACE_Message_Block* mb, ACE_Time_Value* timeout) {
    // Waiting for room in the queue here would block the one thread that makes room. Deferred
    // blocks are not added to queued_; drain() still covers them, because svc() empties the list
    // before it raises handled_.
    if (mb && onOwnThread()) {
        std::lock_guard lock(deferredMutex_);
        if (deferred_.size() < kDeferredLimit) {
            deferred_.push_back(mb);
            return 0;
        }
        // The block was not taken: it is neither kept nor released here.
        return -1;
    }
    {
        std::lock_guard lock(drainMutex_);
        ++queued_;
    }
    const int result = OKR_Supervisor_Task::put(mb, timeout);
    // Refused, or handled at once because the loop has ended: the loop will not count it.
    if (result <= 0) {
        std::lock_guard lock(drainMutex_);
        --queued_;
    }
    drained_.notify_all();
    return result;
}

bool ZOLT_CTRL_Task::drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(drainMutex_);
    const uint64_t target = queued_;
    for (;;) {
        // The second test covers a put that was counted and then refused. With a target of 5 taken
        // while such a put was under way, queued_ falls back to 4, and handled_ would stop at 4
        // without ever reaching the target.
        if (handled_ >= target || handled_ >= queued_) return true;
        if (!is_running() || kvz::clock().monotonicNow() >= deadline) return false;
        // Waiting gives up drainMutex_, so put() and the loop can move the counters. The short
        // round also catches the end of the loop, which is notified without this lock held.
        drained_.wait_for(lock, kDrainRound);
    }
}

void ZOLT_CTRL_Task::handleDeferred() {
    for (;;) {
        ACE_Message_Block* mb = nullptr;
        {
            // The lock ends before the block is handled: handling may log a line, whose put()
            // takes the same non-recursive mutex on this thread. A block added that way is met by
            // a later round of this loop, in order of arrival.
            std::lock_guard lock(deferredMutex_);
            if (deferred_.empty()) return;
            mb = deferred_.front();
            deferred_.pop_front();
        }
        // What the task put itself are lines and reports: they never end the loop.
        handle_message(OKR_MB_Handle(mb));
    }
}

int ZOLT_CTRL_Task::svc() {
    // Stored before the running flag is set, since onOwnThread() trusts the id as soon as the task
    // counts as running.
    loopThread_.store(std::this_thread::get_id());
    set_running(true);
    int result = 0;
    try {
        for (;;) {
            OKR_MB_Handle mb = get_message(0);
            if (mb.get() == nullptr) {
                result = -1;  // the queue was shut down
                break;
            }
            const bool done = handle_message(mb);
            // Runs before `done` is looked at, so lines logged while the last block was handled
            // still go out.
            handleDeferred();
            {
                // An exception skips this step: the failed block stays uncounted, and a drain()
                // waiting for it ends with false when the loop stops running.
                std::lock_guard lock(drainMutex_);
                ++handled_;
            }
            drained_.notify_all();
            if (done) {
                trace(LOG__DEBUG, "svc()", "done==true.");
                break;
            }
        }
    } catch (const ZUQException& e) {
        std::unique_ptr<ZOLT_LOG_Message> message(e.message());
        callHostOutput(*control_, message ? message->getText() : std::u16string());
        result = -1;
    } catch (const OKR_AssertionText& t) {
        callHostOutput(*control_, win_msgid_format(zuq::ZUQ9001E, t.text()));
        result = -1;
    } catch (const std::exception& e) {
        callHostOutput(*control_, win_msgid_format(zuq::ZUQ9001E, e.what()));
        result = -1;
    } catch (...) {
        callHostOutput(*control_,
                       win_msgid_format(zuq::ZUQ9001E, "Unexpected exception in " + name() + "::svc()"));
        result = -1;
    }
    if (result == -1) {
        control_->sendErrorMessage(ErrorMessage());
        control_->setError(2);
    }
    set_running(false);
    drained_.notify_all();
    {
        // Blocks can be left here when an exception ended the loop between two of them. They are
        // released unhandled, payload first, as is done in the destructor.
        std::lock_guard lock(deferredMutex_);
        for (ACE_Message_Block* mb : deferred_) {
            release_payload(mb);
            mb->release();
        }
        deferred_.clear();
    }
    flush(ACE_Task_Flags::ACE_FLUSHALL);
    return result;
}

bool ZOLT_CTRL_Task::handle_log(std::unique_ptr<LOG_Message> message) {
    if (!message) return false;
    if (message->getType() == 1) {
        ops_->sendTrace(message->getText());
        // The text was read for the trace channel first, because this move gives the message away.
        control_->original_LOG_context_->transport(std::move(message));
    } else if (message->getType() == 2) {
        if (auto* z = dynamic_cast<ZOLT_LOG_Message*>(message.get())) {
            // Ownership changes hands only after the cast has succeeded; a message of another
            // class stays with `message` and is destroyed on return.
            message.release();
            handle_native(std::unique_ptr<ZOLT_LOG_Message>(z));
        }
    }
    return false;
}

void ZOLT_CTRL_Task::registerSessionId(uint16_t serial) {
    std::lock_guard lock(sessionIdMutex_);
    session_ids.insert(serial);
}

bool ZOLT_CTRL_Task::releaseSessionId(uint16_t serial) {
    std::lock_guard lock(sessionIdMutex_);
    auto it = session_ids.find(serial);
    if (it == session_ids.end()) return false;
    // Erasing by iterator removes one entry; erasing by value would remove all duplicates. A
    // serial registered twice is still known after one release.
    session_ids.erase(it);
    return true;
}

bool ZOLT_CTRL_Task::isKnownSession(uint16_t serial) const {
    if (serial == 0 || serial == kTaskId) return true;
    std::lock_guard lock(sessionIdMutex_);
    return session_ids.count(serial) > 0;
}

bool ZOLT_CTRL_Task::libraryRun() const {
    return control_->stat_info.database == 6;
}

void ZOLT_CTRL_Task::signalBLAPIErr(ZOLT_LOG_Message* errMsg) {
    if (!libraryRun()) return;
    const int32_t n = ops_->sessionCount();
    for (int32_t i = 0; i < n; ++i) {
        trace(LOG__DEBUG, "signalBLAPIErr(errMsg)",
              "Signaling error message to session : " + std::to_string(i));
        if (ops_->hasSession(i)) ops_->signalError(i);
    }
    // Comes after the loop, so the sessions are signalled even when errMsg is null or no handler
    // is set.
    if (OKR_ErrorMessageHandler* h = error_message_handler(); h && errMsg) h->error(errMsg->getText());
}

int ZOLT_CTRL_Task::askOperator(int32_t session) {
    if (control_->stat_info.batch > 0) return 0;
    // A host without a reply function (datamover -c) has no operator: as in a batch run, nothing
    // is asked and the run goes on.
    if (!zolt_host::findCallback(control_->dyn_info.callbacks, zolt_host::kGetReply)) return 0;
    for (;;) {
        callHostOutput(*control_, win_msgid_format(zuq::ZUQ0101I, session));
        const std::optional<std::string> reply = callHostGetReply(*control_);
        if (!reply) return 1;
        // Only the exact words end the loop: "yes" or "CONT" brings the prompt again, while a
        // missing reply counts as stop.
        if (*reply != "cont" && *reply != "stop") continue;
        callHostOutput(*control_, win_msgid_format(zuq::ZUQ0102I, *reply));
        return *reply == "cont" ? 0 : 1;
    }
}

int ZOLT_CTRL_Task::sendDescription(ObjSetDescr* osd, OKR_Vorn::Session_Description* sd) {
    OKR_MB_Handle set = make_message(BEGIN_OPERATION, osd);
    OKR_MB_Handle session = VORN_Task::new_session_description_block(ENSURE_SESSION, sd);
    return control_->sendJobToNextFreeSessionHead(std::move(set), std::move(session));
}

int ZOLT_CTRL_Task::sendSessionDesc(OKR_Vorn::Session_Description* sd) {
    return control_->sendJobToNextFreeVorn(VORN_Task::new_session_description_block(ENSURE_SESSION, sd));
}

void ZOLT_CTRL_Task::reportInternal(const std::string& text) {
    okr_log_msgid(zuq::ZUQ9001E, control_->original_LOG_context_, kTaskId, text);
}

void ZOLT_CTRL_Task::sendError() {
    control_->sendErrorMessage(ErrorMessage());
}

void ZOLT_CTRL_Task::sendInfo(const std::u16string& text) {
    InfoMessage info;
    info.setText(text);
    control_->sendInfoMessage(info);
}

void ZOLT_CTRL_Task::sendFailure(bool backup, int32_t index, const std::u16string& fileName, int32_t mark) {
    // A generic lambda, so that both message classes, which share these setters, are filled alike.
    auto fill = [&](auto& m) {
        m.setIdx(index);
        m.setInt2(mark);
        m.setInt3(0);
        m.setInt4(-1);
        m.setInt5(-1);
        m.setText2(fileName);
    };
    if (backup) {
        Backup_Err_Message m;
        fill(m);
        control_->sendBackupErrMessage(m);
    } else {
        Restore_Err_Message m;
        fill(m);
        control_->sendRestoreErrMessage(m);
    }
}
