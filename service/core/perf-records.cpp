// The job's performance records: plain 8-bit text lines over a TCP connection of its own
// to the receiver on the tools host.
#include "service/core/perf-records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "framework/log/function-trace.h"
#include "framework/text/file-names.h"
#include "framework/text/format.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "service/core/service-state.h"

namespace kestel {

namespace {

constexpr int32_t kPerfTraceLevel = 50;
// A "seconds left" estimate of this many seconds or more is sent as unknown.
constexpr int64_t kLeftLimit = 2592000;

// Wall-clock seconds; the elapsed times in the records are this value minus start_time.
std::time_t now() {
    return std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
}

// Texts of the service as bytes: the file names among them keep theirs (framework/text/file-names.h).
std::string bytesOf(const std::u16string& text) {
    return kvz::toMultibyte(text);
}

std::string line(const std::string& text) {
    return text + "\n";
}

std::string line(const std::u16string& text) {
    return bytesOf(text) + "\n";
}

}  // namespace

// Opens an IPv4 connection without blocking longer than the bound: the socket starts non-blocking,
// poll() waits for the connect, and then the socket is made blocking again with a send timeout.
// Failures are thrown as SocketError.
kvz::os::Socket connectBounded(in_addr address, uint16_t port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw kvz::os::SocketError("socket", errno);
    // The descriptor gets its owner before the first step that can throw.
    kvz::os::Socket socket(fd);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
        if (errno != EINPROGRESS) throw kvz::os::SocketError("connect", errno);
        pollfd wait{fd, POLLOUT, 0};
        int ready;
        // A signal that interrupts poll() is no failure; the wait starts again with the full
        // timeoutMs.
        do {
            ready = ::poll(&wait, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) throw kvz::os::SocketError("connect", errno);
        if (ready == 0) throw kvz::os::SocketError("connect", ETIMEDOUT);
        // A writable socket only means that the connect has ended, not that it succeeded. SO_ERROR
        // holds the outcome; without this query a refused connection would be returned as a good
        // one.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) throw kvz::os::SocketError("connect", error);
    }
    // Blocking mode has to come back, because the send timeout set below works only there; on a
    // non-blocking socket a full send buffer would fail at once with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw kvz::os::SocketError("fcntl", errno);
    // A write that cannot go on within the bound fails (EAGAIN) instead of hanging the job.
    timeval bound{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The bound is split into seconds and microseconds: a timeoutMs of 2500 gives 2 and 500000. It
    // applies to each blocking send, not to the whole connection.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0)
        throw kvz::os::SocketError("setsockopt", errno);
    return socket;
}

// Resolves a host once per process and keeps the outcome, failures included. Later jobs do not
// wait for the lookup again, but a changed address or a name that becomes resolvable is not
// noticed until the process restarts.
std::optional<in_addr> toolsHostAddress(const std::string& host) {
    static std::mutex lock;
    static std::map<std::string, std::optional<in_addr>> resolved;
    // Held during the lookup as well, so threads asking at the same time wait and then find the
    // stored entry.
    std::lock_guard<std::mutex> guard(lock);
    auto it = resolved.find(host);
    if (it != resolved.end()) return it->second;
    std::optional<in_addr> outcome;
    if (!host.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list != nullptr) {
            // The cast is valid because the hints restrict the results to AF_INET. Only the first
            // address is used.
            outcome = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        }
        if (list != nullptr) ::freeaddrinfo(list);
    }
    resolved.emplace(host, outcome);
    return outcome;
}

// Connects to the receiver and returns 1 only if a tools host was given but no connection came
// about. It returns 0 after a successful connect, and also when no tools host was given, since
// then nothing is missing.
int32_t Para::init_perf_mon_socket() {
    ServiceState& state = serviceState();
    int32_t result = state.toolsGiven ? 1 : 0;
    const int32_t port = state.monitorPort();
    OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::init_perf_mon_socket",
                   kvz::format("tools host = '%s', monitor port = %d", state.toolsHost, port));
    // An earlier connection is dropped and the flag cleared before anything can fail, so each
    // early exit leaves the send methods switched off.
    if (perf_socket.valid()) perf_socket.close();
    parameter.perf_connected = 0;
    const std::optional<in_addr> address = toolsHostAddress(state.toolsHost);
    // The port range must be checked before the cast to 16 bits, where 65537 would turn into 1.
    if (!address || address->s_addr == INADDR_ANY || port <= 0 || port > 65535) {
        OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::init_perf_mon_socket",
                       "No valid tools host and port specified.");
        return result;
    }
    try {
        perf_socket = connectBounded(*address, static_cast<uint16_t>(port), kPerfTimeoutMs);
        parameter.perf_connected = 1;
        result = 0;
        OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::init_perf_mon_socket", "Socket connected");
    } catch (const kvz::os::SocketError& e) {
        parameter.perf_connected = 0;
        OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::init_perf_mon_socket", std::string(e.what()));
    }
    return result;
}

