/*
 * Turns each file of a backup stream into a sequence of messages: its description, data blocks,
 * progress records and a closing END_OPERATION. begin_operation drives the whole of it: it checks
 * the sizes and the file, records the status in the description, then calls send_file, whose loop
 * has read fill and send one block at a time. They share the current description, the block size,
 * mIsRawDevice and the abort flag, all of which begin_operation sets before send_file runs.
 * Failures travel as ZUQException, which skips END_OPERATION.
 */
#include "pipeline/file-send-task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/disks.h"
#include "platform/os/os-error.h"
#include "platform/os/sequential-file.h"

namespace {

// Limits the time to what the 32-bit field holds instead of letting it wrap: 2147483648 is stored
// as 2147483647, not as a negative time.
int32_t clampTime(time_t t) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Keeps the low 16 bits and extends their sign: 1000 stays 1000, 65534 becomes -2.
int32_t widenId(uint32_t id) {
    return static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(id)));
}

}  // namespace

File_Send_Task::File_Send_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t id)
    : File_Task(name, parent, verbosity, id) {
    trace(LOG__TRACE, "File_Send_Task(name,parent[,verbosity,id])", "constructed");
}

File_Send_Task::File_Send_Task(const std::string& name, OKR_Log_Context* log, OKR_Task* control, int32_t id)
    : File_Task(name, log, control, id) {
    trace(LOG__TRACE, "File_Send_Task(name,log,control[,id])", "constructed");
}

File_Send_Task::~File_Send_Task() = default;

// Adds the offset to the wall clock's seconds in unsigned arithmetic: 1000000000 gives 3177452800,
// more than a signed 32-bit value holds.
uint32_t File_Send_Task::now1901() {
    const auto t = kvz::clock().wallNow().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count()) + kEpoch1901;
}

template <class... A>
void File_Send_Task::fail(const UserMessage& m, const A&... args) const {
    throw ZUQException(new ZOLT_LOG_Message(2, okr_msg_verbosity(m.number), m.number, 0, task_id(),
                                            win_msgid_format(m, args...)));
}

void File_Send_Task::fail_internal(const char* file, int line, std::string_view op,
                                   std::string_view detail) const {
    throw ZUQException(new ZOLT_LOG_Message(
        2, okr_msg_verbosity(OKR_MSG_INTERNAL_ERROR), OKR_MSG_INTERNAL_ERROR, 0, task_id(),
        win_msgid_format(OKR_MSG_INTERNAL_ERROR, u"ZUQ9001E", u"Internal error: %s\n",
                         okr_internal_error_argument(file, line, scope(op), detail))));
}

