// The caller's callback table as the host hands it over: entries {type, function}, ended by an
// entry of type 0. The host owns the table and keeps it valid for the run; each function is cast
// to its type's signature by the caller function that uses it.
#pragma once

#include <cstdint>

struct ZOLT_HostCallback {
    int32_t type;
    void (*function)();
};
