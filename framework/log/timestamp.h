// Time stamps and thread ids of trace lines. Thread-safe.
#pragma once

#include <cstdint>

#include "framework/log/c-string-ptr.h"

// The local time of day as "HH:MM:SS.mmm". Hours, minutes and seconds come from kvz::clock()'s wall
// time; the three digits are its monotonic milliseconds modulo 1000, so they need not restart at
// each wall-clock second.
OKR_CStringPtr okr_timestamp();

// The operating system's id of the calling thread.
int64_t okr_thread_id();
