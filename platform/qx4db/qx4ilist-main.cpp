// qx4ilist: the instances of the simulated database, one name a line: the folders of $QX4_HOME
// that hold a database directory. Exit 0, or 1 when QX4_HOME is not set or cannot be read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/standard-descriptors.h"
#include "platform/qx4db/instance.h"

int main() {
    kvz::os::ensureStandardDescriptors();
    const char* home = std::getenv("QX4_HOME");
    if (!home || !*home) {
        std::fprintf(stderr, "qx4ilist: QX4_HOME is not set\n");
        return 1;
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home, ec)) {
        const std::string name = entry.path().filename().string();
        if (kvz::qx4db::validName(name) && std::filesystem::exists(entry.path() / "databases"))
            names.push_back(name);
    }
    if (ec) {
        std::fprintf(stderr, "qx4ilist: %s: %s\n", home, ec.message().c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return 0;
}
