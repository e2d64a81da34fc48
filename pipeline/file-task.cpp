/*
 * Holds what the per-file stages share: the abort flag, the end-of-session message, the start
 * position and the restoring of mode and times. The methods work on the stage's current
 * description, which has to be set before setFilePosition or setFileAttrib can use it.
 */
#include "pipeline/file-task.h"

#include <sys/stat.h>

#include <cerrno>

#include "framework/log/message-format.h"
#include "framework/text/wide.h"

File_Task::File_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : OKR_Task(name, parent, verbosity, id) {
    trace(LOG__TRACE, "File_Task(name,parent[,verbosity,id])", "constructed");
}

File_Task::File_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id)
    : OKR_Task(name, log, control, id) {
    trace(LOG__TRACE, "File_Task(name,log,control[,id])", "constructed");
}

File_Task::~File_Task() = default;

void File_Task::end_operation(OKR_MB_Handle mb) {
    // Set before the handle is looked at, so that a call with an empty handle still stops a
    // reader.
    abort_.store(true);
    if (mb.get() == nullptr) {
        trace(LOG__DEBUG, "end_operation(mb)", "no block: nothing is sent.");
        return;
    }
    if (mb->length() != 0 && mb->rd_ptr() != nullptr) {
        // The description serves the trace line only; the block is sent on with or without one.
        if (OKR_Object_Description* od = current_description()) {
            trace(LOG__DEBUG, "end_operation(mb)", "END_OPERATION of " + kvz::toMultibyte(od->savename()));
        }
    }
    send_downstream(mb);
}

void File_Task::end_session() {
    send_downstream(make_message(EOS, nullptr));
}

int32_t File_Task::setFilePosition(int handle, const std::u16string& file_name) {
    (void)handle;
    (void)file_name;
    const OKR_Object_Description* od = current_description();
    // Character devices (0x2000) and, here, block devices (0x6000).
    const int32_t type = od != nullptr ? od->fl_mode() & 0xf000 : 0;
    if (type == 0x2000 || type == 0x6000) {
        trace(LOG__DEBUG, "setFilePosition(handle, file_name)", "Raw device will be completly overwritten.");
    }
    return 0;
}

// Has to run after the last write, because a later write would move the modification time again.
// Without a description it changes nothing and returns -1.
int32_t File_Task::setFileAttrib(int fd, const std::string& shown) {
    static const char* const op = "setFileAttrib(path)";
    const OKR_Object_Description* od = current_description();
    if (od == nullptr) {
        okr_log_msgid(zuq::ZUQ4000W, log_context(), task_id(), shown, EINVAL, okr_errno_text(EINVAL));
        return -1;
    }
    // A recorded 0104755 is applied as 0755.
    const mode_t mode = static_cast<mode_t>(od->fl_mode()) & 0777;
    if (::fchmod(fd, mode) == 0) {
        trace(LOG__DEBUG, op, "mode of " + shown + " set.");
    } else {
        const int code = errno;
        // Only a warning: the times are still set, and the result depends on them alone.
        okr_log_msgid(zuq::ZUQ4000W, log_context(), task_id(), shown, code, okr_errno_text(code));
    }
    // Zeroed first, so the nanoseconds are 0 and the times are restored in whole seconds.
    struct timespec times[2] = {};
    times[0].tv_sec = od->fl_atime();
    times[1].tv_sec = od->fl_mtime();
    trace(LOG__DEBUG, op, "setting the times of " + shown);
    if (::futimens(fd, times) != 0) {
        const int code = errno;
        trace(LOG__TRACE, op, "futimens failed, errno " + std::to_string(code));
        okr_log_msgid(zuq::ZUQ4000W, log_context(), task_id(), shown, code, okr_errno_text(code));
        return -1;
    }
    return 0;
}
