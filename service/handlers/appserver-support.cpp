#include "service/handlers/appserver-support.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/os/process.h"
#include "platform/os/registry.h"
#include "platform/os/temp-files.h"
#include "service/core/path-parts.h"
#include "service/core/service-settings.h"
#include "service/core/service-state.h"

namespace kestel {

int32_t getRegistryValue(const std::string& key, const std::string& name, std::string& out) {
    try {
        std::optional<std::string> value = kvz::os::Registry::standard().text(key, name);
        if (!value) return 2;
        out += *value;
        return 0;
    } catch (const std::exception&) {
        return 2;
    }
}

std::string serviceFolder() {
    std::string image;
    if (getRegistryValue(serviceKeyPath(), "ImagePath", image) == 0 && image.find('/') != std::string::npos)
        return directoryOfPath(image);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

AppServerLists::AppServerLists() {
    try {
        const std::string folder = kvz::os::temporaryDirectory();
        input_ = kvz::os::createTemporaryFile(folder, "kvzor");
        output_ = kvz::os::createTemporaryFile(folder, "kvzor");
    } catch (const std::exception& e) {
        std::cerr << "application-server job: " << e.what() << std::endl;
        if (!input_.empty()) ::unlink(input_.c_str());
        input_.clear();
        output_.clear();
    }
}

AppServerLists::~AppServerLists() {
    remove();
}

void AppServerLists::remove() {
    if (!input_.empty()) ::unlink(input_.c_str());
    if (!output_.empty()) ::unlink(output_.c_str());
    input_.clear();
    output_.clear();
}

int runDatamover(const std::string& function, const AppServerLists& lists) {
    // The output list of an earlier run must not be read as this one's.
    std::ofstream(lists.output(), std::ios::binary | std::ios::trunc).close();
    kvz::os::ProcessOptions options;
    options.argv = {"datamover",   "-p",          serviceFolder() + "/initORQ.utl",
                    "-f",          function,      "-i",
                    lists.input(), "-m",          "data",
                    "-o",          lists.output()};
    options.inputNull = true;
    options.environment = {"KESTEL_PORT=" + std::to_string(serviceState().servicePort)};
    try {
        return kvz::os::ChildProcess::start(options).wait();
    } catch (const std::exception& e) {
        std::cerr << "application-server job: datamover not started: " << e.what() << std::endl;
        return 127;
    }
}

bool readLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return !in.bad();
}

bool isDatamoverMessage(const std::string& line) {
    return line.size() >= 8 && line.compare(0, 3, "QZW") == 0 && (line[7] == 'E' || line[7] == 'W');
}

}  // namespace kestel
