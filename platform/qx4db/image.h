// The backup image of a database folder: one byte stream, little-endian.
//
//   "QX4I", u32 version 1, then per file: u32 name length, the name (relative path, "/" between
//   parts), u32 mode, i64 mtime (nanoseconds since the epoch), u64 size, the bytes; a name length
//   of 0 ends the image.
//
// ImageWriter yields the stream in buffers of any size, reading one file at a time; ImageReader
// takes it in buffers of any size and writes the files under a target folder (holes for zero
// blocks, so sparse files stay sparse), refusing names that leave the folder and damaged streams.
// Failures throw Qx4Error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvz::qx4db {

inline constexpr uint32_t kImageVersion = 1;

// The files of a database folder in the image, sorted: everything but the logs folder and the
// operation files that begin with "." at the top.
std::vector<std::string> imageFiles(const std::string& folder);

class ImageWriter {
  public:
    ImageWriter(std::string folder, std::vector<std::string> files);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Fills up to capacity bytes; 0 once the stream has ended.
    size_t fill(char* buffer, size_t capacity);
    // The sum of the files' sizes when the writer was made (the image is a little larger).
    uint64_t dataSize() const { return dataSize_; }

  private:
    bool startNext();

    std::string folder_;
    std::vector<std::string> files_;
    size_t next_ = 0;
    std::string pending_;  // header bytes not yet handed out
    int fd_ = -1;
    uint64_t left_ = 0;  // bytes of the current file still to read
    bool ended_ = false;
    uint64_t dataSize_ = 0;
};

class ImageReader {
  public:
    explicit ImageReader(std::string target);
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    void feed(const char* data, size_t size);
    // Throws when the stream did not end with its end mark.
    void finish();
    size_t files() const { return files_; }

  private:
    void header();
    void writeData(const char* data, size_t size);
    void endFile();

    enum class State { Magic, NameLength, Name, Fields, Data, Ended };
    std::string target_;
    State state_ = State::Magic;
    std::string buf_;
    size_t need_ = 8;
    std::string name_;
    uint32_t mode_ = 0;
    int64_t mtime_ = 0;
    uint64_t size_ = 0, left_ = 0, written_ = 0;
    int fd_ = -1;
    size_t files_ = 0;
};

}  // namespace kvz::qx4db
