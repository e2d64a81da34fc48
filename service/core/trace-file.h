// A job's trace file: one text file written by the job thread, its log context and
// its trace receiver.
//
// Every write takes the file's re-entrant lock and flushes before releasing it, so
// lines of different threads never mix. Writes to a closed file are dropped; close()
// takes the same lock, so no writer can reach a closed file. Whoever closes the file
// must have stopped the trace receiver first (see TraceReceiver).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace kestel {

// Writes text as one line when it has at most 1024 characters, else its first 1024
// characters, then the rest in lines of at most 1020 characters, each after four
// blanks. Returns the length of the whole text.
size_t writeWrappedLine(std::FILE* file, const std::string& text);

class TraceFile {
  public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Opens for appending or truncates; false (and closed) when it cannot be opened.
    bool open(const std::string& path, bool append);
    void close();
    bool isOpen() const;
    std::string name() const;

    // The text and a line end, unfolded.
    void writeLine(const std::string& text);
    // The text folded by writeWrappedLine.
    void writeWrapped(const std::string& text);

    // Runs f(FILE*) under the lock when the file is open, then flushes; for writers of
    // several lines at once (headers, file copies). f must not close the file.
    template <class F>
    void withFile(F&& f) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (file_ == nullptr) return;
        f(file_);
        std::fflush(file_);
    }

    std::recursive_mutex& lock() { return lock_; }

  private:
    mutable std::recursive_mutex lock_;  // the job's trace_lock
    std::FILE* file_ = nullptr;
    std::string name_;
};

}  // namespace kestel
