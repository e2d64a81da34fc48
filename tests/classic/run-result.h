// What a run of the earlier engine's programs left: its exit status and its output, with the
// questions the run tests ask of the output.
#pragma once

#include <cstddef>
#include <sstream>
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

// The result lines of a run's output ("#..." lines), in order, with the run's status.
inline RunResult resultLines(const RunResult& r) {
    RunResult lines{r.status, ""};
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("#")) lines.out += line + "\n";
    return lines;
}

// The backup id of the first "#SAVED" line; empty when there is none.
inline std::string backupId(const std::string& out) {
    const size_t at = out.find("#SAVED ");
    return at == std::string::npos ? "" : out.substr(at + 7, 16);
}

}  // namespace classictest
