// The one exception of the embedded server's inner code: an API return code,
// for 2302 the reason code, and a detail for the activity log and vrqadm.
// It never leaves the library: every exported function turns it into its code.
#pragma once

#include <cstdint>
#include <string>

namespace vrq {

struct Error {
    int16_t rc;
    std::string detail;
    uint16_t reason = 0;
};

[[noreturn]] inline void fail(int16_t rc, std::string detail = {}) {
    throw Error{rc, std::move(detail), 0};
}

}  // namespace vrq
