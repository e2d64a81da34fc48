// Performance records: one line per write, every record but "fin" ended by an empty line.
#include "classic/engine/perfmon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "classic/engine/cformat.h"
#include "classic/engine/messages.h"
#include "classic/engine/utilities.h"
#include "classic/protocol/restore-target.h"

namespace kvz::classic {

namespace {

// Bounds the wait for the connection and, in whole seconds, each blocking send, so a silent
// monitor cannot hold up the run for good.
constexpr int kMonitorTimeoutMs = 10000;

// Local time, not UTC; localtime_r keeps the result in the caller's own structure.
std::string timeOfDay(time_t when) {
    struct tm t {};
    ::localtime_r(&when, &t);
    return cformat("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

// State 2 is final within this code: connect_perfmon and ready both insist on state 1, so no later
// record tries the monitor again.
void disable(RunState& rs) {
    if (rs.work.perfFd >= 0) ::close(rs.work.perfFd);
    rs.work.perfFd = -1;
    rs.perfState = 2;
}

// Sends the whole text, or gives the monitor up. It returns the number of bytes sent, or 0 when
// the records are off or the connection was lost; a loss is never reported to the caller as an
// error.
int perfmon_write(RunState& rs, const std::string& text) {
    if (rs.perfState != 1 || rs.work.perfFd < 0) return 0;
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed connection into an error return; otherwise SIGPIPE could end the whole process.
        const ssize_t n = ::send(rs.work.perfFd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that runs into the socket's timeout also ends here, with EAGAIN, and counts as a
        // lost connection.
        if (n <= 0) {
            CLASSIC_TRACE(rs, 201, "Connection to Performance-Monitor lost -> disabled.");
            disable(rs);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

// Writes each line by its own write; after a failure the rest is dropped.
void writeLines(RunState& rs, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        // Tested before each line because perfmon_write may have disabled the records in the
        // middle of this one.
        if (rs.perfState != 1) return;
        perfmon_write(rs, l + "\n");
    }
}

// Records other than "stat" wait until perfmon_send_stat has run, so the monitor gets the totals
// and the file list first.
bool ready(const RunState& rs, bool stat = false) {
    return rs.perfState == 1 && rs.work.perfFd >= 0 && (stat || rs.work.statSent);
}

const char* functionWord(const RunState& rs) {
    return rs.function == kBackup ? "backup" : rs.function == kRestore ? "restore" : "other";
}

// Null for functions other than backup and restore, so callers must test it before walking the
// list.
FileList* progressList(RunState& rs) {
    if (rs.function == kBackup) return &rs.work.send;
    if (rs.function == kRestore) return &rs.work.restore;
    return nullptr;
}

// Path of the restored file: a mount of /restore and a name of /oracle/data1/file.dbf give
// /restore/file.dbf.
std::string restoreName(const FileRecord& r) {
    return r.mount + "/" + baseName(r.name);
}

long secondsSinceStart(const RunState& rs) {
    return static_cast<long>(::time(nullptr) - rs.startOfRun);
}

}  // namespace

// After 60 seconds with 250 of 1000 bytes done the result is 60 * 1000 / 250 - 60 = 180. If done
// exceeds toMove the result is negative: 1200 of 1000 gives -10.
long estimateSeconds(long elapsed, double toMove, double done) {
    if (done <= 0) return -1;
    const double estimate = static_cast<double>(elapsed) * toMove / done - static_cast<double>(elapsed);
    // The second test catches NaN, which compares unequal to itself; converting NaN or a huge
    // value to long would be undefined.
    if (estimate >= 2592000.0 || estimate != estimate) return -1;
    return static_cast<long>(estimate);
}

// Needs state 1, which the profile's monitor entry sets. Failures after that check close the
// socket and set state 2, so the run goes on without records. On success rs.work.perfFd owns the
// descriptor until disable or close_perfmon closes it.
int connect_perfmon(RunState& rs) {
    if (rs.perfState != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CLASSIC_TRACE(rs, 1, "Can't create the socket for the Performance Monitor\n");
        rs.perfState = 2;
        return -1;
    }
    addrinfo hints{};
    // IPv4 only, which is what makes the cast of the found address to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(rs.perfHost.c_str(), nullptr, &hints, &found) != 0 || !found) {
        ::close(fd);
        rs.perfState = 2;
        return -1;
    }
    // Copied out because freeaddrinfo releases the list it lives in. The lookup had no service
    // name, so the port is filled in afterwards.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(rs.perfPort));
    CLASSIC_TRACE(rs, 1, "Sending Performance Info to '%s'\n", rs.perfHost);
    // The socket is non-blocking just for the connect, so poll can limit the wait; a blocking
    // connect would last as long as the system's own timeout. The old flags come back once the
    // connection stands.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // EINPROGRESS means the attempt is still under way. When poll reports the socket, SO_ERROR
        // holds the outcome, with 0 for success; a poll that times out or fails counts as
        // ETIMEDOUT.
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, kMonitorTimeoutMs);
            socklen_t len = sizeof error;
            if (n <= 0)
                error = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        CLASSIC_TRACE(rs, 1, "cannot connect to socket: %s", socketErrorText(socketErrorNumber(error)));
        ::close(fd);
        rs.perfState = 2;
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    // Applies to the now blocking socket, so a monitor that stops reading makes send fail after 10
    // seconds.
    timeval limit{kMonitorTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    rs.work.perfFd = fd;
    return fd;
}

// Has to come before the other records, which ready holds back until statSent is set. The lines
// have no labels and are told apart by position, so their order and number must stay fixed.
void perfmon_send_stat(RunState& rs) {
    if (!ready(rs, true)) return;
    rs.work.statSent = true;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending stat info.");
    // The variable may be unset; the substitute word keeps the following lines in their places.
    const char* sid = std::getenv("ORACLE_SID");
    std::vector<std::string> lines = {"stat",
                                      "1.1",
                                      sid ? sid : "no_SID",
                                      functionWord(rs),
                                      timeOfDay(rs.startOfRun),
                                      rs.rlCompression ? "on" : "off",
                                      cformat("%.0f", rs.work.totalBytes),
                                      cformat("%d", rs.work.connected),
                                      cformat("%d", rs.work.objects)};
    if (rs.function == kBackup) {
        // Each file adds two lines, its name and its size in bytes without decimals.
        for (const FileRecord& r : rs.work.send) {
            lines.push_back(r.name);
            lines.push_back(cformat("%.0f", r.size));
        }
    } else if (rs.function == kRestore) {
        for (const FileRecord& r : rs.work.restore) {
            // Restore entries in another state are left out, so the list shows what is still to be
            // fetched at this moment.
            if (r.status != kRestoreWaiting) continue;
            lines.push_back(restoreName(r));
            lines.push_back(cformat("%.0f", r.size));
        }
    }
    lines.emplace_back();
    writeLines(rs, lines);
}

// The count covers all files done so far, while the index list holds those not yet reported. With
// five files done and three reported earlier, the record says 5 and lists two indexes.
void perfmon_send_dyn(RunState& rs) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending dyn info.");
    FileList* list = progressList(rs);
    const int16_t done = rs.function == kBackup ? kSaved : kRestored;
    int count = 0;
    if (list)
        for (const FileRecord& r : *list)
            if (r.status == done) ++count;
    const long estimate = estimateSeconds(secondsSinceStart(rs), rs.work.totalBytes, rs.work.bytesDone);
    std::vector<std::string> lines = {"dyn", "1.0", cformat("%d", count), cformat("%.0f", rs.work.bytesDone),
                                      cformat("%ld", estimate)};
    if (list)
        for (FileRecord& r : *list)
            if (r.status == done && !r.reported) {
                lines.push_back(cformat("%d", r.index));
                // Marked while the record is being built, so no later record repeats this index.
                r.reported = 1;
            }
    lines.emplace_back();
    writeLines(rs, lines);
}

// Slots are read up to the first empty name, so the names must be packed from the front.
void perfmon_send_agentstart(RunState& rs, int agent, const std::array<std::string, 8>& names,
                             const std::array<int, 8>& copies) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending agentstart info.");
    std::vector<std::string> lines = {"agentinfo", "1.0", cformat("%d", agent), "start"};
    FileList* list = progressList(rs);
    for (size_t i = 0; i < 8 && !names[i].empty(); ++i) {
        if (!list) break;
        // Name and copy must both match, since the copies of one file share its name; the first
        // match supplies the index.
        for (const FileRecord& r : *list)
            if (r.name == names[i] && r.copy == copies[i]) {
                lines.push_back(cformat("%d", r.index));
                break;
            }
    }
    lines.emplace_back();
    writeLines(rs, lines);
}

void perfmon_send_agentstop(RunState& rs, int agent) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending agentstop info.");
    // The empty string becomes the blank line that ends the record.
    writeLines(rs, {"agentinfo", "1.0", cformat("%d", agent), "stop", ""});
}

// Finds the file by copy number and name and adds its index, percentage and seconds. Without a
// match the record still goes out, with just the agent and the elapsed time.
void perfmon_send_file(RunState& rs, int agent, int, const std::string& name, double percent, int copy,
                       double second) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending file info.");
    std::vector<std::string> lines = {"file", "1.0", cformat("%d", agent),
                                      cformat("%ld", secondsSinceStart(rs))};
    if (FileList* list = progressList(rs))
        for (const FileRecord& r : *list) {
            // Tested first, so two copies of the same redo log are not taken for one another.
            if (r.copy != copy) continue;
            const std::string compared =
                rs.function == kRestore && !r.mount.empty() ? restoreName(r) : r.name;
            // The progress message carries a name cut to its field.
            if (cut(compared, kRequestText) != name) continue;
            lines.push_back(cformat("%d", r.index));
            lines.push_back(cformat("%f", percent));
            lines.push_back(cformat("%f", second));
            break;
        }
    lines.emplace_back();
    writeLines(rs, lines);
}

// The text goes out as one line, so a line end inside it would break the record's layout for the
// reader.
void perfmon_send_info(RunState& rs, int agent, const std::string& text) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending info info.");
    writeLines(rs, {"info", "1.0", cformat("%d", agent), timeOfDay(::time(nullptr)), text, ""});
}

void perfmon_send_fin(RunState& rs) {
    if (!ready(rs)) return;
    CLASSIC_TRACE(rs, 351, "Performance-Monitor: sending fin info.");
    writeLines(rs, {"fin", "1.0", cformat("%ld", secondsSinceStart(rs))});
}

// Leaves perfState alone; the descriptor of -1 is enough to make later records do nothing, and a
// second call is harmless.
void close_perfmon(RunState& rs) {
    if (rs.work.perfFd >= 0) ::close(rs.work.perfFd);
    rs.work.perfFd = -1;
}

}  // namespace kvz::classic
