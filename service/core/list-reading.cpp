/*
 * Reads list files by line and word, resolves names against a working directory and gives the wall
 * time.
 */
#include "service/core/list-reading.h"

#include <chrono>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/path-parts.h"

namespace kestel {

LineReader::LineReader(const std::string& path) : file_(std::fopen(path.c_str(), "re")) {}

LineReader::~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::next(std::string& line) {
    line.clear();
    if (file_ == nullptr) return false;
    int c = 0;
    bool any = false;
    // The character stays an int until it is stored, so that the byte 0xFF is not taken for EOF.
    while ((c = std::getc(file_)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a line end still counts, and an empty line returns true with empty text.
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// For " ab c" with pos 0 the result is "ab" and pos becomes 3. The view points into the caller's
// line and is valid only as long as that text.
std::string_view nextWord(std::string_view line, size_t& pos) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    const size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

std::string absoluteName(const std::string& name, const std::u16string& workdir) {
    // A leading backslash marks a name inside the storage server (the library's objects).
    return kvz::listEntryPath(name, localName(workdir));
}

std::string localName(const std::u16string& name) {
    return kvz::toMultibyte(name);
}

std::time_t nowSeconds() {
    return std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
}

}  // namespace kestel
