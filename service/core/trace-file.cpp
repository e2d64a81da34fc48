/*
 * Writes a job's trace text to one file under a re-entrant lock. open() and close() change the
 * file under that lock, and both write methods go through withFile, which drops the text when no
 * file is open.
 */
#include "service/core/trace-file.h"

#include <fcntl.h>

namespace kestel {

namespace {
constexpr size_t kFirstLine = 1024;
constexpr size_t kFollowLine = 1020;
}  // namespace

size_t writeWrappedLine(std::FILE* file, const std::string& text) {
    // A text of 3000 characters gives lines of 1024, 1020 and 956; the four blanks bring a full
    // follow line to 1024 again. An empty text writes just the line end.
    const size_t first = std::min(text.size(), kFirstLine);
    std::fwrite(text.data(), 1, first, file);
    std::fputc('\n', file);
    for (size_t pos = first; pos < text.size(); pos += kFollowLine) {
        const size_t n = std::min(text.size() - pos, kFollowLine);
        std::fputs("    ", file);
        std::fwrite(text.data() + pos, 1, n, file);
        std::fputc('\n', file);
    }
    return text.size();
}

TraceFile::~TraceFile() {
    close();
}

bool TraceFile::open(const std::string& path, bool append) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Opening again closes the previous file first, even if the new one then cannot be opened.
    if (file_ != nullptr) std::fclose(file_);
    // "e": the trace file is not handed to child programs.
    file_ = std::fopen(path.c_str(), append ? "ae" : "we");
    name_ = file_ != nullptr ? path : std::string();
    return file_ != nullptr;
}

void TraceFile::close() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (file_ != nullptr) std::fclose(file_);
    // The null marks the file as closed for later writers. name_ is kept, so name() still tells
    // the last path.
    file_ = nullptr;
}

bool TraceFile::isOpen() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return file_ != nullptr;
}

std::string TraceFile::name() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return name_;
}

void TraceFile::writeLine(const std::string& text) {
    withFile([&](std::FILE* f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
    });
}

void TraceFile::writeWrapped(const std::string& text) {
    withFile([&](std::FILE* f) { writeWrappedLine(f, text); });
}

}  // namespace kestel
