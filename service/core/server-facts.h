// What the parameter printout shows of a storage-server entry.
#pragma once

#include <cstdint>
#include <string>

#include "service/core/vornserver.h"

namespace kestel {

struct ServerFacts {
    bool usable = false;  // the entry may be used for the job's function now
    // As the server reported them at set-up.
    std::u16string version, address, host, type, signin;
    int32_t compression = 0;
    int32_t archive_delete = 0;
    // Each class name and a blank; a class the server did not report in brackets.
    std::u16string backupClasses, archiveClasses;
};

ServerFacts serverFacts(const Vornserver& server, int32_t function);

// The printout's words for the server's compression (1 to 3) and archive deletion (1, 2)
// settings; "unknown" for any other value.
std::u16string compressionWord(int32_t value);
std::u16string archiveDeleteWord(int32_t value);

}  // namespace kestel
