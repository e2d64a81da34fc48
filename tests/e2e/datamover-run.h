// Test helper of the end-to-end tests: datamover runs against one kestel -console, and their list
// files in the service's folder. Header only.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace e2e {

// A list file `name` in the service's folder, one line each; its path.
inline std::string writeList(const kvztest::KestelProcess& kestel, const std::string& name,
                             const std::vector<std::string>& lines) {
    const std::string path = kestel.file(name);
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
    return path;
}

// What one datamover run is given besides its arguments.
struct DatamoverCall {
    std::string profile;                   // empty: the service's profile
    std::string caller = "BRBACKUP";       // BI_CALLER
    std::vector<std::string> environment;  // added to the client's environment
    std::string input;                     // standard input
    std::string folder;                    // working folder; empty: the service's folder
    int seconds = 120;                     // how long it may show no progress (runProgram)
    uint16_t port = 0;  // the service to use (KestelProcess::startAnother); 0: the first one
};

// datamover with `-p <profile> -c`, the service's client environment and a full new request.
inline kvztest::ProgramResult runDatamover(const kvztest::KestelProcess& kestel,
                                           std::vector<std::string> args, const DatamoverCall& call) {
    args.insert(args.end(), {"-p", call.profile.empty() ? kestel.profile() : call.profile, "-c"});
    std::vector<std::string> env = kestel.clientEnvironment(call.port != 0 ? call.port : kestel.port());
    env.insert(env.end(), {"BI_CALLER=" + call.caller, "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
    env.insert(env.end(), call.environment.begin(), call.environment.end());
    return kvztest::runProgram(kvztest::KestelProcess::program("datamover"), args, env,
                               call.folder.empty() ? kestel.folder() : call.folder, call.input, call.seconds);
}

// The fault rules of the store for one run, as an environment entry; none for an empty text.
inline std::vector<std::string> faultRules(const std::string& faults) {
    if (faults.empty()) return {};
    return {"VRQ_FAULTS=" + faults};
}

}  // namespace e2e