// All records leave through here. The result is 0 when the record was sent or no connection
// exists, and 1 when the send failed. A socket error ends here and is not passed on to the job.
int32_t Para::sendPerfRecord(const char* kind, const std::string& record, bool close) {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::sendPerfRecord",
                   kvz::format("Performance-Monitor: sending %s info.", kind));
    try {
        perf_socket.sendAll(record.data(), record.size());
    } catch (const kvz::os::SocketError& e) {
        // After a failure the connection is given up, so later records are skipped with 0 and the
        // failure is returned once, not for each record.
        parameter.perf_connected = 0;
        OKR_TRACE_LINE(kPerfTraceLevel, log.get(), "Para::sendPerfRecord", std::string(e.what()));
        if (perf_socket.valid()) perf_socket.close();
        return 1;
    }
    if (close) {
        perf_socket.close();
        parameter.perf_connected = 0;
    }
    return 0;
}

// Sends the opening description of the job: its kind, start time, totals and then the objects. The
// fields are told apart by their line position, so an unknown value still needs a line.
int32_t Para::send_perf_stat() {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    // The running byte total that send_perf_dyn() keeps for DB_BLAPI starts again with each stat
    // record.
    transfer_total = 0;
    const Parameter& p = parameter;
    const std::u16string bid = getBID();
    // Looks up the text for a code; codes not listed become "other", so FUNCTION_INQUIRE still
    // fills its line.
    auto word = [](int32_t value, std::initializer_list<std::pair<int32_t, const char*>> words) {
        for (const auto& [code, text] : words) {
            if (code == value) return std::string(text);
        }
        return std::string("other");
    };
    std::string r = "stat\n1.2\n";
    r += p.sid.empty() ? line(std::string("no_Sid")) : line(p.sid);
    r += line(word(p.bi_function, {{FUNCTION_BACKUP, "backup"}, {FUNCTION_RESTORE, "restore"}}));
    r += line(word(p.db, {{DB_BACKINT, "oracle"}, {DB_BLAPI, "rman"}}));
    r += kvz::format("%d.%d.%d.%d\n", 3, 2, 0, 6);
    r += line(
        word(p.bi_backup, {{BACKUP_FULL, "full"}, {BACKUP_PARTIAL, "partial"}, {BACKUP_ARCHIVE, "archive"}}));
    r += line(word(p.bi_type, {{TYPE_FILE_ONLINE, "online"}}));
    r += line(word(p.bi_request, {{REQUEST_NEW, "data"}, {REQUEST_OLD, "control"}}));
    r += line(bid);
    r += kvz::format("%li\n", static_cast<int64_t>(start_time));
    r += p.rl_compression != 0 ? "on\n" : "off\n";
    r += kvz::format("%.0f\n", total_bytes);
    r += kvz::format("%d\n", getParallelSessions());
    r += kvz::format("%d\n", num_objects);
    if (p.bi_function == FUNCTION_BACKUP) {
        for (const auto& f : backup_list) r += line(f->getfilename()) + kvz::format("%.0f\n", f->size);
    } else if (p.bi_function == FUNCTION_RESTORE) {
        for (const auto& f : restore_list) {
            // A restore lists only the objects still waiting, while a backup lists its whole list.
            if (f->state == STATE_WAITING_RESTORE)
                r += line(f->getfilename()) + kvz::format("%.0f\n", f->size);
        }
    }
    // The object list varies in length, so an empty line closes the record.
    r += "\n";
    return sendPerfRecord("stat", r);
}

