#include "blapi/io.h"

#include <ace/Message_Block.h>

#include "framework/task/block-kinds.h"
#include "framework/task/object-description.h"
#include "framework/task/progress-info.h"

IO::IO(const char* name, OKR_Task* parent, int /*logPriority*/, int taskId, int blockSize)
    : OKR_Task(name, LOG_context_.get(), parent, taskId) {
    set_block_size(blockSize);
}

int IO_get::handle(OKR_MB_Handle& mb) {
    // Nothing can arrive after the stream's end: later puts are released.
    if (ended_ && msg_queue()->is_empty()) return -2;
    int result = 0;
    while (result == 0) {
        mb = get_message(0);
        if (!mb.get()) return -2;
        const int32_t kind = mb->msg_type();
        if (kind == END_OPERATION) {
            finish(OKR_MB_Handle(mb.release()));
            result = -2;
        } else if (kind == EOS) {
            doneSent_ = true;
            ended_ = true;
            set_running(false);
            result = -2;
        } else if (kind == BEGIN_OPERATION) {
            auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
            set_current_description(od);
            if (od) set_block_size(od->blockSizeDisc());
            doneSent_ = false;
            ended_ = false;
            set_running(true);
            mb.reset();
            result = block_size();
        } else if (kind == PROGRESS_MESSAGE) {
            if (auto* p = okr_block_pointer<OKR_Progress_Info>(*mb); p && current_description())
                p->setName(current_description()->fileName());
            OKR_MB_Handle out(mb.release());
            if (parent())
                checked_put(parent(), out, "(parent())->put(OKR_safe_put_mbh_.get())", "handle_progress");
        } else if (kind & 0x200) {
            handle_user(OKR_MB_Handle(mb.release()));
        } else if (kind == ACE_Message_Block::MB_DATA) {
            result = static_cast<int>(h_length(mb));
        } else {
            mb.reset();
        }
    }
    return result;
}

void IO_get::finish(OKR_MB_Handle mb) {
    OKR_MB_Handle done = okr_make_done_message(task_id(), current_description());
    if (parent()) checked_put(parent(), done, "(parent())->put(OKR_safe_put_mbh_.get())", "end_operation");
    doneSent_ = true;
    ended_ = true;
    set_running(false);
    mb.reset();
}

int IO_get::stop() {
    OKR_MB_Handle eos = OKR_Task::make_message(EOS, nullptr);
    enqueue(eos.release());
    return 0;
}