void File_Send_Task::begin_operation(OKR_MB_Handle mb) {
    static const char* const op = "begin_operation(mb)";
    OKR_Object_Description* od = mb.get() ? okr_block_pointer<OKR_Object_Description>(*mb) : nullptr;
    OKR_CHECK(log_context(), task_id(), scope(op), od != nullptr);
    // A flag left by end_operation for an earlier file would stop this one after its first block.
    clear_abort();
    // setFilePosition, send_progress and read fetch the description from the stage, so it is set
    // before send_file runs.
    set_current_description(od);
    const int64_t block = od->blockSizeDisc();
    const int64_t header = od->headerLength();
    OKR_CHECK(log_context(), task_id(), scope(op), block > 0);
    OKR_CHECK(log_context(), task_id(), scope(op), header >= static_cast<int64_t>(okr_block_header::kLength));
    // The bound also keeps the narrowing of the block size to 32 bits below free of loss.
    OKR_CHECK(log_context(), task_id(), scope(op), block + header <= kMaxRecord);
    set_block_size(static_cast<int32_t>(block));

    const std::u16string& name = od->fileName();
    const std::string path = kvz::toMultibyte(name);
    // A name with a NUL would reach the system cut short, naming another file.
    if (path.find('\0') != std::string::npos) fail(zuq::ZUQ0032E, name, okr_errno_text(EINVAL));
    // AT_EACCESS tests with the effective user and group, the ones an open is judged by, not the
    // real ones.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        fail(zuq::ZUQ0032E, name, okr_errno_text(errno));
    }
    struct stat st {};
    // stat follows symbolic links, so the type, mode and times recorded below are those of the
    // file the link leads to.
    if (::stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) fail(zuq::ZUQ0031W, name);
        fail(zuq::ZUQ0033E, name, okr_errno_text(code));
    }
    // A device has no size of its own in its status: it is read up to the size it tells.
    mIsRawDevice = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? 1 : 0;
    // A FIFO or a socket would hold the open or the reads until a peer comes: it is not read.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) fail(zuq::ZUQ0033E, name, okr_errno_text(EINVAL));
    uint64_t deviceSize = 0;
    if (mIsRawDevice != 0) {
        try {
            deviceSize = kvz::os::blockDeviceSize(path);
        } catch (const kvz::os::OsError& e) {
            fail(zuq::ZUQ0033E, name, okr_errno_text(e.code()));
        }
    }
    {
        // Tries out the memory for one block and frees it at once, so that a shortage is reported
        // as ZUQ4005E before reading starts; in read it would be an internal error. The successor
        // still gets the BEGIN_OPERATION first.
        std::unique_ptr<char[]> probe(new (std::nothrow) char[static_cast<size_t>(block)]);
        if (!probe) {
            send_downstream(mb);
            fail(zuq::ZUQ4005E, path);
        }
    }
    // Keeps the type bits with the permissions, as setFilePosition tests them: a block device with
    // mode 0660 gives 0x61b0, whose type part is 0x6000.
    od->set_fl_mode(static_cast<int32_t>(st.st_mode & 0xffff));
    od->set_fl_uid(widenId(st.st_uid));
    od->set_fl_gid(widenId(st.st_gid));
    od->set_fl_mtime(clampTime(st.st_mtime));
    od->set_fl_ctime(clampTime(st.st_ctime));
    od->set_fl_atime(clampTime(st.st_atime));
    od->set_fl_dev(static_cast<uint32_t>(kvz::os::Disks::foldDevice(st.st_dev)));
    // Low word first, then high: 5 GiB (0x140000000) is passed as 0x40000000 and 1. For other
    // files the size already in the description stays.
    if (mIsRawDevice != 0)
        od->set_fl_size(static_cast<uint32_t>(deviceSize), static_cast<uint32_t>(deviceSize >> 32));

    trace(LOG__DEBUG, op, "BEGIN_OPERATION of " + kvz::toMultibyte(od->savename()));
    // The status must be complete by now, since the successor receives this same description.
    send_downstream(mb);
    // The result is not used: a stopped file and one read to its end both go on to END_OPERATION,
    // and only an exception prevents it.
    send_file(name);
    trace(LOG__DEBUG, op, "END_OPERATION of " + kvz::toMultibyte(od->savename()));
    send_downstream(make_message(END_OPERATION, od));
}

// The base gets an empty handle, so it sets the flag and forwards nothing. begin_operation sends
// its own END_OPERATION, and passing this block on would add a second one.
void File_Send_Task::end_operation(OKR_MB_Handle mb) {
    File_Task::end_operation(OKR_MB_Handle());
    mb.reset();
}

// An end time of 0 marks a record sent while the file is still being read. setBytes takes the high
// word first, the reverse of set_fl_size.
void File_Send_Task::send_progress(uint64_t bytes, uint32_t start, uint32_t end) {
    const OKR_Object_Description* od = current_description();
    auto* p = new OKR_Progress_Info;
    p->setBytes(static_cast<uint32_t>(bytes >> 32), static_cast<uint32_t>(bytes));
    p->setId(task_id());
    p->setName(od->fileName());
    p->setTotalSize(static_cast<double>(od->fl_size()));
    p->setStartTime(start);
    p->setEndTime(end);
    send_downstream(make_message(PROGRESS_MESSAGE, p));
}

