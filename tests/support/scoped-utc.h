// Test support: local time is UTC for the life of a ScopedUtc, or the zone named (TZ, e.g.
// "Europe/Berlin") for the life of a ScopedUtc made with it (the former TZ comes back at its end),
// and the seconds of a UTC calendar time. Sets the process environment: make it before the test
// starts threads.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kvztest {

class ScopedUtc {
  public:
    explicit ScopedUtc(const char* zone = "UTC") {
        const char* old = std::getenv("TZ");
        if (old != nullptr) old_ = old, had_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedUtc() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedUtc(const ScopedUtc&) = delete;
    ScopedUtc& operator=(const ScopedUtc&) = delete;

  private:
    std::string old_;
    bool had_ = false;
};

inline std::time_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ::timegm(&t);
}

}  // namespace kvztest
