// What a run of the earlier engine's programs left: its exit status and its output, with the
// questions the run tests ask of the output.
#pragma once

#include <cstddef>
#include <string>

namespace classictest {

struct RunResult {
    int status = -1;
    std::string out;
    bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
    // How often `text` stands in the output, overlapping occurrences counted.
    int count(const std::string& text) const {
        int n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace classictest
