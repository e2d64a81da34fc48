/*
 * Lists the paths by joining text only; nothing is opened or checked, so a missing file still
 * appears in the list.
 */
#include "service/core/trace-dump.h"

#include "service/core/path-parts.h"

namespace kestel {

std::vector<std::string> traceDumpFiles(const TraceDumpInput& job) {
    std::vector<std::string> files{job.inFile, job.profile};
    const std::string optionDir = directoryOfPath(job.vlqiConfig);
    // Directory "/etc/v" and server "A" give "/etc/v/A.opt".
    for (const auto& server : job.serverNames) files.push_back(optionDir + "/" + server + ".opt");
    files.push_back((job.vlqiLog.empty() ? job.workdir : job.vlqiLog) + "/vlqierror.log");
    return files;
}

}  // namespace kestel
