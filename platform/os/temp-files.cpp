/*
 * Turns a directory and a prefix into a template ending in six X's, which mkostemp or mkdtemp
 * fills in while creating the entry, so choosing the name and taking it are one step.
 */
#include "platform/os/temp-files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

std::vector<char> pattern(const std::string& directory, const std::string& prefix) {
    std::string name = directory + "/" + prefix + "XXXXXX";
    // The + 1 copies the ending null too; the C calls rewrite this buffer in place, so it must be
    // writable.
    return std::vector<char>(name.c_str(), name.c_str() + name.size() + 1);
}

}  // namespace

std::string temporaryDirectory(Env& env) {
    for (const char* name : {"TMP", "TMPDIR"}) {
        auto value = env.environmentValue(name);
        if (!value || value->empty()) continue;
        // "/var/tmp//" becomes "/var/tmp", while "/" alone is kept.
        std::string dir = *value;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return "/tmp";
}

std::string createTemporaryFile(const std::string& directory, const std::string& prefix) {
    auto name = pattern(directory, prefix);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throwLastError("cannot create a temporary file in " + directory);
    ::close(fd);
    return name.data();
}

std::string createPrivateDirectory(const std::string& directory, const std::string& prefix) {
    auto name = pattern(directory, prefix);
    if (::mkdtemp(name.data()) == nullptr) throwLastError("cannot create a directory in " + directory);
    return name.data();
}

}  // namespace kvz::os