int32_t Para::send_perf_dyn() {
    // sendPerfRecord() repeats this test, but without it here the objects would be marked as
    // reported though nobody received their numbers.
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    const int64_t elapsed = static_cast<int64_t>(now() - start_time);
    int64_t left = -1;
    // Projects the total time from the progress so far: 100 s elapsed, 1000 bytes in total and 250
    // done give 400 s, so 300 s are left. Without progress the value stays -1, which also avoids a
    // division by zero.
    if (progress_bytes != 0) {
        left = static_cast<int64_t>(static_cast<double>(elapsed) * total_bytes / progress_bytes) - elapsed;
        if (left >= kLeftLimit) left = -1;
    }
    std::string r = "dyn\n1.0\n";
    const int32_t function = parameter.bi_function;
    if (function == FUNCTION_BACKUP || function == FUNCTION_RESTORE) {
        const auto& list = function == FUNCTION_BACKUP ? backup_list : restore_list;
        const int32_t done = function == FUNCTION_BACKUP ? STATE_SAVED : STATE_RESTORED;
        int32_t count = 0;
        double bytes = 0;
        for (const auto& f : list) {
            if (f->state != done) continue;
            ++count;
            bytes += f->size;
        }
        r += kvz::format("%d\n", count);
        if (parameter.db == DB_BLAPI) {
            transfer_total += bytes;
            bytes = transfer_total;
        }
        r += kvz::format("%.0f\n", bytes);
        r += kvz::format("%ld\n", left);
        for (const auto& f : list) {
            // The count above covers all finished objects, but each number is sent just once: the
            // flag keeps it out of later dyn records.
            if (f->state != done || f->reported) continue;
            f->reported = 1;
            r += kvz::format("%d\n", f->number);
        }
    }
    r += "\n";
    return sendPerfRecord("dyn", r);
}

// Announces that a session begins work on the given objects. They are named by their numbers
// alone; the stat record carries no numbers, just names and sizes.
int32_t Para::send_perf_agentinfostart(int32_t session, const std::u16string& server,
                                       const std::vector<const Fileinfo*>& objects) {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    std::string r = "agentinfo\n1.2\n";
    r += kvz::format("%d\nstart\n%ld\n", session, static_cast<int64_t>(now() - start_time));
    r += line(server);
    for (const Fileinfo* f : objects) r += kvz::format("%d\n", f->number);
    r += "\n";
    return sendPerfRecord("agentinfo (start)", r);
}

// Needs no connection test of its own, because sendPerfRecord() makes it and the text has no side
// effects.
int32_t Para::send_perf_agentinfostop(int32_t session) {
    return sendPerfRecord("agentinfo (stop)", kvz::format("agentinfo\n1.0\n%d\nstop\n\n", session));
}

int32_t Para::send_perf_agent(int32_t session, const std::u16string& name, double amount1, double amount2) {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    std::string r = "file\n1.2\n";
    r += kvz::format("%d\n%ld\n", session, static_cast<int64_t>(now() - start_time));
    bool matched = false;
    const int32_t function = parameter.bi_function;
    if (function == FUNCTION_BACKUP || function == FUNCTION_RESTORE) {
        for (const auto& f : function == FUNCTION_BACKUP ? backup_list : restore_list) {
            // Objects are matched by their exact file name, and the search does not stop at the
            // first hit, so a name listed twice adds two numbers.
            if (f->getfilename() != name) continue;
            matched = true;
            r += kvz::format("%d\n", f->number);
        }
    }
    // Keeps the number's line filled when no object matches, which includes functions that search
    // neither list.
    if (!matched) r += "-1\n";
    r += kvz::format("%.0f\n%.0f\n-1\n\n", amount1, amount2);
    return sendPerfRecord("file", r);
}

namespace {

// Builds the record for both send_perf_info() overloads, stamped with the local time of day.
std::string infoRecord(int32_t code, const std::string& text) {
    const std::time_t when = now();
    std::tm local{};
    localtime_r(&when, &local);
    // "%H:%M:%S" needs eight characters and the terminating zero, so 16 bytes suffice.
    char clockText[16] = {};
    std::strftime(clockText, sizeof clockText, "%H:%M:%S", &local);
    return kvz::format("info\n1.0\n%d\n%s\n%s\n\n", code, clockText, text);
}

}  // namespace

int32_t Para::send_perf_info(int32_t code, const std::string& text) {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    return sendPerfRecord("info1", infoRecord(code, text));
}

// Differs from the narrow overload in converting the text to bytes first; the record layout is the
// same, and "info2" appears only in the trace.
int32_t Para::send_perf_info(int32_t code, const std::u16string& text) {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    return sendPerfRecord("info2", infoRecord(code, bytesOf(text)));
}

// Sends the elapsed seconds as the last record and closes the connection. After that the send
// methods do nothing until init_perf_mon_socket() connects again.
int32_t Para::send_perf_fin() {
    if (!parameter.perf_connected || !perf_socket.valid()) return 0;
    return sendPerfRecord("fin", kvz::format("fin\n1.0\n%ld\n", static_cast<int64_t>(now() - start_time)),
                          true);
}

}  // namespace kestel
