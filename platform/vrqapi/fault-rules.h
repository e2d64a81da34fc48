// Fault injection for tests: rules from the environment variable VRQ_FAULTS
// (syntax in vrqapi.h).  Off unless the variable is set.  Counters are per
// process and per call name; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrq {

struct FaultRule {
    std::string call;
    uint64_t first = 1;  // occurrences first..last, counted from 1
    uint64_t last = 1;
    bool kill = false;
    int16_t code = 0;
    std::optional<uint32_t> accept;
    std::optional<uint16_t> reason;
    std::string at;  // kill point, e.g. "files"
};

struct FaultHit {
    bool kill = false;
    int16_t code = 0;
    std::optional<uint32_t> accept;
    std::optional<uint16_t> reason;
    std::string at;
};

// Parses a rule list; throws std::invalid_argument naming the bad rule.
std::vector<FaultRule> parseFaultRules(std::string_view text);

// Counts one call of `call` and returns the matching rule, if any.  A
// "kill" rule without a point kills the process here.
std::optional<FaultHit> faultCheck(const char* call);

// True when a "kill" rule with this point matched the call (the caller
// passes the hit it got from faultCheck).  Kills the process.
void faultKillAt(const std::optional<FaultHit>& hit, std::string_view point);

}  // namespace vrq
