// Filling the object requests the service sends (BackupMessage, InquireMessage, RestoreMessage,
// DeleteMessage): their part lists from the job's slots and their storage server with its node and
// password. Called on the job's thread; the Para lookups take the job mutex themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/msg/file-part.h"
#include "service/core/fileinfo.h"
#include "service/core/para.h"

namespace kestel {

// The parts of the first `count` slots, each with its index, then what `fill(part, slot)` sets.
template <class Fill>
std::vector<ZOLT_FilePart> slotParts(const std::vector<Fileinfo>& slots, int32_t count, Fill fill) {
    std::vector<ZOLT_FilePart> parts(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ZOLT_FilePart& part = parts[static_cast<size_t>(i)];
        part.setIndex(i);
        fill(part, slots[static_cast<size_t>(i)]);
    }
    return parts;
}

// Sends `request` to `server`, under the node and password the job keeps for it.
template <class Request>
void addressRequest(Para& job, Request& request, const std::u16string& server) {
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.setPassword(job.getVornPassword(server));
}

}  // namespace kestel
