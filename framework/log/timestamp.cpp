/*
 * Formats the time of day for trace lines from two readings of one clock object, wall and
 * monotonic, and hands out the kernel's thread id.
 */
#include "framework/log/timestamp.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/os/clock.h"

OKR_CStringPtr okr_timestamp() {
    kvz::Clock& c = kvz::clock();
    const std::time_t now = std::chrono::system_clock::to_time_t(c.wallNow());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.monotonicNow().time_since_epoch());
    std::tm local{};
    localtime_r(&now, &local);
    // The trailing blanks only enlarge the buffer: snprintf writes over its start and ends the
    // text before them.
    char text[] = "HH:MM:SS.mmm        ";
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return OKR_CStringPtr(text);
}

int64_t okr_thread_id() {
    return static_cast<int64_t>(gettid());
}
