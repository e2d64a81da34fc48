/*
 * Appends log messages to a file that is opened, locked, written and closed again for each one.
 * The constructor tries the given path, then the one under ORACLE_HOME, and keeps the outcome in
 * fileOk_; transport() leaves the file alone while that flag is false. Both hold the path's mutex
 * for as long as the file is open.
 */
#include "blapi/local-log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "blapi/blapi.h"
#include "framework/text/wide.h"

namespace {

// Makes one mutex per path string at first use and keeps it for the life of the process, so the
// reference outlives the registry lock. Two spellings of one file get two mutexes; flock alone
// then keeps their writers apart.
std::mutex& pathMutex(const std::string& path) {
    static std::mutex registry;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lock(registry);
    auto& m = mutexes[path];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Opens the file for appending without following a link; a file of another user is refused.
int openLog(const std::string& path) {
    // O_APPEND puts each write at the file's current end, even after another process has added
    // lines. O_NOFOLLOW concerns the last path component only.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        // Set after close(), which may change errno itself; the callers report this value.
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The error comes in by value because the first printf may change errno before the second message
// needs it.
void reportOpen(const char* id, const char* verb, const std::string& path, int error) {
    std::printf("%s: Could not %s logFile '%s'\n", id, verb, path.c_str());
    std::fflush(stdout);
    std::printf("SBTW-00051: Error %d - %s\n", error, std::strerror(error));
    std::fflush(stdout);
}

// write() may take only part of the bytes, hence the loop. A call interrupted by a signal is
// repeated; a result of 0 counts as failure, so the loop cannot spin.
bool writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string homeLocalLogPath() {
    const char* home = std::getenv("ORACLE_HOME");
    return home ? std::string(home) + "/database/kvz4sap.log" : std::string();
}

BLAPI_LogLocal_Cmd::BLAPI_LogLocal_Cmd(int32_t verbosity, const std::string& fileName, bool isLocalLog)
    : OKR_Log_Context(verbosity), fileName_(fileName), isLocalLog_(isLocalLog) {
    {
        // This lock ends with the block, before fileName_ changes and the mutex of the second path
        // is taken.
        std::lock_guard lock(pathMutex(fileName_));
        const int fd = openLog(fileName_);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            ::localtime_r(&now, &tm);
            char line[64];
            std::snprintf(line, sizeof line, "Timestamp: %02d/%02d/%04d %02d:%02d \n", tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
            // A failed write is only reported: the file could be opened, so fileOk_ still becomes
            // true.
            if (!writeAll(fd, line)) {
                std::printf("could not write to log file \n");
                std::fflush(stdout);
            }
            ::flock(fd, LOCK_UN);
            ::close(fd);
            fileOk_ = true;
            return;
        }
        reportOpen("SBTW-00050", "create", fileName_, errno);
    }
    // The second try goes to the default local log under the home variable, else the same path.
    if (std::string fallback = homeLocalLogPath(); !fallback.empty() && fallback.size() <= 255)
        fileName_ = std::move(fallback);
    std::lock_guard lock(pathMutex(fileName_));
    // This try only checks that the file opens; it writes no timestamp line.
    const int fd = openLog(fileName_);
    if (fd >= 0) {
        ::close(fd);
        fileOk_ = true;
        return;
    }
    reportOpen("SBTW-00050", "create", fileName_, errno);
}

void BLAPI_LogLocal_Cmd::transport(std::unique_ptr<LOG_Message> message) {
    if (!message) return;
    // Comes before the file checks, so these messages reach print() even when the file is
    // unusable.
    if (message->getType() == 2 && !isLocalLog_) BLAPI::instance().print(message->getText());
    if (!fileOk_) return;
    std::lock_guard lock(pathMutex(fileName_));
    // Checked again under the lock, since another thread may have cleared the flag while this one
    // waited.
    if (!fileOk_) return;
    const int fd = openLog(fileName_);
    if (fd < 0) {
        reportOpen("SBTW-00055", "open", fileName_, errno);
        // Nothing sets the flag again after construction, so one failed open ends file output for
        // this object.
        fileOk_ = false;
        return;
    }
    ::flock(fd, LOCK_EX);
    // An exception from the text conversion must not skip the unlock and close below, so it is
    // caught and turns file output off.
    try {
        if (!writeAll(fd, kvz::toMultibyte(message->getText()) + "\r\n")) {
            std::printf("could not write to logfile \n");
            std::fflush(stdout);
        }
    } catch (...) {
        fileOk_ = false;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}
