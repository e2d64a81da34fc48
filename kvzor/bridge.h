// Inside the database bridge: the process-wide lock around the database calls, the instance they
// run in, and the texts the entry points build.
#pragma once

#include <mutex>
#include <string>

#include "platform/qx4db/qx4app.h"

namespace kvzor {

// Held across the database calls of one entry: one database operation of this process at a time.
std::mutex& instanceLock();

// The database instance of the calling thread's database calls while it lives (the database's
// per-thread setting, never the process environment, which other threads read meanwhile).
class ThreadInstance {
  public:
    explicit ThreadInstance(const std::string& instance);
    ~ThreadInstance();
    ThreadInstance(const ThreadInstance&) = delete;
    ThreadInstance& operator=(const ThreadInstance&) = delete;
};

// "<folder of libkvzor.so>/libkvzqx4.so", or "<unknown>/libkvzqx4.so" when the folder is unknown or
// the path would not fit the vendor block (255 characters).
std::string get_vendor_library_path();
// yyyymmddhhmmss as yyyy-mm-dd-hh.mm.ss (missing digits as "0").
std::string format_rollforward_time(const std::string& digits);
// The message of a failed call (empty for codes 0 and 2540, which leave the message as it was):
// the database's text and, on a line of its own, the SQLSTATE's text.
std::string get_sql_message(Qx4SqlStatus& status);

}  // namespace kvzor
