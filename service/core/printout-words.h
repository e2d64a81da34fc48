// Words of the parameter printout for values of a storage server's settings.
#pragma once

#include <cstdint>
#include <string>

namespace kestel {

// The server's compression (1 to 3) and archive deletion (1, 2) settings; "unknown" for any
// other value.
std::u16string compressionWord(int32_t value);
std::u16string archiveDeleteWord(int32_t value);

}  // namespace kestel
