/*
 * Wraps one sequential file, opened either for reading or as a restore target. For a target the
 * order is claim, begin, write, close: the constructor claims and empties it through openClaimed,
 * write appends at a running offset, and close flushes and publishes it. An empty file_ means
 * closed or failed, and the other methods test for it. The constructor and read report errors by
 * exception, write and close by -1 with errno set.
 */
#include "pipeline/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/os-error.h"

using kvz::os::OsError;
using kvz::os::SequentialFile;

// Takes errno as it stands, so it must be constructed before another call can change it.
OKR_ErrnoException::OKR_ErrnoException() : OKR_ErrnoException(static_cast<uint32_t>(errno)) {}

OKR_ErrnoException::OKR_ErrnoException(uint32_t code)
    : code_(code), text_(kvz::fromMultibyte(kvz::os::systemErrorText(static_cast<int>(code)))) {}

File::File(const std::u16string& name, int32_t mode, OKR_Log_Context* log, int32_t originator,
           const std::string& who, uint64_t size)
    : name_(name), mode_(mode), path_(kvz::toMultibyte(name)), log_(log), originator_(originator) {
    // Checked before anything is opened; the exception carries code 0, since no system call
    // failed.
    if (mode != kCreateForWriting && mode != kOpenForReading) {
        okr_log_internal_error(log_, originator_, __FILE__, __LINE__, "File::File(name, mode)",
                               kvz::format("BOOM! Mode `%d' not supported by class File.", mode));
        throw OKR_FileText("File::File(name, mode): invalid mode", 0);
    }
    const char* what = mode == kCreateForWriting ? "File::File(name, mode): could not create file"
                                                 : "File::File(name, mode): could not open file";
    int code = 0;
    // Set when the target itself was refused, so that the caller can tell this from a failed
    // system call; both end in the one throw below.
    bool refused = false;
    // A name with a NUL would reach the system cut short, naming another file.
    if (path_.find('\0') != std::string::npos) {
        code = EINVAL;
    } else {
        try {
            if (mode == kOpenForReading) {
                file_.emplace(SequentialFile::open(path_, SequentialFile::Mode::ReadSequential));
            } else {
                // Without a separate claimant name the path stands for the target in the claim.
                openClaimed(who.empty() ? path_ : who, size);
            }
            // Success leaves the constructor here; what follows the try handles failures only.
            return;
        } catch (const kvz::os::TargetRefused& e) {
            code = e.code();
            refused = true;
            trace(e.what());
        } catch (const OsError& e) {
            code = e.code();
        }
    }
    trace(kvz::format("%s (errno %d) for `%s'", okr_errno_text(code), code, path_));
    file_.reset();
    // Set after the reset, because closing a descriptor may change errno.
    errno = code;
    throw OKR_FileText(what, code, refused);
}

// The file is opened inside the claim's callback, so the claim is decided on the open descriptor
// and not on the name. Emptying waits for the verdict: done earlier, a second name of the same
// file would wipe what the first target had restored.
void File::openClaimed(const std::string& who, uint64_t size) {
    const kvz::os::RunTargets::Claim c = kvz::os::RunTargets::process().claimOpened(who, [&] {
        file_.emplace(SequentialFile::openStaged(path_, size));
        return std::pair{file_->namedFd(), file_->created()};
    });
    device_ = file_->device();
    if (c.verdict == kvz::os::RunTargets::Verdict::OtherTarget) {
        // Nothing of it is changed: the target that reached it first keeps it.
        trace(kvz::os::sameFileText(path_));
        file_.reset();
        errno = EEXIST;
        throw OKR_FileText("File::File(name, mode): could not create file", EEXIST, true, kSameFileReason);
    }
    // Claimed: a file written in place is locked and emptied now.
    file_->begin();
}

File::~File() {
    // A file not closed leaves its name as it was: its staging file goes with it.
    file_.reset();
}

