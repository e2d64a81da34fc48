// Injected outcomes of the client calls for tests, from the environment variable QX4_FAULTS; off
// unless it is set.
//
// QX4_FAULTS holds ";"-separated rules. "log=<file>" appends one line per client call to the file
// (the call, its main arguments and the QX4INSTANCE it sees). "<call>=<v>,<v>,..." gives the
// outcomes of that call's next calls in order; once they are used up the call runs normally. An
// outcome is an SQL code (returned at once, without the work), "run" (the real work), "stamp"
// (sqlubkp: code 0 and the time stamp 20020221134501, without the work), "nostamp" (sqlubkp: code 0
// without a time stamp) or "long" (sqlaintp_api: a text that fills the buffer).
// The rules are read again, and the counts start over, whenever the variable's text changes.
// Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace kvz::qx4db {

// The next outcome for `call`, none when no rule (or no outcome left) applies.
std::optional<std::string> nextFault(const std::string& call);

// Appends `line` to the log file of the rules, when there is one.
void logCall(const std::string& line);

}  // namespace kvz::qx4db
