/*
 * Opens files with open(2) first and wraps the descriptor in a stdio stream, which allows flags
 * that the stdio modes have no portable letter for. Two classes own such a stream and close it on
 * destruction: one stores the open error for its user to ask about, the other throws from its
 * constructors. Read and write failures become exceptions with the file name and the system's
 * error text. errno carries the cause from the failed call to the message, so it is saved or reset
 * around other calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "userexit/userexit.h"

namespace uext {

namespace {
// The C mode's open flags; links are refused. "x" adds an exclusive create.
int openFlags(const std::string& mode) {
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link; links in the
    // directories before it are still followed.
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (mode.find('r') != std::string::npos)
        flags |= mode.find('+') != std::string::npos ? O_RDWR : O_RDONLY;
    else if (mode.find('w') != std::string::npos)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode.find('a') != std::string::npos)
        flags |= O_WRONLY | O_CREAT | O_APPEND;
    // An exclusive create fails on an existing name, so there is nothing to truncate: "wbx" gives
    // O_WRONLY, O_CREAT and O_EXCL.
    if (mode.find('x') != std::string::npos) flags = (flags & ~O_TRUNC) | O_EXCL;
    return flags;
}
// The C mode without the letters fdopen does not take.
std::string streamMode(const std::string& mode) {
    std::string m;
    for (char c : mode)
        if (c != 'x') m += c;
    return m;
}
}  // namespace

FILE* openStream(const std::string& name, const std::string& mode, mode_t permissions) {
    const int fd = ::open(name.c_str(), openFlags(mode), permissions);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, streamMode(mode).c_str());
    if (!f) {
        // close may overwrite errno, and the constructors read it after this function returns
        // null.
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

Qx4uext2File::Qx4uext2File(const std::string& name, const std::string& mode, mode_t permissions)
    : name_(name) {
    errno = 0;
    stream_ = openStream(name, mode, permissions);
    error_ = stream_ ? 0 : errno;
}

Qx4uext2File::~Qx4uext2File() {
    if (stream_) std::fclose(stream_);
}

// A line longer than the buffer comes back in pieces over several calls. End of input and a null
// stream both give false and an empty line; a read error throws.
bool Qx4uext2File::ReadLine(std::string& line) {
    char buf[kLineBuffer];
    if (!stream_ || !std::fgets(buf, sizeof buf, stream_)) {
        if (stream_ && std::ferror(stream_))
            throw Qx4uext2FileReadException(msg(zuq::ZUQ8927E, name_, tools::systemMessage(errno)));
        line.clear();
        return false;
    }
    line = tools::cutAtLineEnd(buf);
    logctx::traceMessage("Qx4uext2File::ReadLine(): " + line, 2);
    return true;
}

int Qx4uext2File::Write(const std::string& text) {
    errno = 0;
    if (!stream_ || std::fwrite(text.data(), 1, text.size(), stream_) != text.size())
        throw Qx4uext2FileWriteException(msg(zuq::ZUQ8921E, name_, tools::systemMessage(errno)));
    return 1;
}

int64_t Qx4uext2File::tell() const {
    return stream_ ? static_cast<int64_t>(::ftello(stream_)) : -1;
}

// A successful fseeko also clears the end-of-file mark, so a search can go on after it has read to
// the end.
bool Qx4uext2File::seek(int64_t position) {
    return stream_ && ::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) == 0;
}

int64_t Qx4uext2File::size() const {
    struct stat st {};
    if (!stream_ || ::fstat(::fileno(stream_), &st) != 0)
        throw Qx4uext2FileStatusException(msg(zuq::ZUQ8919E, name_, tools::systemMessage(errno)));
    return st.st_size;
}

Qx4uext2File_s::Qx4uext2File_s(const std::string& name, const std::string& mode, mode_t permissions)
    : name_(name), mode_(mode) {
    logctx::traceMessage("Qx4uext2File_s::Qx4uext2File_s(" + name + ", " + mode + ")", 1);
    errno = 0;
    stream_ = openStream(name, mode, permissions);
    if (!stream_) {
        const int e = errno;
        if (e == EEXIST) throw Qx4uext2FileWriteException(msg(zuq::ZUQ8926E, name));
        throw Qx4uext2FileOpenException(msg(zuq::ZUQ8920E, name, streamMode(mode), okr_errno_text(e)));
    }
    logctx::traceMessage("File opened", 2);
}

Qx4uext2File_s::Qx4uext2File_s(const std::string& name, int fd, const std::string& mode)
    : name_(name), mode_(mode) {
    logctx::traceMessage("Qx4uext2File_s::Qx4uext2File_s(" + name + ", " + mode + ")", 1);
    errno = 0;
    // The stream gets its own copy of the descriptor, so fd stays the caller's to close. Both
    // share one file offset.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    stream_ = copy < 0 ? nullptr : ::fdopen(copy, streamMode(mode).c_str());
    if (!stream_) {
        const int e = errno;
        if (copy >= 0) ::close(copy);
        throw Qx4uext2FileOpenException(msg(zuq::ZUQ8920E, name, streamMode(mode), okr_errno_text(e)));
    }
    logctx::traceMessage("File opened", 2);
}

Qx4uext2File_s::~Qx4uext2File_s() {
    if (stream_) std::fclose(stream_);
}

size_t Qx4uext2File_s::Read(void* buffer, size_t size, size_t count) {
    const size_t n = std::fread(buffer, size, count, stream_);
    if (std::ferror(stream_))
        throw Qx4uext2FileReadException(msg(zuq::ZUQ8927E, name_, okr_errno_text(errno)));
    logctx::traceMessage(std::to_string(n) + " items read", 1);
    return n;
}

size_t Qx4uext2File_s::Write(const void* buffer, size_t size, size_t count) {
    logctx::traceMessage(
        "Qx4uext2File_s::Write(buffer, " + std::to_string(size) + ", " + std::to_string(count) + " )", 1);
    const size_t n = std::fwrite(buffer, size, count, stream_);
    if (std::ferror(stream_) || n != count)
        throw Qx4uext2FileWriteException(msg(zuq::ZUQ8921E, name_, okr_errno_text(errno ? errno : EIO)));
    // Flushing here makes errors such as a full disk surface in this call instead of a later one.
    errno = 0;
    if (std::fflush(stream_) != 0)
        throw Qx4uext2FileWriteException(msg(zuq::ZUQ8921E, name_, okr_errno_text(errno)));
    logctx::traceMessage(std::to_string(n), 2);
    return n;
}

bool Qx4uext2File_s::close() {
    // stream_ is cleared before fclose, so the destructor does not close the stream again, even
    // when this close fails. The stream must be open on entry.
    FILE* f = stream_;
    stream_ = nullptr;
    return std::fclose(f) == 0;
}

}  // namespace uext
