// Test helper of the end-to-end tests: the result lines of a BACKINT run's output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

// The lines of `text` that begin with `tag` and a blank, without them.
inline std::vector<std::string> tagged(const std::string& text, const std::string& tag) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(tag + " ", 0) == 0) found.push_back(line.substr(tag.size() + 1));
        start = end + 1;
    }
    return found;
}

// How many `tag` lines name each file ("#RESTORED <id> <file>", "#SAVED <id> <file>", "#ERROR <file>").
inline std::map<std::string, int> namedFiles(const std::string& text, const std::string& tag) {
    const bool withId = tag == "#RESTORED" || tag == "#SAVED";
    std::map<std::string, int> count;
    for (const std::string& line : tagged(text, tag))
        ++count[withId ? line.substr(line.find(' ') + 1) : line];
    return count;
}

}  // namespace e2e
