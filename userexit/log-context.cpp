/*
 * Keeps a process-wide table of ten log channels and writes text lines to the open ones. setLog
 * opens a channel; logMessage and traceMessage filter by level and pass what remains to doLog,
 * which writes and flushes the line. Channel 3 holds the trace and channel 0 the user exit log,
 * which also receives the reports about opens and writes that failed. openUserExitLog therefore
 * has to run before startTrace if those reports are to be kept.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "userexit/userexit.h"

namespace uext::logctx {

namespace {
struct Channel {
    int level = 0;
    FILE* file = nullptr;
    std::string name;
};
std::array<Channel, 10>& channels() {
    static std::array<Channel, 10> c;
    return c;
}
bool inRange(int ch) {
    return ch >= 0 && ch < 10;
}
}  // namespace

int setLog(const std::string& name, Create how, int channel, int level) {
    traceMessage("Qx4uext2LogContext::setLog(" + name + ", " + std::to_string(static_cast<int>(how)) + ", " +
                     std::to_string(channel) + ", " + std::to_string(level) + ")",
                 2);
    if (!inRange(channel)) {
        logMessage(internalError("Qx4uext2LogContext::setLog", "2"), 0, 1);
        return 0;
    }
    Channel& c = channels()[channel];
    // An open channel is not replaced; releaseLog has to free it first.
    if (c.file) {
        logMessage(internalError("Qx4uext2LogContext::setLog", "4"), 0, 1);
        return 0;
    }
    if (level < 1) {
        traceMessage("No logging required, log file not opened.", 2);
        return 0;
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    const char* mode = "wb";
    switch (how) {
        case Create::Truncate:
            flags |= O_TRUNC;
            break;
        case Create::Exclusive:
        // For Unique the flags set here go unused, since files::openUnique opens the file itself.
        case Create::Unique:
            flags |= O_EXCL;
            break;
        case Create::Append:
        case Create::AppendOwnRegular:
            flags |= O_APPEND;
            mode = "ab";
            break;
    }
    std::string chosen = name;
    const int fd =
        how == Create::Unique ? files::openUnique(name, chosen, 0640) : ::open(name.c_str(), flags, 0640);
    int err = errno;
    if (fd >= 0 && how == Create::AppendOwnRegular) {
        // The check uses the open descriptor, so the file examined is the one written, even if the
        // name changes meanwhile. It must be a regular file of the effective user; otherwise it is
        // reported as EPERM.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            logMessage(msg(zuq::ZUQ8920E, name, mode, tools::systemMessage(EPERM)), 0, 1);
            return 0;
        }
    }
    FILE* f = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    if (!f) {
        // The errno of fdopen is kept before close can change it; after a failed open, err already
        // holds the cause.
        if (fd >= 0) err = errno, ::close(fd);
        logMessage(msg(zuq::ZUQ8920E, chosen, mode, tools::systemMessage(err)), 0, 1);
        return 0;
    }
    c.file = f;
    c.level = level;
    c.name = chosen;
    return 1;
}

std::string channelName(int channel) {
    return isValidLog(channel) ? channels()[channel].name : std::string();
}

bool isValidLog(int channel) {
    return inRange(channel) && channels()[channel].file;
}

bool releaseLog(int channel) {
    if (!isValidLog(channel)) return false;
    Channel& c = channels()[channel];
    std::fclose(c.file);
    c = Channel{};
    return true;
}

int doLog(const std::string& text, int channel) {
    if (!isValidLog(channel)) return 0;
    Channel& c = channels()[channel];
    const std::string line = text + "\n";
    if (std::fwrite(line.data(), 1, line.size(), c.file) != line.size()) {
        // releaseLog resets the channel, so the name is copied out first. Releasing before the
        // report keeps logMessage, which also traces, from writing to a broken channel 3 again.
        const std::string name = c.name;
        const int err = errno;
        releaseLog(channel);
        if (channel != 0) logMessage(msg(zuq::ZUQ8921E, name, tools::systemMessage(err)), 0, 1);
        return 0;
    }
    if (std::fflush(c.file) != 0) {
        if (channel != 0) logMessage(msg(zuq::ZUQ8921E, c.name, tools::systemMessage(errno)), 0, 1);
        return 0;
    }
    return 1;
}

int logMessage(const std::string& text, int channel, int level) {
    if (channel != 3) traceMessage(text + "\n" + std::to_string(channel) + " " + std::to_string(level), 2);
    if (!inRange(channel)) return 1;
    const Channel& c = channels()[channel];
    // A channel at level 1 takes messages of level 1 and drops level 2; level 0 passes nowhere. A
    // dropped message still returns 1.
    if (level >= 1 && level <= c.level) return doLog(text, channel);
    return 1;
}

int traceMessage(const std::string& text, int level) {
    const Channel& c = channels()[3];
    if (c.file && level >= 1 && level <= c.level) doLog(text, 3);
    return 1;
}

void closeAll() {
    for (int i = 0; i < 10; ++i) releaseLog(i);
}

}  // namespace uext::logctx

namespace uext {

// Returns 0 for a log in logPath, 16 for the emergency log, and 32 when neither could be opened or
// the path is empty.
int openUserExitLog(const std::string& logPath, time_t start) {
    if (logPath.empty()) return 32;
    const std::string base = files::addTimestamp(tools::joinPath(logPath, "qx4uext2.log"), start);
    if (logctx::setLog(base, logctx::Create::Unique, 0, 1)) return 0;
    const std::string emergency =
        tools::joinPath(Qx4uext2Param::getDefaultLogDir(), "qx4uext2_emergency.log");
    return logctx::setLog(emergency, logctx::Create::AppendOwnRegular, 0, 1) ? 16 : 32;
}

int startTrace(const Qx4uext2Param& profile, time_t start) {
    // The name is taken by exclusive create, so runs of the same second never share a trace.
    const std::string base =
        files::addTimestamp(tools::joinPath(profile.getUserExitLogPath(), "qx4uext2.trace"), start);
    const int r = logctx::setLog(base, logctx::Create::Unique, 3, profile.getTraceLevel()) ? 0 : 16;
    // The unique open may have settled on another name than base, so channelName supplies the one
    // reported.
    if (r == 0) logctx::logMessage(msg(zuq::ZUQ8998I, logctx::channelName(3)), 0, 1);
    logctx::traceMessage(tools::localeTime(start), 1);
    logctx::traceMessage("User exit trace started.", 1);
    return r;
}

}  // namespace uext