int32_t File_Send_Task::send_file(const std::u16string& filename) {
    static const char* const op = "send_file(filename)";
    try {
        const uint32_t start = now1901();
        uint64_t total = 0;
        uint32_t counter = 0;
        // The entry may have gone or changed since it was checked: a lasting fault of its own.
        std::optional<File> opened;
        // Without this inner try an open failure would reach the catch-all below and be reported
        // as an internal error.
        try {
            opened.emplace(filename, File::kOpenForReading, log_context(), task_id());
        } catch (const OKR_FileText& e) {
            if (e.code() == ENOENT) fail(zuq::ZUQ0031W, filename);
            fail(zuq::ZUQ0032E, filename, okr_errno_text(e.code()));
        }
        File& file = *opened;
        const int32_t position = setFilePosition(file.handle(), filename);
        if (position == -1) {
            file.close();
            return -1;
        }
        total += static_cast<uint64_t>(position);
        const uint32_t B = static_cast<uint32_t>(block_size());
        uint32_t bytesToSend = B;
        // A device is read up to its size, which ends no read by itself.
        const uint64_t size = static_cast<uint64_t>(current_description()->fl_size());
        // The inner min keeps the unsigned difference from wrapping below zero. A device of 10000
        // bytes with a larger B is asked for 10000 bytes; one of size 0 for none, which read
        // reports as the end.
        if (mIsRawDevice != 0)
            bytesToSend = static_cast<uint32_t>(std::min<uint64_t>(B, size - std::min(size, total)));
        int64_t n = 0;
        for (;;) {
            n = read(file, bytesToSend);
            if (n <= 0) break;
            // read has already sent its block, so the one during which the flag was set still goes
            // downstream; the final progress record does not.
            if (aborted()) {
                trace(LOG__DEBUG, op, "stopped by end_operation.");
                file.close();
                return kAborted;
            }
            total += static_cast<uint64_t>(n);
            counter += static_cast<uint32_t>(n);
            if (counter >= kProgressBytes) {
                // The excess is carried over: with blocks of 4 MiB, records go out after 12, 20
                // and 32 MiB.
                counter -= kProgressBytes;
                send_progress(total, start, 0);
            }
            // Shrinks the next request once less than a block remains: with 1000000 bytes and B =
            // 262144, three blocks leave 213568. At exactly the size the request becomes 0 and the
            // next read ends the loop.
            if (mIsRawDevice != 0 && B > size - std::min(size, total)) {
                trace(LOG__DEBUG, op, "Last block of raw device.");
                bytesToSend = static_cast<uint32_t>(size - std::min(size, total));
                if (bytesToSend % 512 != 0) {
                    trace(35, op,
                          "\t *** Warning ***: Last block of raw device [" + kvz::toMultibyte(filename) +
                              "] is smaller than 512 bytes.");
                }
            }
        }
        trace(LOG__DEBUG, op, "end of file reached.");
        send_progress(total, start, now1901());
        file.close();
        return static_cast<int32_t>(n);
    } catch (const ZUQException&) {
        // Passes on a failure that already has its message, which the catch-all below would
        // replace with an internal error.
        throw;
    } catch (...) {
        fail_internal(__FILE__, __LINE__, op, "(...) in File_Send_Task::send_file()");
    }
}

// A file of 100000 bytes with B = 65536 gives two blocks with valid lengths 65536 and 34464, the
// second padded with 31072 zeros; the third call finds the end.
int64_t File_Send_Task::read(File& file, uint32_t size) {
    static const char* const op = "read(file, size)";
    const uint32_t header = static_cast<uint32_t>(header_length());
    const uint32_t block = static_cast<uint32_t>(block_size());
    const size_t record = size_t{header} + block;
    OKR_MB_Handle mb(new (std::nothrow) ACE_Message_Block(record, ACE_Message_Block::MB_DATA));
    // ACE leaves the data block out when its buffer cannot be allocated.
    if (!mb.get() || !mb->data_block() || !mb->base() || mb->size() < record) {
        fail_internal(__FILE__, __LINE__, op, "new Message_Block failed.");
    }
    OKR_CHECK(log_context(), task_id(), scope(op), mb->rd_ptr() == mb->wr_ptr());
    okr_clear_header(*mb);
    mb->wr_ptr(header);
    uint32_t n = 0;
    try {
        // File::read fills the request unless the file ends, so a short count occurs only at the
        // end. The min keeps a larger size from overrunning the buffer.
        n = file.read(mb->wr_ptr(), std::min(size, block));
    } catch (const OKR_ErrnoException& e) {
        fail(zuq::ZUQ4007E, kvz::toMultibyte(current_description()->fileName()), e.code(),
             kvz::toMultibyte(e.text()));
    }
    // The block is dropped unsent, so an empty file produces no data block at all.
    if (n == 0) return kEndOfFile;
    // Padding leaves nothing of earlier memory in the stored data.
    std::memset(mb->wr_ptr() + n, 0, block - n);
    // The block is handed on at full length whatever was read; the valid length in the header
    // alone tells data from padding, so it is set before sending.
    mb->wr_ptr(block);
    set_h_length(mb, n);
    send_downstream(mb);
    return n;
}
