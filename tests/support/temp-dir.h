// Test support: a fresh folder under /tmp and the lines of a text file.
// Header only; the caller removes the folder (std::filesystem::remove_all).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvztest {

// Makes /tmp/<prefix>-XXXXXX; an empty path when it cannot be made.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// The lines of a text file, without their line ends; none when it cannot be read.
inline std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace kvztest
