/*
 * Carries restored blocks from the pipeline's threads to the thread that calls handle(), by way of
 * the task's message queue. Producers enter through put(), which passes the block on to the base
 * task; the consumer loops in handle(), which deals with control messages itself and returns for a
 * data block, a new block size or the end of the stream. A BEGIN_OPERATION block clears ended_ and
 * doneSent_ and sets the task running; END_OPERATION, EOS and abandon() end the stream again.
 */
#include "blapi/io.h"

#include <ace/Message_Block.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "framework/task/block-kinds.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"

IO::IO(const char* name, OKR_Task* parent, int /*logPriority*/, int taskId, int blockSize)
    : OKR_Task(name, LOG_context_.get(), parent, taskId) {
    // This size holds until a BEGIN_OPERATION block brings one of its own.
    set_block_size(blockSize);
}

namespace {

// The two threads that meet here hand over one block at a time (the queue holds about one). A
// thread that would have to wait polls for a short while first: the other side usually acts
// within microseconds, and each sleep costs a wake-up that takes longer than copying a block.
constexpr auto kPoll = std::chrono::microseconds(30);

// Spins for about 30 microseconds at most while busy() holds. It returns with the condition
// settled or not, so the queue call that follows must still cope with an empty or full queue.
template <class Busy>
void awaitBriefly(Busy busy) {
    if (!busy()) return;
    const auto until = std::chrono::steady_clock::now() + kPoll;
    do {
        for (int i = 0; i < 8; ++i) __builtin_ia32_pause();
    } while (busy() && std::chrono::steady_clock::now() < until);
}

}  // namespace

int IO_get::handle(OKR_MB_Handle& mb) {
    // Nothing can arrive after the stream's end: later puts are released.
    if (ended_ && msg_queue()->is_empty()) return -2;
    static constexpr const char* kOp = "handle(mb)";
    const bool tracing = log_context() && log_context()->verbosity() >= LOG__DEBUG;
    auto note = [&](const std::string& text) {
        if (tracing) trace(LOG__DEBUG, kOp, text);
    };
    int result = 0;
    // A data block with a valid length of 0 leaves result at 0 too, so the loop takes the next
    // message and the caller never gets an empty block.
    while (result == 0) {
        awaitBriefly([q = msg_queue()] { return q->is_empty(); });
        mb = get_message(0);
        if (!mb.get()) return -2;
        const int32_t kind = mb->msg_type();
        if (tracing) note("got a block " + message_type_name(kind));
        if (kind & 0x200) note("MB_USER");
        if (kind == END_OPERATION) {
            note("END_OPERATION");
            finish(OKR_MB_Handle(mb.release()));
            result = -2;
        } else if (kind == EOS) {
            note("EOS");
            // Set although no done message goes out on this path; finish() is what sends one.
            doneSent_ = true;
            ended_ = true;
            set_running(false);
            result = -2;
            std::printf("got EOS **\n");
            std::fflush(stdout);
        } else if (kind == BEGIN_OPERATION) {
            auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
            // Later messages depend on this: progress messages take their file name from the
            // current description, and finish() builds the done message with it.
            set_current_description(od);
            if (od && tracing) {
                std::ostringstream os;
                os << *od;
                note(os.str());
            }
            if (od) set_block_size(od->blockSizeDisc());
            doneSent_ = false;
            ended_ = false;
            set_running(true);
            mb.reset();
            // mb is empty at this return, while a data block leaves it filled; that tells a new
            // block size from a data length.
            result = block_size();
        } else if (kind == PROGRESS_MESSAGE) {
            if (auto* p = okr_block_pointer<OKR_Progress_Info>(*mb); p && current_description())
                p->setName(current_description()->fileName());
            OKR_MB_Handle out(mb.release());
            if (parent())
                checked_put(parent(), out, "(parent())->put(OKR_safe_put_mbh_.get())", "handle_progress");
        } else if (kind & 0x200) {
            // 0x200 is tested before 0x80, so a kind with both bits, such as 0x280, is handled as
            // a user block.
            handle_user(OKR_MB_Handle(mb.release()));
        } else if (kind & 0x80) {
            note("MB_PRIORITY");
            mb.reset();  // nothing behind the tail takes it
        } else if (kind == ACE_Message_Block::MB_DATA) {
            note("MB_DATA");
            result = static_cast<int>(h_length(mb));
            if (tracing) note("length = " + std::to_string(result));
        } else {
            note("normal");
            mb.reset();
        }
    }
    return result;
}

// Runs in the producer's thread. The poll guarantees nothing, as the queue may fill again before
// the base put() runs, so callers still have to check the result.
int IO_get::put(ACE_Message_Block* mb, ACE_Time_Value* timeout) {
    awaitBriefly([this] { return is_running() && msg_queue()->is_full(); });
    return OKR_Task::put(mb, timeout);
}

// Without a parent nothing is sent, but the stream still counts as done and ended.
void IO_get::finish(OKR_MB_Handle mb) {
    OKR_MB_Handle done = okr_make_done_message(task_id(), current_description());
    if (parent()) checked_put(parent(), done, "(parent())->put(OKR_safe_put_mbh_.get())", "end_operation");
    doneSent_ = true;
    ended_ = true;
    set_running(false);
    mb.reset();
}

// The stream is marked as ended before the queue is emptied, so a later handle() call returns -2
// at once instead of waiting. The parent is told nothing and doneSent_ keeps its value.
void IO_get::abandon() {
    ended_ = true;
    set_running(false);
    flush();
    // Wakes every thread still waiting for room; each gets its block back as refused.
    msg_queue()->deactivate();
}

int IO_get::stop() {
    trace(LOG__DEBUG, "stop()", "Sending shutdown message IO_get::stop()");
    OKR_MB_Handle eos = OKR_Task::make_message(EOS, nullptr);
    // Once queued, the block belongs to the queue and the handle must let go of it; after a
    // failure the handle keeps it and frees it on return.
    if (enqueue(eos.get()) != -1) eos.release();
    if (log_context() && log_context()->verbosity() >= LOG__DEBUG) {
        ACE_Message_Queue<ACE_MT_SYNCH>* q = msg_queue();
        trace(LOG__DEBUG, "stop()", "message_bytes = " + std::to_string(q->message_bytes()));
        trace(LOG__DEBUG, "stop()", "message_count = " + std::to_string(q->message_count()));
        trace(LOG__DEBUG, "stop()", "is_empty = " + std::to_string(q->is_empty()));
        trace(LOG__DEBUG, "stop()", "deactivated = " + std::to_string(q->deactivated()));
        trace(LOG__DEBUG, "stop()", "high_water_mark = " + std::to_string(q->high_water_mark()));
        trace(LOG__DEBUG, "stop()", "low_water_mark = " + std::to_string(q->low_water_mark()));
    }
    return 0;
}
