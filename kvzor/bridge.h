// Inside the database bridge: the process-wide lock around QX4INSTANCE and the database calls, and
// the texts the entry points build.
#pragma once

#include <mutex>
#include <string>

#include "platform/qx4db/qx4app.h"

namespace kvzor {

// Held while QX4INSTANCE is set and across the database call that reads it.
std::mutex& instanceLock();
// Sets one environment variable; the caller holds instanceLock.
void set_env_locked(const char* name, const std::string& value);

// "<folder of libkvzor.so>/libkvzqx4.so", or "<unknown>/libkvzqx4.so" when the folder is unknown or
// the path would not fit the vendor block (255 characters).
std::string get_vendor_library_path();
// yyyymmddhhmmss as yyyy-mm-dd-hh.mm.ss (missing digits as "0").
std::string format_rollforward_time(const std::string& digits);
// The message of a failed call (empty for codes 0 and 2540, which leave the message as it was):
// the database's text and, on a line of its own, the SQLSTATE's text.
std::string get_sql_message(Qx4SqlStatus& status);

}  // namespace kvzor
