// The service's settings in its registry parameters key.
//
// Read once at start by the main thread. A missing registry file, key or value
// gives the default; an unreadable value keeps the default too.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/registry.h"

namespace kestel {

extern const char* const kServiceName;         // "Kestel"
extern const char* const kServiceDisplayName;  // "Kestel Service"
// "SYSTEM\CurrentControlSet\Services\Kestel" and its "Parameters" subkey.
std::string serviceKeyPath();
std::string parametersKeyPath();

struct ServiceSettings {
    std::string toolsHost;               // toolsservername
    std::string toolsPort;               // toolsserverport
    int maxConnections = 64;             // maxconnections: jobs that run at the same time
    int firstMessageTimeoutMs = 120000;  // firstmessagetimeout, in seconds (fractions allowed)
    std::string allowedPeers;            // allowedpeers: further hosts that may connect
    std::string toolPaths;               // toolpaths: folders open to the configuration tool, ";" between
    // The application-server client's check values and the database bridge library.
    int32_t dbCheckValue = 13041310;           // dbcheckvalue: of the database requests
    int32_t deleteCheckValue = 13141316;       // deletecheckvalue: of the delete request
    std::string kvzorLibrary = "libkvzor.so";  // kvzorlibrary: file name or path

    static ServiceSettings read(const kvz::os::Registry& registry);
};

}  // namespace kestel
