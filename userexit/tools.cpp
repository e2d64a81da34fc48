/*
 * Helpers for text, times, the environment and files. The file part rests on flock: a new file is
 * locked right after its creation, and a Claim holds the descriptor. The system drops the lock
 * when the process ends, so a file whose lock can be taken belongs to no live run and removeUnheld
 * may delete it. After each lock the name is checked again, since another run may have removed the
 * file in between.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "userexit/userexit.h"

namespace uext {

namespace {
// The user exit's banner: its own text under the id the service's banner also uses.
constexpr UserMessage kBanner{
    253, u"ZUQ8020X", u'X',
    u"\n\t   Kavzen for Orvanta Application Server\n\n\t\t    - Version %d, Release %d, Level %d -\n\n"};
}  // namespace

std::string banner() {
    return msg(kBanner, 1, 1, 1);
}

std::string internalError(const std::string& where, const std::string& detail) {
    return msg(zuq::ZUQ8999E, where, detail);
}

namespace tools {

// An empty directory gives the bare name and an existing slash is not doubled: "/a" and "/a/" with
// "b" both give "/a/b".
std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// "/arch/x" gives "x"; a path that ends in a slash gives an empty name.
std::string getFileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

time_t now() {
    return std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
}

std::string dateToTimestamp(time_t t) {
    // Zero stands for no time. The answer has no digits, so a list name made from it does not
    // match isLeftoverName.
    if (t == 0) return "TTTTTTTTTTTTT";
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string formatTime(time_t t) {
    struct tm tm {};
    std::string text;
    // A time that cannot be converted gives an empty text. The archive request relies on this when
    // it checks for 14 digits.
    if (localtime_r(&t, &tm) != nullptr) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        text = buf;
    }
    logctx::traceMessage("Qx4uext2: format_time( " + std::to_string(t) + " ): " + text, 2);
    return text;
}

std::string localeTime(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[128];
    // The C locale keeps the text the same whatever the user's settings are; the process locale is
    // used only if this one cannot be had.
    const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    const size_t n =
        c ? strftime_l(buf, sizeof buf, "%c", &tm, c) : std::strftime(buf, sizeof buf, "%c", &tm);
    if (c) freelocale(c);
    return std::string(buf, n);
}

// True for an empty text, so callers check the length as well.
bool isDecimal(const std::string& text) {
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    return true;
}

std::string cutAtLineEnd(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string systemMessage(int code) {
    char buf[1000];
    // This form of strerror_r returns the text and may leave buf unused, so only the returned
    // pointer counts.
    const char* text = strerror_r(code, buf, sizeof buf);
    return cutAtLineEnd(text ? text : "unknown error");
}

// Unset, empty and too long all give an empty string. The longest value returned has 1023 bytes; a
// longer one is logged and dropped, not cut.
std::string envGet(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return {};
    if (std::strlen(v) >= 1024) {
        logctx::logMessage(internalError("Qx4uext2Environment::get()", "1"), 0, 1);
        return {};
    }
    return v;
}

int envSet(const std::string& assignment) {
    logctx::traceMessage("Qx4uext2Environment::set(" + assignment + ")", 1);
    const auto eq = assignment.find('=');
    const std::string name = assignment.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
    int result = 0;
    // A value that is already right is not set again. An unset variable reads as empty, so
    // assigning an empty value to it changes nothing.
    if (envGet(name) != value && ::setenv(name.c_str(), value.c_str(), 1) != 0) {
        logctx::logMessage(msg(zuq::ZUQ8944E, assignment, systemMessage(errno)), 0, 1);
        result = 2;
    }
    logctx::traceMessage("Qx4uext2Environment::set(): " + std::to_string(result), 2);
    return result;
}

// Splits at blanks, tabs and line ends. Several in a row count as one, so no word is empty: " a
// b\r\n" gives "a" and "b".
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        const size_t b = line.find_first_not_of(" \t\r\n", i);
        if (b == std::string::npos) break;
        const size_t e = line.find_first_of(" \t\r\n", b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        i = e;
    }
    return out;
}

}  // namespace tools

namespace files {

namespace {
constexpr size_t kCopyBuffer = 10100000;
}  // namespace

std::string addTimestamp(const std::string& name, time_t t) {
    const std::string r = name + ".T" + tools::dateToTimestamp(t);
    logctx::traceMessage("Qx4uext2File::addTimestamp(): " + r, 2);
    return r;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The file held so far is let go before the other one is taken. The other is left with -1,
        // so just one object closes the descriptor.
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor gives up the lock; the -1 makes a second call harmless.
void Claim::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
// True when the name is the file open on fd (still linked, not replaced).
bool sameFile(int fd, const std::string& name) {
    // Device and inode together identify a file. A link count of 0 means it was deleted while
    // open.
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::lstat(name.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}
// Locks the file just created on fd. A run clearing leftovers may have taken it between the
// create and the lock: then the name is no longer this file, and false.
bool lockCreated(int fd, const std::string& name) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return sameFile(fd, name);
}
// Matches what addTimestamp and openUnique build: the prefix, ".T", 14 digits, a dot and a number
// from 0 to 99. The part after ".T" is thus 16 characters long for ".7" and 17 for ".42".
bool isLeftoverName(const std::string& entry, const std::string& prefix) {
    const std::string head = prefix + ".T";
    if (entry.compare(0, head.size(), head) != 0) return false;
    const std::string rest = entry.substr(head.size());
    if (rest.size() < 16 || rest.size() > 17 || rest[14] != '.') return false;
    return tools::isDecimal(rest.substr(0, 14)) && tools::isDecimal(rest.substr(15));
}
}  // namespace

bool Claim::holds(const std::string& name) const {
    return fd_ >= 0 && sameFile(fd_, name);
}

// Creates and locks the first free name from base.0 to base.99. On failure it returns -1 with
// errno set, and name holds the last one tried.
int openUnique(const std::string& base, std::string& name, mode_t permissions) {
    for (int i = 0; i < 100; ++i) {
        name = base + "." + std::to_string(i);
        // A name taken from under the lock is free again: try it once more before the next one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // O_EXCL lets one run at most create the name. O_CLOEXEC keeps the descriptor from
            // datamover, which would otherwise share the lock.
            const int fd =
                ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
            if (fd < 0) {
                // Another error, such as a missing folder, would meet the next number too, so only
                // a taken name moves on.
                if (errno != EEXIST) return -1;
                break;
            }
            if (lockCreated(fd, name)) {
                logctx::traceMessage("Qx4uext2File::makeUnique(): " + name, 2);
                return fd;
            }
            ::close(fd);
        }
    }
    errno = EEXIST;
    return -1;
}

// Returns the name of a locked file that has the text, or an empty string with errno set.
std::string createUnique(const std::string& base, const std::string& text, Claim& held) {
    std::string name;
    held.reset();
    const int fd = openUnique(base, name, 0600);
    if (fd < 0) return {};
    // A short write counts as a failure, since a list cut off in the middle would name wrong
    // objects.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (ok) {
        held = Claim(fd);
        return name;
    }
    // Saved before the unlink and close, which may change it. A short write need not set errno,
    // hence EIO.
    const int e = errno ? errno : EIO;
    ::unlink(name.c_str());
    ::close(fd);
    errno = e;
    return {};
}

bool removeUnheld(const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a pipe that happens to have the name.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool removed = false;
    // Deletes only a regular file of this user whose lock is free at once. The name is compared
    // after the lock, as it may have been given to a new file since the open.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, name))
        removed = ::unlink(name.c_str()) == 0;
    ::close(fd);
    if (removed) logctx::traceMessage("Qx4uext2File::removeUnheld(): " + name, 1);
    return removed;
}

void removeLeftovers(const std::string& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    // Names are collected first and deleted after closedir, because deleting while reading can
    // upset the listing.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (isLeftoverName(e->d_name, prefix)) names.push_back(tools::joinPath(folder, e->d_name));
    ::closedir(dir);
    for (const std::string& n : names) removeUnheld(n);
}

// Creates the fixed name and locks it, replacing the copy of an ended run. It throws when a live
// run holds the name, when it cannot be removed, or after three attempts.
void claimTarget(const std::string& name, Claim& held) {
    held.reset();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (lockCreated(fd, name)) {
                held = Claim(fd);
                return;
            }
            ::close(fd);
            continue;
        }
        if (errno != EEXIST)
            throw Qx4uext2FileOpenException(msg(zuq::ZUQ8920E, name, "wb", okr_errno_text(errno)));
        // After a removal the next attempt creates the file anew. A name that has vanished by
        // itself is tried again too.
        if (removeUnheld(name))
            logctx::traceMessage("Qx4uext2File::claimTarget(): the copy of an ended run is replaced", 1);
        else if (exists(name))
            break;  // a live run's copy, or no file of ours
    }
    throw Qx4uext2FileWriteException(msg(zuq::ZUQ8926E, name));
}

namespace {
// Copies in to out in pieces of the copy buffer: empty, or the text of what failed.
std::string copyStream(Qx4uext2File_s& in, Qx4uext2File_s& out, const std::string& to,
                       const mode_t* permissions) {
    // Failures are returned as text and not thrown, so the callers can remove the partial copy
    // first.
    std::string failure;
    try {
        std::vector<char> buf(kCopyBuffer);
        do {
            const size_t n = in.Read(buf.data(), 1, buf.size());
            if (n > 0) out.Write(buf.data(), 1, n);
        } while (!in.eof());
        // The final permissions are set only once all data is written.
        if (permissions && ::fchmod(out.fd(), *permissions) != 0)
            failure = msg(zuq::ZUQ8921E, to, okr_errno_text(errno));
        // An error at close means the copy may be incomplete, but it does not replace an earlier
        // message.
        if (!out.close() && failure.empty()) failure = msg(zuq::ZUQ8921E, to, okr_errno_text(errno));
    } catch (const OKR_Exception& e) {
        failure = exceptionText(e);
    } catch (...) {
        failure = internalError("Qx4uext2File::copyFile()", "0");
    }
    return failure;
}
mode_t permissionsOf(const Qx4uext2File_s& in, const std::string& from) {
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0)
        throw Qx4uext2FileStatusException(msg(zuq::ZUQ8919E, from, tools::systemMessage(errno)));
    // Keeps the read, write and execute bits and drops the file type and the special bits.
    return st.st_mode & 0777;
}
}  // namespace

void copyInto(const std::string& from, const std::string& to, Claim& held) {
    logctx::traceMessage("Qx4uext2File::createLink(" + from + "," + to + ")", 1);
    std::string failure;
    try {
        Qx4uext2File_s in(from, "rb");
        const mode_t permissions = permissionsOf(in, from);
        Qx4uext2File_s out(to, held.fd(), "wb");
        failure = copyStream(in, out, to, &permissions);
    } catch (const OKR_Exception& e) {
        failure = exceptionText(e);
    }
    if (failure.empty()) return;
    // Deleted while still held, and only if the name is still the claimed file.
    if (held.holds(to)) ::unlink(to.c_str());
    held.reset();
    throw Qx4uext2Exception(failure);
}

int copyFile(const std::string& from, const std::string& to, int mode) {
    logctx::traceMessage("Qx4uext2File::copyFile(" + from + "," + to + ")", 1);
    if (mode == 0 && exists(to)) throw Qx4uext2FileWriteException(msg(zuq::ZUQ8926E, to));
    Qx4uext2File_s in(from, "rb");
    // Nobody else may read a copy that is still growing: at most 0600 until it is complete.
    const mode_t permissions = permissionsOf(in, from);
    // Mode 0 must create the file, 2 appends and another value overwrites. A source of 0644 starts
    // as 0600, one of 0440 as 0400; only mode 0 then gets the source's permissions.
    Qx4uext2File_s out(to, mode == 0 ? "wbx" : mode == 2 ? "ab" : "wb", permissions & 0600);
    const std::string failure = copyStream(in, out, to, mode == 0 ? &permissions : nullptr);
    if (!failure.empty()) {
        ::unlink(to.c_str());
        throw Qx4uext2Exception(failure);
    }
    return 1;
}

// Follows links, unlike exists, so a link without a target throws here.
static struct stat statOf(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        throw Qx4uext2FileStatusException(msg(zuq::ZUQ8919E, name, tools::systemMessage(errno)));
    return st;
}

// The archive request names its copy after this time, so an unchanged log leads to the same name
// again.
time_t getLastModified(const std::string& name) {
    const time_t t = statOf(name).st_mtime;
    logctx::traceMessage("Qx4uext2File::getLastModified: " + std::to_string(t), 1);
    return t;
}

int64_t getSize(const std::string& name) {
    const int64_t s = statOf(name).st_size;
    logctx::traceMessage("Qx4uext2File::getSize: " + std::to_string(s), 1);
    return s;
}

}  // namespace files
}  // namespace uext
