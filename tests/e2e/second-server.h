// Test helper of the end-to-end tests: a service's second storage server, a store of its own whose
// option file lies beside SRV1's, and the profile's server blocks. Header only.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/kestel-process.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace e2e {

// The second server: a profile names one server; the block without a name is this one.
inline constexpr const char* kSecondServer = "DEFAULT_VORN_SERVER";

// The server lines of the profile: sessions (none: the server takes no share of a backup), node
// and management classes; no name for kSecondServer.
inline std::string serverLines(const std::string& server, int sessions = 1) {
    return "SERVER" + (server == kSecondServer ? std::string() : " " + server) + "\n" +
           (sessions > 0 ? "   SESSIONS " + std::to_string(sessions) + "\n" : std::string()) +
           "   VORNNODE " + kvztest::KestelProcess::kNode + "\n   BRBACKUPMGTCLASS " +
           kvztest::KestelProcess::kClass + "\n   BRARCHIVEMGTCLASS " + kvztest::KestelProcess::kClass + "\n";
}

// The second server of `kestel`: its store with the service's node and class, and its option file
// beside the service's SRV1.opt (removing that file takes the server down).
inline std::unique_ptr<kvztest::Store> makeSecondServer(const kvztest::KestelProcess& kestel) {
    auto second = std::make_unique<kvztest::Store>(std::vector<std::string>{}, kSecondServer,
                                                   std::string(kSecondServer) + ".opt");
    second->addNode(kvztest::KestelProcess::kNode, kvztest::KestelProcess::kPassword);
    second->admin(
        {"define-mc", "--store", second->storeDir(), "--name", kvztest::KestelProcess::kClass, "--default"});
    std::ofstream(kestel.file(std::string(kSecondServer) + ".opt"))
        << kvztest::readFile(second->optionFile());
    return second;
}

}  // namespace e2e
