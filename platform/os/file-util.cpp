/*
 * Reads, replaces, renames and appends to files through plain POSIX calls, turning errno into
 * OsError. replaceFile builds the new contents in a temporary file and only renames it at the end,
 * while isReplaceTemporary recognises the names it uses. appendRecoveryLog writes in place
 * instead, mending a torn end first. Where cleanup follows a failure, errno is saved before it,
 * since close and unlink can change it.
 */
#include "platform/os/file-util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/os-error.h"

namespace kvz::os {

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throwLastError("cannot open " + path);
    }
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            throw OsError(code, "cannot read " + path);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

namespace {

// A temporary's name: the path's last name, this mark of the service's own (no name an operator
// gives a copy of the file), and mkostemp's six characters.
constexpr std::string_view kTemporaryMark = ".kvz-tmp-";
// Must stay kTemporaryMark plus kTemporaryRandom X's, or isReplaceTemporary no longer knows these
// names.
constexpr std::string_view kTemporarySuffix = ".kvz-tmp-XXXXXX";
constexpr size_t kTemporaryRandom = 6;

}  // namespace

bool isReplaceTemporary(const std::string& path, std::string_view name) {
    const size_t slash = path.rfind('/');
    const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    // The length comes first, as it keeps the substr calls in range. For path /etc/app.conf,
    // "app.conf.kvz-tmp-aB3xY9" has 8 + 9 + 6 = 23 characters and passes.
    if (name.size() != base.size() + kTemporaryMark.size() + kTemporaryRandom ||
        name.substr(0, base.size()) != base ||
        name.substr(base.size(), kTemporaryMark.size()) != kTemporaryMark)
        return false;
    for (const char c : name.substr(base.size() + kTemporaryMark.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

    // mkostemp overwrites the X's in place, so it needs a writable buffer ending in a null.
    std::vector<char> name(path.begin(), path.end());
    for (char c : kTemporarySuffix) name.push_back(c);
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throwLastError("cannot create a temporary file for " + path);

    auto fail = [&](const char* what) {
        int code = errno;
        ::close(fd);
        ::unlink(name.data());
        throw OsError(code, std::string(what) + " " + path);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file for its owner alone; fchmod sets the wanted bits and, unlike a
    // creation mode, ignores the umask.
    if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
    // Before the rename, so that a crash cannot leave path naming contents that never reached the
    // disk.
    if (::fsync(fd) != 0) fail("cannot sync");
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(name.data());
        throw OsError(code, "cannot write " + path);
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(name.data());
        throw OsError(code, "cannot replace " + path);
    }
}

void renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // These two are the answer where the call or flag is not supported; others, EEXIST among them,
    // are the real result.
    if (errno != EINVAL && errno != ENOSYS) throwLastError("cannot rename " + from + " to " + to);
    // No RENAME_NOREPLACE here: link fails on an existing target, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) throwLastError("cannot rename " + from + " to " + to);
    // Both names exist here; if the old one cannot go, the new one is taken back.
    if (::unlink(from.c_str()) != 0) {
        int code = errno;
        ::unlink(to.c_str());
        throw OsError(code, "cannot rename " + from + " to " + to);
    }
}

bool isReadOnly(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throwLastError("cannot find the status of " + path);
    return (status.st_mode & S_IWUSR) == 0;
}

void setReadOnly(const std::string& path, bool readOnly) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throwLastError("cannot find the status of " + path);
    mode_t mode = status.st_mode & 07777;
    // Only the owner's bit moves: 0664 becomes 0464, and back.
    mode = readOnly ? (mode & ~mode_t(S_IWUSR)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) throwLastError("cannot change the mode of " + path);
}

void stripLineEnd(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

void setCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        throwLastError("cannot set close-on-exec");
}

}  // namespace kvz::os

// Recovery-log append.
namespace kvz::os {

void appendRecoveryLog(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw OsError(errno, "open " + path);
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Starts as a line end, so when the last byte cannot be read no extra one is added.
        char last = '\n';
        // The first descriptor is write-only, so reading needs another.
        const int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (rfd >= 0) {
            if (::pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
            ::close(rfd);
        }
        if (last != '\n') bytes.push_back('\n');
    }
    bytes.append(text);
    // One write with O_APPEND keeps the text in one piece among other writers; a short write is
    // not continued but reported as EIO.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int writeErr = errno;
    if (n != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        throw OsError(n < 0 ? writeErr : EIO, "write " + path);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        throw OsError(e, "fsync " + path);
    }
    ::close(fd);
}

}  // namespace kvz::os
