// The simulated database's backup, restore and roll forward through a vendor medium library.
//
// A backup runs one thread per media session: each starts its session with sqluvint, the session
// of sequence 1 streams the image with sqluvput, the others send nothing, and all end together
// with sqluvend (commit when every session succeeded, else abort). A restore does the same with
// sqluvget: the one session that delivers data feeds the image into a private folder beside the
// target, which replaces the target only when the whole image has arrived (the target's logs
// stay). Failures are Qx4Error, with the vendor's code and text for medium failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/qx4db/instance.h"

namespace kvz::qx4db {

inline constexpr size_t kDefaultBufferBytes = 4 * 1024 * 1024;

struct Medium {
    std::string library;  // the vendor library's path
    int sessions = 1;
    size_t bufferBytes = kDefaultBufferBytes;
};

// Backs up the database; returns the image's time stamp. A log archiving failure after a good
// backup leaves the closed logs for the next try and sets warning.
std::string backupDatabase(const std::string& alias, const Medium& medium, bool waitForLock,
                           std::string* warning);

// Restores the image of the time stamp into the database's folder, or into target when not empty.
void restoreDatabase(const std::string& alias, const std::string& timestamp, const std::string& target,
                     const Medium& medium, bool waitForLock);

// Fetches missing logs from the first active one on through the user exit; the first active log
// then follows the last log found. Returns the number of logs from the first active one on.
int32_t rollForward(const std::string& alias, std::string* lastLog);

// 14 digits of the local time.
std::string localTimestamp();

}  // namespace kvz::qx4db
