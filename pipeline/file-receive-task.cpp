#include "pipeline/file-receive-task.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"
#include "framework/msg/file-outcome.h"
#include "framework/task/assertion-text.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "pipeline/block-format.h"
#include "platform/os/os-error.h"
#include "platform/os/sequential-file.h"

namespace {

constexpr std::string_view kParentPut = "(parent())->put(OKR_safe_put_mbh_.get())";

[[noreturn]] void sequence_violation(const OKR_Task& task, std::string_view signature,
                                     std::string_view condition) {
    throw OKR_AssertionText(task.name() + "::" + std::string(signature) + ":\n Invalid event sequence (" +
                            std::string(condition) + " not satisfied).");
}

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";

// The local file of a stored name: a restore without a target folder names the stub itself, whose
// device prefix is no part of a local path here.
std::u16string localPath(const std::u16string& savename) {
    if (savename.starts_with(kDevicePrefix)) return savename.substr(kDevicePrefix.size());
    return savename;
}

// Which target of the run an object is, the same on every try of it.
std::string targetOf(const OKR_Object_Description& od) {
    return kvz::toMultibyte(od.fileName() + u'\0' + od.savename() + u'\0' + od.description());
}

// Names the progress record after the object and hands it to the parent.
void progress_to_parent(OKR_Task& task, OKR_MB_Handle& mb) {
    auto* p = okr_block_pointer<OKR_Progress_Info>(*mb);
    if (const OKR_Object_Description* od = task.current_description(); p != nullptr && od != nullptr) {
        p->setName(od->fileName());
    }
    task.checked_put(task.parent(), mb, kParentPut, "handle_progress(mb)");
}

// END_OPERATION on (the block received, or a new one), then DONE_MESSAGE to the parent.
void finish_operation(OKR_Task& task, OKR_MB_Handle& mb) {
    if (task.successor() != nullptr) {
        task.send_downstream(mb.get() ? OKR_MB_Handle(mb) : OKR_Task::make_message(END_OPERATION, nullptr));
    }
    OKR_MB_Handle done = okr_make_done_message(task.task_id(), task.current_description());
    task.checked_put(task.parent(), done, kParentPut, "end_operation(mb)");
}

}  // namespace

// ---------------------------------------------------------------- File_Get_Task

File_Get_Task::File_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : File_Task(name, parent, verbosity, id) {}

File_Get_Task::File_Get_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id)
    : File_Task(name, log, control, id) {}

File_Get_Task::~File_Get_Task() {
    file_.reset();
}

template <class... A>
void File_Get_Task::fail(const UserMessage& m, const A&... args) {
    // An existing file keeps what was written; one made for the object goes.
    file_.reset();
    throw ZUQException(new ZOLT_LOG_Message(2, okr_msg_verbosity(m.number), m.number, 0, task_id(),
                                            win_msgid_format(m, args...)));
}

void File_Get_Task::failWrite(OKR_Object_Description& od, int code, bool inPlace) {
    od.set_targetRefused(!kvz::outcome::transientTargetError(code));
    // An existing file written in place (no room to stage its data) has lost its old bytes.
    const std::string reason = okr_errno_text(code);
    fail(zuq::ZUQ4002E, kvz::toMultibyte(od.fileName()), code,
         inPlace ? reason + "; the file was left incomplete" : reason);
}

void File_Get_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const op = "begin_operation(mb)";
    if (file_) sequence_violation(*this, op, "file_.get() == NULL");
    OKR_Object_Description* od = mb.get() ? okr_block_pointer<OKR_Object_Description>(*mb) : nullptr;
    OKR_CHECK(log_context(), task_id(), scope(op), od != nullptr);
    set_current_description(od);
    set_block_size(od->blockSizeDisc());
    od->set_targetRefused(false);
    int code = 0;
    std::string reason;
    try {
        file_ = std::make_unique<File>(localPath(od->savename()), File::kCreateForWriting, log_context(),
                                       task_id(), targetOf(*od),
                                       static_cast<uint64_t>(std::max<int64_t>(od->fl_size(), 0)));
        // A device smaller than the data stays so.
        if (file_->device() && !deviceHolds(*od)) code = ENOSPC;
        if (code == 0 && setFilePosition(file_->handle(), od->fileName()) == -1) code = EINVAL;
        if (code != 0) od->set_targetRefused(true);
    } catch (const OKR_FileText& e) {
        code = e.code();
        reason = e.reason();
        od->set_targetRefused(e.refused() || !kvz::outcome::transientTargetError(code));
    } catch (...) {
        code = errno;
    }
    if (code != 0 || !file_) {
        if (code == 0) code = EIO;
        fail(zuq::ZUQ4001E, kvz::toMultibyte(localPath(od->savename())), code,
             reason.empty() ? okr_errno_text(code) : reason);
    }
}

