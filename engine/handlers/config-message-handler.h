// ConfigMessage (101): the service's run settings into the run status record, the trace channel,
// the block size check and the block allocators, the run id, the log verbosity and the FRONTEND
// program; in a backint run also the sessions of a backup and Config_OK.
//
// A session count outside 0 to 256 or a multiplexing outside 1 to 8 is refused before anything is
// stored (ZUQ9001E naming the field, an empty ErrorMessage, result -1). A block size that is not a
// positive multiple of 4096 is refused after the fields before it are stored (ZUQ9999D on standard
// output, an empty ErrorMessage, result 0). Otherwise 0, or the failing result of the session
// start or the Config_OK send.
#pragma once

#include <optional>
#include <string_view>

#include "engine/handlers/request-handler.h"

class ConfigMessageHandler : public ZOLT_RequestHandler {
  public:
    using ZOLT_RequestHandler::ZOLT_RequestHandler;
    int32_t handleMessage(OKR_MessageBlock& block) override;
};

namespace kvz::handlers {

inline constexpr int32_t kMaxSessions = 256;
inline constexpr int32_t kMaxMultiplexing = 8;
inline constexpr int32_t kBlockGranularity = 4096;
inline constexpr int32_t kBlockHeaderLength = 20;

// A number read as the C run time's atoi does (leading blanks, one sign, digits to the first
// other character; 0 without digits), clamped to 32 bits.
int32_t atoiValue(std::string_view text);

// Installs the block allocators for the block size and ROUND_ROBIN value (none: unset) unless the
// installed pair has the same block size and pool count. Earlier pairs stay alive: blocks taken
// from them may still be in flight.
void installBlockAllocators(int32_t blockSize, const std::optional<std::string>& roundRobin);

}  // namespace kvz::handlers
