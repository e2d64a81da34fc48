// Test support: the earlier generation's engine configuration file (layout 2300) for one server
// with its stored password, as the engine reads and rewrites it, that engine's profile, and the
// files its runs save. Header only; the test program links framework_text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/text/password-scramble.h"
#include "platform/os/byte-order.h"

namespace kvztest {

// Writes `path`: the 119-byte header (version 0, one record) and the server's 134-byte record.
inline void writeClassicConfig(const std::string& path, const std::string& server,
                               const std::string& password) {
    std::string bytes(119, '\0');
    const std::string text = "Informations for Kavzen for SAP, do not change or delete. \n\n";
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

// The earlier engine's profile: its agent program, `sessions` sessions, no TCP wait, one server
// with its node and one class for both callers, the configuration file if one is named, then
// `lines`.
inline std::string classicProfile(const std::string& agent, int sessions, const std::string& server,
                                  const std::string& node, const std::string& mgmtClass,
                                  const std::string& configFile, const std::string& lines) {
    std::ostringstream text;
    text << "BACKAGENT " << agent << "\nMAX_SESSIONS " << sessions << "\nTCPWAIT 0\n"
         << "SERVER " << server << " SESSIONS " << sessions << " VORNNODE " << node << " BRBACKUPMGTCLASS "
         << mgmtClass << "\n BRARCHIVEMGTCLASS " << mgmtClass << "\n";
    if (!configFile.empty()) text << "CONFIG_FILE " << configFile << "\n";
    text << lines;
    return text.str();
}

// Writes `path`: a script that starts the agent program `agent` with VRQ_FAULTS set to `faults`
// for the agent of index `index` only, or for every agent when `index` is -1 (a run numbers its
// agents 1, 2, ... over its inquiry and its transfer; a replacement gets the next number). With `after` set,
// the agent of index `after` starts only once the engine holds the first message of every agent connected
// before it, so that the engine hands its first requests out in the agents' order (it reads them only after
// the last agent connected). The wait polls the engine's TCP sockets for unread data; its guard stays below
// the engine's limit for a connection. Returns the path, to be named as BACKAGENT.
inline std::string writeFaultyAgent(const std::string& path, const std::string& agent, int index,
                                    const std::string& faults, int after = 0) {
    std::filesystem::remove(path);
    std::ofstream script(path);
    script << "#!/bin/sh\n";
    if (after != 0)
        script << "if [ \"$3\" = \"" << after << "\" ]; then\n"
               << "  port=$(printf ':%04X' \"$2\"); n=0\n"
               << "  while [ $n -lt 5000 ] && ! awk -v port=\"$port\" 'NR > 1 && $4 == \"01\" && "
                  "substr($2, length($2) - 4) == port { seen = 1; if ($5 ~ /:00000000$/) idle = 1 } "
                  "END { exit !(seen && !idle) }' /proc/net/tcp; do sleep 0.01; n=$((n + 1)); done\n"
               << "fi\n";
    if (index < 0)  // every agent: the engine's own rules stay in the engine
        script << "VRQ_FAULTS='" << faults << "'; export VRQ_FAULTS\n";
    else
        script << "if [ \"$3\" = \"" << index << "\" ]; then VRQ_FAULTS='" << faults
               << "'; export VRQ_FAULTS; fi\n";
    script << "exec '" << agent << "' \"$@\"\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Files of mixed content in `dir`, from a generator seeded with `seed`: f0 .. f4 of 0, 1, 32768,
// 200001 and `largest` bytes (text, zero runs and random bytes around the block sizes), then
// "sparse": a hole of `hole` bytes and a little data. Their paths, in that order.
inline std::vector<std::string> makeClassicFiles(const std::string& dir, uint32_t seed, size_t largest,
                                                 std::streamoff hole) {
    std::mt19937 rng(seed);
    std::vector<std::string> paths;
    const size_t sizes[] = {0, 1, 32768, 200001, largest};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string bytes(sizes[i], '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            if ((k / 4096) % 3 != 1) bytes[k] = static_cast<char>(i % 2 ? rng() : 'a' + k % 7);
        const std::string path = dir + "/f" + std::to_string(i);
        std::ofstream(path, std::ios::binary) << bytes;
        paths.push_back(path);
    }
    const std::string sparse = dir + "/sparse";
    {
        std::ofstream out(sparse, std::ios::binary);
        out.seekp(hole);
        out << "tail";
    }
    paths.push_back(sparse);
    return paths;
}

}  // namespace kvztest
