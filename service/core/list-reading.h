// Helpers of the job's list readers: text lines of any length, blank-separated words, object
// names made absolute against the caller's working directory, and the job mutex when there is one.
// Pure functions and small value types; any thread may use them.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/core/job-table.h"
#include "service/core/para.h"

namespace kestel {

// Reads a text file line by line; each line without its line end and one trailing CR.
class LineReader {
  public:
    explicit LineReader(const std::string& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    bool next(std::string& line);

  private:
    FILE* file_ = nullptr;
};

// Blanks and tabs separate words.
inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next word from `pos` on (leading blanks skipped); `pos` ends behind it. Empty at the end.
std::string_view nextWord(std::string_view line, size_t& pos);

// A name not beginning with "/" joined to the working directory and normalized.
std::string absoluteName(const std::string& name, const std::u16string& workdir);

// A local file name of wide text, and back.
std::string localName(const std::u16string& name);

// Holds the job mutex, when the job has one, for its lifetime.
class JobLock {
  public:
    explicit JobLock(const std::shared_ptr<JobMutex>& mutex) : mutex_(mutex) {
        if (mutex_) mutex_->lock();
    }
    ~JobLock() {
        if (mutex_) mutex_->unlock();
    }
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;

  private:
    std::shared_ptr<JobMutex> mutex_;
};

// The current wall time in seconds.
std::time_t nowSeconds();

}  // namespace kestel