bool File_Get_Task::deviceHolds(const OKR_Object_Description& od) {
    uint64_t size = 0;
    try {
        size = kvz::os::blockDeviceSize(file_->handle());
    } catch (const kvz::os::OsError&) {
        return true;  // a character device tells no size
    }
    const uint64_t needed = static_cast<uint64_t>(od.fl_size());
    if (size >= needed) return true;
    trace(LOG__DEBUG, "begin_operation(mb)",
          kvz::format("device %s holds %llu bytes, the data %llu.", file_->path(),
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed)));
    return false;
}

bool File_Get_Task::handle_data(OKR_MB_Handle mb) {
    if (!file_) return false;
    OKR_Object_Description* od = current_description();
    const int64_t header = od->headerLength();
    const int64_t block = block_size();
    // Stored data decides these: a block of another layout is a fault of the stored object, refused
    // before anything of it is written.
    const std::string problem =
        header < static_cast<int64_t>(okr_block_header::kLength) || block <= 0 || header + block > INT32_MAX
            ? "the object info gives blocks of " + std::to_string(header) + " + " + std::to_string(block) +
                  " bytes"
            : kvz::pipeline::stored_block_problem(
                  *mb,
                  kvz::pipeline::BlockLayout{static_cast<uint32_t>(header), static_cast<uint32_t>(block)});
    if (!problem.empty()) {
        file_.reset();
        kvz::pipeline::stored_object_fault(*this, od, problem);
    }
    const uint32_t n = h_length(mb);
    if (n == 0) return false;
    const int64_t written = file_->write(mb->rd_ptr() + header, n);
    const int code = errno;
    if (written != static_cast<int64_t>(n)) failWrite(*od, code, file_->inPlace());
    return false;
}

void File_Get_Task::handle_progress(OKR_MB_Handle mb) {
    progress_to_parent(*this, mb);
}

void File_Get_Task::end_operation(OKR_MB_Handle mb) {
    static const char* const op = "end_operation(mb)";
    if (!file_) sequence_violation(*this, op, "file_.get() != NULL");
    OKR_Object_Description* od = current_description();
    // Through the descriptor, before the close: the name may name another file by then. A device
    // keeps its node as it is.
    if (!file_->device()) setFileAttrib(file_->handle(), file_->path());
    const bool inPlace = file_->inPlace();
    if (file_->close() != 0) {
        const int code = errno;
        const std::string refusal = file_->refusal();
        if (!refusal.empty()) {
            // Another restore holds it or took its name: a lasting refusal of this file alone.
            od->set_targetRefused(true);
            fail(zuq::ZUQ4002E, kvz::toMultibyte(od->fileName()), code, refusal);
        }
        failWrite(*od, code, inPlace);
    }
    file_.reset();
    finish_operation(*this, mb);
}

// ---------------------------------------------------------------- File_Fake_Get_Task

File_Fake_Get_Task::File_Fake_Get_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                       int32_t id)
    : File_Task(name, parent, verbosity, id) {}

File_Fake_Get_Task::File_Fake_Get_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control,
                                       int32_t id)
    : File_Task(name, log, control, id) {}

File_Fake_Get_Task::~File_Fake_Get_Task() = default;

void File_Fake_Get_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const op = "begin_operation(mb)";
    if (file_) sequence_violation(*this, op, "file_.get() == NULL");
    OKR_Object_Description* od = mb.get() ? okr_block_pointer<OKR_Object_Description>(*mb) : nullptr;
    OKR_CHECK(log_context(), task_id(), scope(op), od != nullptr);
    set_current_description(od);
    set_block_size(od->blockSizeDisc());
    trace(LOG__DEBUG, op, "***** omitting file open *****");
}

bool File_Fake_Get_Task::handle_data(OKR_MB_Handle mb) {
    mb.reset();
    return false;
}

void File_Fake_Get_Task::handle_progress(OKR_MB_Handle mb) {
    progress_to_parent(*this, mb);
}

void File_Fake_Get_Task::end_operation(OKR_MB_Handle mb) {
    file_.reset();
    finish_operation(*this, mb);
}
