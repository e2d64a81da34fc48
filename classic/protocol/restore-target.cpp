/*
 * Joins a stored name and a target folder into the path a restore writes to, and words the refusal
 * when a length is over its limit. Both public functions build the path through destinationOf, so
 * the length checked is that of the path handed out.
 */
#include "classic/protocol/restore-target.h"

#include <climits>

namespace kvz::classic {

namespace {

bool namesAFile(const std::string& last) {
    return !last.empty() && last != "." && last != "..";
}

std::string lastOf(const std::string& path, const char* delimiters) {
    const size_t cut = path.find_last_of(delimiters);
    // A path ending in a delimiter yields an empty string, which namesAFile rejects.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Local paths are POSIX paths: a backslash is part of a file name.
std::string baseOf(const std::string& storedName) {
    return lastOf(storedName, "/");
}

std::string destinationOf(const std::string& storedName, const std::string& folder) {
    if (folder.empty()) return storedName;
    // "/data//" with "/old/a.log" gives "/data/a.log"; a lone "/" is kept and gives "//a.log".
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + baseOf(storedName);
}

}  // namespace

std::string restoreDestination(const std::string& storedName, const std::string& folder) {
    if (!folder.empty() && !namesAFile(baseOf(storedName))) return "";
    const std::string dest = destinationOf(storedName, folder);
    return namesAFile(lastOf(dest, "/")) ? dest : "";
}

std::optional<std::string> targetRefusal(const std::string& storedName, const std::string& folder) {
    const size_t whole = destinationOf(storedName, folder).size();
    const std::string request = " characters a request to an agent carries.";
    // The size excludes the terminator: with PATH_MAX 4096, 4095 characters pass and 4096 are
    // refused.
    if (whole >= PATH_MAX)
        return "The restore target of '" + baseOf(storedName) + "' is " + std::to_string(whole) +
               " characters long, beyond the system's limit of " + std::to_string(PATH_MAX - 1) + ".";
    // Checked separately because, with a folder, the destination holds only the name's last
    // component.
    if (storedName.size() > kRequestText)
        return "The file name is " + std::to_string(storedName.size()) + " characters long, beyond the " +
               std::to_string(kRequestText) + request;
    if (folder.size() > kRequestText)
        return "The target folder is " + std::to_string(folder.size()) + " characters long, beyond the " +
               std::to_string(kRequestText) + request;
    return std::nullopt;
}

}  // namespace kvz::classic
