/*
 * Sorts user blocks by type: a log block gives up its message to handle_log, a done block is read
 * into a record for handle_done, and anything else falls back to OKR_Task.
 */
#include "framework/task/supervisor-task.h"

OKR_Supervisor_Task::OKR_Supervisor_Task(const std::string& name, OKR_Log_Context* log_context)
    : OKR_Task(name, log_context, nullptr, 0) {}

bool OKR_Supervisor_Task::handle_user(OKR_MB_Handle mb) {
    switch (mb->msg_type()) {
        case LOG_MESSAGE: {
            // The unique_ptr takes the message before the block lets go of it, so it is still
            // deleted if handle_log throws.
            std::unique_ptr<LOG_Message> message(okr_block_pointer<LOG_Message>(*mb));
            mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);  // the block no longer carries it
            return handle_log(std::move(message));
        }
        case DONE_MESSAGE:
            return handle_done(OKR_DoneRecord::read(*mb));
        default:
            return OKR_Task::handle_user(mb);
    }
}

bool OKR_Supervisor_Task::handle_log(std::unique_ptr<LOG_Message> message) {
    if (message) log_context()->transport(std::move(message));
    return false;
}

bool OKR_Supervisor_Task::handle_done(const OKR_DoneRecord&) {
    trace(LOG__DEBUG, "handle_done(done_msg)", "Returning done==true...");
    return true;
}
