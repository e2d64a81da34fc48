// The engine's message output, log events, trace and system-error texts.
//
// A user message is its identifier, ": " and its text (from the engine's section of the message
// table), written to the run's output stream and flushed. A log event fans one message out by a
// destination mask: 1 output, 2 trace, 4 the storage server's activity log, 8 SNMP traps. Trace
// entries are written when the run's trace level reaches their level.
#pragma once

#include <string>
#include <string_view>

#include "classic/engine/run-state.h"
#include "framework/log/classic-messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"

namespace kvz::classic {

inline constexpr int kToOutput = 1, kToTrace = 2, kToLogServer = 4, kToTraps = 8, kToAll = 15;

// The identified text in its 2048-character buffer: the text part is cut below half of what the
// identifier leaves, with a warning on the standard error stream. The one cut of every message of
// the engine (to the output, the trace, the log server and the traps): a text that ends its line
// keeps its line end through the cut, so what follows it on the output starts a line.
std::string identified(const std::string& id, std::string text);

// The formatted text alone. A name among the arguments (the engine holds names as bytes) is shown
// as its own bytes (framework/text/file-names.h).
template <class... A>
std::string msgText(const UserMessage& m, const A&... args) {
    return kvz::toMultibyte(kvz::wformat(m.format, args...));
}

// "ZUQnnnnX: " and the formatted text.
template <class... A>
std::string idText(const UserMessage& m, const A&... args) {
    return identified(kvz::toMultibyte(m.id) + ": ", msgText(m, args...));
}

// Writes the text to the output stream and flushes it.
void writeOut(RunState& rs, std::string_view text);
// The same to the standard output (when the output stream is another file, too).
void writeStdout(std::string_view text);
// While a run is set, writeStdout writes into that run's trace (nothing without one) instead of the
// standard output: the library's hand-over, whose standard output carries the host's result lines.
void setDiagnosticsRun(RunState* rs);
void writeStderr(std::string_view text);

template <class... A>
void outMessage(RunState& rs, const UserMessage& m, const A&... args) {
    writeOut(rs, idText(m, args...));
}

// log_event: number, severity letter, text, destinations.
void logEvent(RunState& rs, int number, char letter, const std::string& text, int destinations);

template <class... A>
void logMessage(RunState& rs, const UserMessage& m, int destinations, const A&... args) {
    logEvent(rs, m.number, static_cast<char>(m.kind), idText(m, args...), destinations);
}

// The activity-log part of a log event (severity 1 information, 2 warning, 3 error).
void logServerEvent(RunState& rs, int severity, const std::string& text);

// The severity letter of a storage-client message text: its eighth character when E, I or W.
char vornMessageSeverity(RunState& rs, const std::string& text);

// Opens the trace when trace flags are set and writes its banner.
void traceOpen(RunState& rs);
// A trace line: kind 1 time-stamped, any other kind the text as it is.
void traceLine(RunState& rs, int kind, int thread, std::string_view text);
// A trace entry at a level from a source file and line.
void traceEntry(RunState& rs, uint32_t level, const char* file, int line, std::string text);

// The module name of a source path.
constexpr const char* sourceName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

#define CLASSIC_TRACE(rs, level, ...)                                                                 \
    do {                                                                                              \
        if ((rs).traceLevel >= (level))                                                               \
            ::kvz::classic::traceEntry((rs), (level), ::kvz::classic::sourceName(__FILE__), __LINE__, \
                                       ::kvz::format(__VA_ARGS__));                                   \
    } while (0)

// The text of the last system error ("STD") or socket error ("SOCK", errno mapped to the table).
std::string sysErrorText(const std::string& kind, int error);
// The socket-error table's number of an errno value (resolver codes are given as 11001-11004).
int socketErrorNumber(int error);
std::string socketErrorText(int number);
// "what: text" of the last system error to the standard error stream.
void printSysError(const std::string& what, const std::string& kind, int error);

// The fatal end: "Error in file %s, at line %d : ", the text and "Exiting program.\n" on the
// standard error stream, then RunEnd{2}.
[[noreturn]] void fatalError(RunState& rs, const char* file, int line, const std::string& text);

}  // namespace kvz::classic