// Restores errno afterwards, so that tracing between a failure and its report does not alter the
// code. Without a log of its own the file uses the global context.
void File::trace(const std::string& text) const {
    OKR_Log_Context* log = log_ ? log_ : static_cast<OKR_Log_Context*>(LOG_context_);
    if (log->verbosity() < LOG__DEBUG) return;
    const int saved = errno;
    okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, log, "File", text);
    errno = saved;
}

int64_t File::write(const void* buffer, uint32_t size) {
    if (!file_ || mode_ != kCreateForWriting) {
        errno = EBADF;
        return -1;
    }
    try {
        // The offset advances only after a successful write, so a failed one leaves written_ at
        // the end of the data known to be written.
        file_->writeAt(buffer, size, written_);
        written_ += size;
        // Passes on just the range added since the last time, from writtenBack_ to written_, so
        // successive ranges neither overlap nor leave gaps.
        if (written_ - writtenBack_ >= kWriteBackStep) {
            file_->startWriteBack(writtenBack_, written_ - writtenBack_);
            writtenBack_ = written_;
        }
        return size;
    } catch (const OsError& e) {
        trace(kvz::format("%s (errno %d) for `%s'", okr_errno_text(e.code()), e.code(), path_));
        errno = e.code();
        return -1;
    }
}

// Repeats short reads until the buffer is full or the file ends, so a count below size means the
// end. File_Send_Task::read relies on this: a short block in mid-file would be padded with zeros
// there.
uint32_t File::read(void* buffer, uint32_t size) {
    if (!file_) throw OKR_ErrnoException(EBADF);
    uint32_t total = 0;
    try {
        while (total < size) {
            const size_t n = file_->read(static_cast<char*>(buffer) + total, size - total);
            if (n == 0) break;
            total += static_cast<uint32_t>(n);
        }
    } catch (const OsError& e) {
        throw OKR_ErrnoException(static_cast<uint32_t>(e.code()));
    }
    return total;
}

// A second call finds file_ empty and returns 0. A file opened for reading skips the flush and
// publishing and is just closed.
int File::close() {
    if (!file_) return 0;
    int result = 0;
    int code = 0;
    const int fd = file_->fd();
    if (result == 0 && mode_ == kCreateForWriting) {
        try {
            // Flushed before publishing, so that a flush error is known while the target can still
            // be dropped.
            file_->syncData();
        } catch (const OsError& e) {
            // A character device that keeps nothing (the null device) has nothing to flush.
            if (!device_ || e.code() != EINVAL) {
                code = e.code();
                result = -1;
            }
        }
        if (result == 0) {
            try {
                // The stage gave the staging file the mode and times recorded for the data.
                file_->publish(kvz::os::TargetAttributes::FromData);
            } catch (const kvz::os::TargetRefused& e) {
                trace(e.what());
                code = e.code();
                // Keeps the reason beside errno, so the caller can tell a refused target from an
                // I/O error.
                refusal_ = kvz::os::kInUseReason;
                result = -1;
            } catch (const OsError& e) {
                trace(e.what());
                code = e.code();
                result = -1;
            }
        }
    }
    if (result != 0) {
        // Nothing of it reaches the name.
        file_.reset();
        errno = code;
        return -1;
    }
    try {
        // Publishing is over by now: a failure here is logged and returned, but takes nothing
        // back.
        file_->close();
    } catch (const OsError& e) {
        if (result == 0) code = e.code();
        result = -1;
        okr_log_internal_error(
            log_, originator_, __FILE__, __LINE__, "File::close(handle, name)",
            kvz::format("code %d while closing file handle `%d' (name `%s'). ", e.code(), fd, path_));
    }
    file_.reset();
    if (result != 0) errno = code;
    return result;
}

// Gives -1 once the file is closed or has failed, which is also what the stream output below then
// shows.
int File::handle() const {
    return file_ ? file_->fd() : -1;
}

std::ostream& operator<<(std::ostream& os, const File& file) {
    return os << "File[name=`" << kvz::toMultibyte(file.name()) << "', handle=`" << file.handle() << "']";
}
