// The file under a file stage: one file opened for reading (backup) or written (restore).
//
// Reading goes through the page cache with sequential read-ahead. Writing is staged, reached as
// kvz::os::openRestoreTarget allows (SequentialFile::openStaged): the data goes into a file of its
// own beside the target and close() puts it at the name when it is whole, an existing file taking
// the data in place (its inode, owner, group and links stay), a new one (mode 0600) linked to a name
// that names nothing, never through a link; a device is written as it is, under a lock. The file
// at the name is claimed for the run (kvz::os::RunTargets::process(), the datamover's process being
// one run) by the target it was opened for (`who`, the same on every try of it): a file that another
// target of the run reached first (another name of it: a hard link, a link to it) is refused before
// anything of it is changed, so the first keeps its bytes. Each write is one positioned write
// through the page cache at the count written so far; close() then flushes the file to the device
// once (fdatasync), so a file is on disk when it is reported restored. A File that goes without a
// close that succeeded leaves the name as it was (a device keeps what was written).
//
// Paths reach the system in the multibyte form of the wide name. A File belongs to the thread of
// the stage that made it. Failures leave errno set to the system's code; reports go to the log
// context given at construction (null: LOG_context_).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "framework/log/log-context.h"
#include "framework/task/assertion-text.h"
#include "platform/os/restore-target.h"
#include "platform/os/sequential-file.h"

// A system error code with the system's text for it; File::read throws it.
class OKR_ErrnoException {
  public:
    OKR_ErrnoException();  // the calling thread's errno
    explicit OKR_ErrnoException(uint32_t code);
    OKR_ErrnoException(const OKR_ErrnoException&) = default;
    virtual ~OKR_ErrnoException() = default;

    uint32_t code() const { return code_; }
    std::u16string text() const { return text_; }

  private:
    uint32_t code_;
    std::u16string text_;
};

// The text a File constructor throws, with the system's code of the failure (0 for a bad mode)
// and whether the target was refused by the rules of kvz::os::openRestoreTarget (a lasting
// condition).
// A refusal may carry its own reason for the user in place of the code's text.
class OKR_FileText : public OKR_AssertionText {
  public:
    OKR_FileText(std::string text, int code, bool refused = false, std::string reason = {})
        : OKR_AssertionText(std::move(text)), code_(code), refused_(refused), reason_(std::move(reason)) {}
    int code() const { return code_; }
    bool refused() const { return refused_; }
    const std::string& reason() const { return reason_; }

  private:
    int code_;
    bool refused_;
    std::string reason_;
};

// The reason of a target that is a file another target of the run reached first.
constexpr const char* kSameFileReason = "the same file as an earlier target of this run";

class File {
  public:
    static constexpr int32_t kCreateForWriting = 1;
    static constexpr int32_t kOpenForReading = 2;

    // Opens the file; throws OKR_FileText "File::File(name, mode): could not create file",
    // "... could not open file" or, for another mode (after internal error 301), "... invalid mode".
    // `who` names the target for the run's claim (empty: the name); `size` is the bytes the data
    // will take (the room it needs, kvz::os::openRestoreTarget).
    File(const std::u16string& name, int32_t mode, OKR_Log_Context* log = nullptr, int32_t originator = 0,
         const std::string& who = {}, uint64_t size = 0);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File();

    // The bytes written (size), or -1 with errno set. Never throws.
    int64_t write(const void* buffer, uint32_t size);
    // Up to size bytes, fewer only at the end of the file; 0 at the end. Throws OKR_ErrnoException.
    uint32_t read(void* buffer, uint32_t size);
    // Flushes a written file, puts it at its name and closes it: 0, or -1 with errno set (a failing
    // close is also reported as internal error 301). Later calls do nothing. Never throws.
    int close();
    // After a close that failed because another restore holds the target or took its name
    // meanwhile (a lasting refusal): the reason; empty otherwise.
    const std::string& refusal() const { return refusal_; }

    // The descriptor, -1 once closed.
    int handle() const;
    const std::u16string& name() const { return name_; }
    // The name in the system's form.
    const std::string& path() const { return path_; }
    uint64_t bytesWritten() const { return written_; }
    // Written in place into a block or character device.
    bool device() const { return device_; }
    // An existing file written itself, there being no room to stage its data: a failed write
    // leaves it incomplete.
    bool inPlace() const { return file_ && file_->inPlace(); }

  private:
    void trace(const std::string& text) const;
    // Opens the file in place and claims it for the run in one step, then empties a regular one;
    // throws OKR_FileText when another target of the run reached it first.
    void openClaimed(const std::string& who, uint64_t size);

    std::u16string name_;
    int32_t mode_;
    std::string path_;
    OKR_Log_Context* log_;
    int32_t originator_;
    bool device_ = false;
    std::optional<kvz::os::SequentialFile> file_;
    std::string refusal_;
    uint64_t written_ = 0;
    // Written data is handed to the device's write-back in steps of this size as it comes.
    static constexpr uint64_t kWriteBackStep = 8u << 20;
    uint64_t writtenBack_ = 0;
};

// "File[name=`<name>', handle=`<descriptor>']"
std::ostream& operator<<(std::ostream& os, const File& file);
