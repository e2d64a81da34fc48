/*
 * Cuts a caller's byte stream into blocks of one size and puts them into the head task of a
 * pipeline. write() fills current_ across calls and hands it to send() when full; flush() must
 * follow the last write(), or a partly filled block stays behind. Each accepted block goes through
 * countBlock(), which now and then puts a progress message into the same task.
 */
#include "blapi/session-data.h"

#include <ace/Message_Block.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "framework/log/function-trace.h"
#include "framework/task/block-kinds.h"
#include "framework/task/progress-info.h"

SessionData::SessionData(OKR_Task* head, uint32_t blockSize, std::u16string name,
                         std::function<bool()> runFailed, OKR_Log_Context* log)
    : head_(head),
      blockSize_(blockSize),
      name_(std::move(name)),
      runFailed_(std::move(runFailed)),
      log_(log),
      start_(std::time(nullptr)) {}

void SessionData::trace(const std::string& text) const {
    if (log_) OKR_TRACE_LINE(LOG__DEBUG, log_, "SessionData", text);
}

// After a result other than Ok, part of the buffer may already be taken, so repeating the call
// with the same arguments could send bytes twice.
SessionData::Put SessionData::write(const char* buffer, uint64_t size) {
    while (size > 0) {
        if (!current_.get()) {
            auto* mb = new (std::nothrow) ACE_Message_Block(blockSize_ + kHeader);
            // The block object can exist without its buffer when only the inner allocation fails,
            // hence the look at base().
            if (!mb || !mb->base()) {
                delete mb;
                return Put::NoMemory;
            }
            std::memset(mb->base(), 0, kHeader);
            // From here space() counts payload room only. With a block size of 1000 the block has
            // 1020 bytes and 1000 free; two writes of 600 send one full block and leave 200 bytes
            // in the next.
            mb->wr_ptr(kHeader);
            current_ = mb;
        }
        const uint64_t n = std::min<uint64_t>(size, current_->space());
        std::memcpy(current_->wr_ptr(), buffer, n);
        current_->wr_ptr(n);
        buffer += n;
        size -= n;
        if (current_->space() > 0) continue;
        if (const Put r = send(static_cast<uint32_t>(current_->length() - kHeader)); r != Put::Ok) return r;
    }
    return Put::Ok;
}

SessionData::Put SessionData::flush() {
    if (!current_.get()) return Put::Ok;
    std::memset(current_->wr_ptr(), 0, current_->space());
    // Taken before the write pointer moves over the padding, because the header must give the
    // count of real bytes: 200 in a block padded to 1000.
    const auto payload = static_cast<uint32_t>(current_->length() - kHeader);
    current_->wr_ptr(current_->space());
    if (log_ && log_->verbosity() >= LOG__DEBUG) {
        std::ostringstream os;
        os << "Put last data block [length=" << payload
           << "] to queue: " << static_cast<void*>(current_->base()) << ", "
           << static_cast<void*>(current_->rd_ptr()) << ", " << static_cast<void*>(current_->wr_ptr()) << ", "
           << static_cast<void*>(current_->end()) << ".";
        trace(os.str());
    }
    return send(payload, false);
}

SessionData::Put SessionData::send(uint32_t payload, bool full) {
    OKR_Task::set_h_length(current_, payload);
    // The sequence number is the count of blocks accepted before this one, so it starts at 0; it
    // is split into its high and low 32 bits.
    OKR_Task::set_h_sequence(
        current_, dsStruct64_t{static_cast<uint32_t>(blocks_ >> 32), static_cast<uint32_t>(blocks_)});
    if (full && log_ && log_->verbosity() >= LOG__DEBUG) {
        trace("sequence " + std::to_string(blocks_));
        trace("Put block [length=" + std::to_string(payload) + "] to queue. ");
    }
    ACE_Message_Block* out = current_.release();
    if (head_->put(out) == -1) {
        // A refused block still belongs to this side. Its bytes are not counted, and current_ is
        // already empty.
        out->release();
        return Put::Refused;
    }
    countBlock(payload);
    // Asked after counting, so the totals include this block even when the result is RunFailed.
    if (runFailed_ && runFailed_()) return Put::RunFailed;
    return Put::Ok;
}

void SessionData::countBlock(uint32_t payload) {
    bytes_ += payload;
    ++blocks_;
    sinceProgress_ += payload;
    if (sinceProgress_ >= kProgressStep) {
        // The excess carries over to the next step. With payloads of 4 MiB the third block reaches
        // 12 MiB, sends a message and leaves 2 MiB.
        sinceProgress_ -= kProgressStep;
        trace("Preparing progress message...");
        sendProgress();
    }
}

void SessionData::sendLastProgress() {
    trace("Preparing last progress message...");
    sendProgress();
    trace("last progress message sent.");
}

void SessionData::sendProgress() {
    auto* info = new (std::nothrow) OKR_Progress_Info();
    // Progress is optional here: without memory the message is dropped and write() does not learn
    // of it.
    if (!info) return;
    info->setBytes(dsStruct64_t{static_cast<uint32_t>(bytes_ >> 32), static_cast<uint32_t>(bytes_)});
    info->setId(head_->task_id());
    info->setName(name_);
    info->setTotalSize(0.0);
    info->setStartTime(static_cast<uint32_t>(start_));
    info->setEndTime(0);
    OKR_MB_Handle mb = OKR_Task::make_message(PROGRESS_MESSAGE, info);
    if (!mb.get()) {
        // No message has taken info over, so it is deleted here.
        delete info;
        return;
    }
    ACE_Message_Block* out = mb.release();
    if (head_->put(out) == -1) {
        OKR_Task::release_payload(out);
        out->release();
    }
}
