// Which files a job copies into its trace file when tracing starts.
//
// Pure function of the job's paths; the parameter object copies each file in order
// with its own file copy.
#pragma once

#include <string>
#include <vector>

namespace kestel {

struct TraceDumpInput {
    std::string inFile;                    // the input list
    std::string profile;                   // the profile
    std::string vlqiConfig;                // the storage API's configuration file
    std::vector<std::string> serverNames;  // the profile's servers, in profile order
    std::string vlqiLog;                   // the storage API's log directory, may be empty
    std::string workdir;                   // the caller's working directory
};

// The input list, the profile, "<directory of vlqiConfig>/<server>.opt" for every
// server, and the storage API's "vlqierror.log" (in vlqiLog, else in workdir).
std::vector<std::string> traceDumpFiles(const TraceDumpInput& job);

}  // namespace kestel
