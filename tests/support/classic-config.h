// Test support: the earlier generation's engine configuration file (layout 2300) for one server
// with its stored password, as the engine reads and rewrites it. Header only; the test program
// links framework_text.
#pragma once

#include <fstream>
#include <string>

#include "framework/text/password-scramble.h"
#include "platform/os/byte-order.h"

namespace kvztest {

// Writes `path`: the 119-byte header (version 0, one record) and the server's 134-byte record.
inline void writeClassicConfig(const std::string& path, const std::string& server,
                               const std::string& password) {
    std::string bytes(119, '\0');
    const std::string text = "Informations for Kavzen for SAP R/3, do not change or delete.\n\n";
    bytes.replace(0, text.size(), text);
    kvz::bytes::putLE32(bytes.data() + 81, 4711);
    kvz::bytes::putLE32(bytes.data() + 85, 2300);
    kvz::bytes::putLE32(bytes.data() + 111, 1);
    std::string record(134, '\0');
    record.replace(4, server.size(), server);
    const std::string stored = kvz::scramblePassword(password, kvz::scrambleKey());
    record.replace(69, stored.size(), stored);
    std::ofstream(path, std::ios::binary) << bytes + record;
}

}  // namespace kvztest
