// Restore of stored files: find each file's object, check that they can be restored together,
// read the one object that holds their data through the mover and give the files their times.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "classic/agent/layout.h"
#include "classic/agent/mover.h"
#include "platform/vrqapi/vrqapi.h"

namespace kvz::classic::agent {

// The copy number in a description (the digit before ".COPY"), -1 when it has none.
int copyOf(const std::string& description);

// 0 with the response, 2 when not found, -1 for bad arguments, or the storage code.
int QueryFileInfo(const std::string& fileName, const std::string& description, const std::string& fileSpace,
                  vlqArchiveResp* resp);

// The destination of a stored file: its own name for an empty path, else path + "/" + the
// stored name's last component. Empty when refused (a last component that is empty, "." or
// "..", or a length that classic/protocol/restore-target.h refuses).
std::string destinationOf(const std::string& storedName, const std::string& path);

struct RetrieveOutcome {
    std::vector<std::string> destinations;
    // Bit i: the target of file i was refused by the rules of where a restore may write
    // (kvz::os::openRestoreTarget); nothing of the request was written then.
    uint32_t refused = 0;
    double diskTime = 0, vornTime = 0;
    Results results{};
};

// Restores the listed files (names, destination paths, descriptions; up to 8): 0, -1 or a code.
int RetrieveFileInfo(const std::vector<std::string>& names, const std::vector<std::string>& paths,
                     const std::vector<std::string>& descs, int diskBlock, const PerfTest& perf, int carried,
                     RetrieveOutcome* out);

}  // namespace kvz::classic::agent
