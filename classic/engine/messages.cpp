/*
 * Builds the engine's message texts and carries them to the output stream, the trace, the activity
 * log and the SNMP traps. logEvent is the hub: it turns a severity letter into a number and hands
 * one text to the destinations in its mask. Stream output ends in writeTo, while the log server
 * and the traps have calls of their own. The trace has two gates: traceLine needs traceFlags and a
 * stream, and traceEntry also needs traceLevel, which traceOpen sets last. System and socket
 * errors become text here too, and fatalError ends the run by exception.
 */
#include "classic/engine/messages.h"

#include <netdb.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "classic/engine/storage-sessions.h"
#include "classic/engine/traps.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/store-retry.h"

namespace kvz::classic {

namespace {

// Process-wide and unlocked, so writeStdout follows whichever run was set last; it must be reset
// to null before that RunState goes away.
RunState* diagnosticsRun = nullptr;  // the hand-over's run; runs are serialised by backint_main

// Flushes after each piece, so the text has left the stdio buffer even if the run ends abruptly
// afterwards.
void writeTo(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

// With the ten characters of "ZUQ0002E: " the limit is (2048 - 10) / 2 = 1019, so a text of 1019
// characters or more shrinks to 1018, its line end included if it had one.
std::string identified(const std::string& id, std::string text) {
    constexpr size_t kBuffer = 2048;
    std::string head = id;
    if (head.size() > 512) {
        // An identifier this long leaves (2048 - 511) / 2 = 768 for the text, so the limit cannot
        // reach zero and the subtraction below cannot wrap around.
        head.resize(511);
        writeStderr("Warning: format_id_msg: ID string buffer overflow, truncating.\n");
    }
    const size_t limit = (kBuffer - head.size()) / 2;  // the text stays below it
    if (text.size() >= limit) {
        // The line end survives the cut, so the next line (a "#" result line) starts a line.
        const bool lineEnd = text.back() == '\n';
        // Leaves room for the line end pushed back next, so the result has the same length with or
        // without one.
        text.resize(limit - 1 - (lineEnd ? 1 : 0));
        if (lineEnd) text.push_back('\n');
        writeStderr("Warning: format_id_msg: message string buffer overflow, truncating.\n");
    }
    return head + text;
}

void writeOut(RunState& rs, std::string_view text) {
    // Falls back to standard error while the run has no output stream.
    writeTo(rs.out ? rs.out : stderr, text);
}
void setDiagnosticsRun(RunState* rs) {
    diagnosticsRun = rs;
}

void writeStdout(std::string_view text) {
    if (diagnosticsRun)
        traceLine(*diagnosticsRun, 0, 0, text);
    else
        writeTo(stdout, text);
}
void writeStderr(std::string_view text) {
    writeTo(stderr, text);
}

// Destinations are tested one by one, so a mask of 3 writes the text to the output and then to the
// trace. The log server and the traps also need their profile flags, and the traps need
// snmpChecked as well.
void logEvent(RunState& rs, int number, char letter, const std::string& text, int destinations) {
    int severity = 3;
    switch (letter) {
        case 'E':
        case 'e':
            severity = 3;
            break;
        case 'I':
        case 'i':
            severity = 1;
            break;
        case 'W':
        case 'w':
            severity = 2;
            break;
        default:
            // An unknown letter keeps severity 3 from the initialisation above, and the event
            // itself still goes out. This note goes to the trace alone, so it adds nothing to the
            // run's output.
            logMessage(rs, zuq_classic::ZUQ9000E, kToTrace,
                       "log: Unknown event severity code, using `error' instead.");
            break;
    }
    if (destinations & kToOutput) writeOut(rs, text);
    // Level 1 and this spot are recorded for every log event; the caller's own file and line do
    // not reach the trace.
    if (destinations & kToTrace) traceEntry(rs, 1, "messages.cpp", __LINE__, text);
    if ((destinations & kToLogServer) && rs.logServerFlag) logServerEvent(rs, severity, text);
    if ((destinations & kToTraps) && rs.snmpFlag && rs.snmpChecked)
        sendMessageTrap(rs, number, severity, text);
}

// Drops the event when no log session is open or when its severity lies below the configured
// level, apart from four message numbers that pass at any level.
void logServerEvent(RunState& rs, int severity, const std::string& text) {
    const std::string message = cut(kvz::format(": SID %s: %s", rs.sid, text), 2048);
    if (!rs.logSessionOpen) return;
    if (severity < rs.logLevel) {
        // The first eight characters are the message identifier, so this works only on texts built
        // by idText. With logLevel 3 an information text (severity 1) is dropped unless it carries
        // one of these four.
        const std::string id = text.substr(0, 8);
        if (id != "ZUQ0005I" && id != "ZUQ0020I" && id != "ZUQ0011I" && id != "ZUQ0012I") return;
    }
    CLASSIC_TRACE(rs, 1, "Calling vlqLogEvent(%d, %s)...", rs.logSession, message);
    vlqLogInfo info{};
    // info only points into message, which must therefore outlive both the first call and the
    // repeat.
    info.message = message.c_str();
    info.logType = VLQ_LOG_SERVER;
    // By the one rule of storage/wrapper/store-answer.h: a transient refusal sends the event once
    // more on a new log session (none when it cannot open). An event lost is only traced.
    int16_t rc = 0;
    // The first function reports whether a session is open, the second sends, the third judges the
    // last rc and the fourth reopens the session. They share rc by reference, so the test after
    // the call sees the result of the last send that took place.
    OKR_Vorn::retriedOnHandle([&] { return rs.logSessionOpen ? 0 : 1; },
                              [&] {
                                  rc = vlqLogEvent(rs.logSession, &info);
                                  CLASSIC_TRACE(rs, 1, "vlqLogEvent returned `%d'.", rc);
                                  return static_cast<int>(rc);
                              },
                              [&] { return OKR_Vorn::storeAnswer(OKR_Vorn::StoreCall::Other, rc); },
                              [&](int, int) { reopenLogSession(rs); });
    // Goes to the trace only: sending it to the log server would bring control back into this
    // function while the server is refusing events.
    if (rc != 0) logEvent(rs, 2002, 'W', cut(idText(zuq_classic::ZUQ2002W, rs.logServerName), 512), kToTrace);
}

// Counts from the start of the text: in an identifier of three letters and four digits, the
// severity letter sits at index 7. A text that is shorter or has another letter there is traced
// and treated as an error.
char vornMessageSeverity(RunState& rs, const std::string& text) {
    if (text.size() >= 8 && (text[7] == 'E' || text[7] == 'I' || text[7] == 'W')) return text[7];
    CLASSIC_TRACE(rs, 201, "%s\n\t%s\n\t\"%s\".",
                  "vorn_message_severity: Warning: ", "Unexpected format of VORN error message text: ", text);
    return 'E';
}

// Runs after the profile has been read, since the file name, mode and flags come from there. With
// the name "stderr" no file is opened and rs.trace stays as it was.
void traceOpen(RunState& rs) {
    if (rs.traceFlags == 0) return;
    if (rs.traceFile != "stderr") {
        FILE* f = std::fopen(rs.traceFile.c_str(), rs.traceMode.c_str());
        if (!f) {
            writeStdout(idText(zuq_classic::ZUQ0012E, rs.traceFile));
            // Clearing the flags makes traceLine drop everything from here on, so the run
            // continues without a trace.
            rs.traceFlags = 0;
            return;
        }
        rs.trace = f;
    }
    traceLine(rs, 0, 0, "\n\n\t\t       Kavzen for SAP R/3\n\n");
    traceLine(rs, 0, 0, "          Interface between SAPDBA Utilities and Vorquay\n");
    traceLine(rs, 0, 0,
              kvz::format("\t\t - Version %d, Release %d, Level %d.%d for %s -\n", 2, 7, 25, 1, "WinNT"));
    traceLine(rs, 0, 0, kvz::format("\t\tBuild %04d,  Compiled at %s %s\n\n", 4711, __DATE__, __TIME__));
    traceLine(rs, 0, 0, kvz::format("Trace with level %d started at: %s\n", rs.traceFlags, rs.startText));
    // Set after the banner, which needs only the flags because it goes through traceLine directly;
    // from here on CLASSIC_TRACE entries pass too.
    rs.traceLevel = rs.traceFlags;
}

// Does nothing without flags or a stream, so callers need not check first. It adds no line end for
// either kind.
void traceLine(RunState& rs, int kind, int thread, std::string_view text) {
    if (rs.traceFlags == 0 || !rs.trace) return;
    if (kind == 1) {
        struct timeval tv {};
        ::gettimeofday(&tv, nullptr);
        struct tm local {};
        const time_t now = tv.tv_sec;
        ::localtime_r(&now, &local);
        // tv_usec / 1000 turns microseconds into the three-digit milliseconds: 45678 is shown as
        // 045.
        writeTo(rs.trace,
                kvz::format("%02d:%02d:%02d.%03d [%02d] %s", local.tm_hour, local.tm_min, local.tm_sec,
                            static_cast<int>(tv.tv_usec / 1000), thread, std::string(text)));
    } else {
        writeTo(rs.trace, text);
    }
}

void traceEntry(RunState& rs, uint32_t level, const char* file, int line, std::string text) {
    if (rs.traceLevel < level) return;
    // One line end is removed because the format closes the quotation mark and ends the line
    // itself.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    traceLine(rs, 1, 0,
              kvz::format("(%03d) %-10s[%4u]: \"%s\"\n", level, file, static_cast<unsigned>(line), text));
}

// Translates errno values into Windows Sockets numbers, the keys of socketErrorText. A value
// without a case, such as ETIMEDOUT, gives 0, which that function answers with its general text.
int socketErrorNumber(int error) {
    switch (error) {
        case EINTR:
            return 10004;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case ENOTSOCK:
            return 10038;
        case EMSGSIZE:
            return 10040;
        case EOPNOTSUPP:
            return 10045;
        case ENETDOWN:
            return 10050;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case ENOBUFS:
            return 10055;
        case ENOTCONN:
            return 10057;
        case EPIPE:
        case ESHUTDOWN:
            return 10058;
        case ECONNREFUSED:
            return 10061;
        default:
            // Resolver codes are already table numbers and pass through unchanged.
            return error >= 11001 && error <= 11004 ? error : 0;
    }
}

std::string socketErrorText(int number) {
    switch (number) {
        case 10004:
            return "The (blocking) call was canceled.";
        case 10013:
            return "The requested address is a broadcast address.";
        case 10014:
            return "The buf argument is not in a valid part of the user address space.";
        case 10022:
            return "The socket has not been bound.";
        case 10035:
            return "The socket is marked as nonblocking and the receive operation would block.";
        case 10036:
            return "A blocking Windows Sockets operation is in progress.";
        case 10038:
            return "The descriptor is not a socket.";
        case 10040:
            return "The datagram was truncated.";
        case 10045:
            return "The socket is not of type SOCK_STREAM.";
        case 10050:
            return "The network subsystem is down.";
        case 10052:
            return "The connection must be reset because the Windows Sockets implementation dropped it.";
        case 10053:
            return "The virtual circuit was aborted due to timeout or other failure.";
        case 10054:
            return "The virtual circuit was reset by the remote side.";
        case 10055:
            return "The Windows Sockets implementation reports a buffer deadlock.";
        case 10057:
            return "The socket is not connected.";
        case 10058:
            return "The socket has been shut down.";
        case 10093:
            return "WinSockets not initialized.";
        case 11001:
            return "Authoritative Answer Host not found.";
        case 11002:
            return "Non-Authoritative Host not found, or SERVERFAIL.";
        case 11003:
            return "Nonrecoverable errors: FORMERR, REFUSED, NOTIMP.";
        case 11004:
            return "Valid name, no data record of requested type.";
        default:
            return "Windows Socket error.";
    }
}

// Any kind other than "SOCK" is read as a plain errno value.
std::string sysErrorText(const std::string& kind, int error) {
    if (kind == "SOCK") return socketErrorText(socketErrorNumber(error));
    char buffer[1024];
    // This form of strerror_r may return a fixed string and leave the buffer untouched, so the
    // returned pointer has to be used and not the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return cut(text, 1023);
}

void printSysError(const std::string& what, const std::string& kind, int error) {
    writeStderr(kvz::format("%s: %s\n", what, sysErrorText(kind, error)));
}

void fatalError(RunState&, const char* file, int line, const std::string& text) {
    // The text ends its own line, so "Exiting program." stands on one of its own.
    const std::string ended = !text.empty() && text.back() == '\n' ? text : text + "\n";
    writeStderr(kvz::format("Error in file %s, at line %d : ", sourceName(file), line) + ended +
                "Exiting program.\n");
    // An exception rather than exit, so destructors on the way up still run and release what they
    // hold.
    throw RunEnd{2};
}

}  // namespace kvz::classic
