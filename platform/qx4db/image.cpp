/*
 * Turns a folder's files into one byte stream and back without holding a whole file in memory. The
 * writer hands out queued header bytes first, then reads file data straight into the caller's
 * buffer, then moves to the next file. The reader is a state machine that collects a known number
 * of header bytes, interprets them and then passes file data on to disk. Its buffers must be fed
 * in stream order, with finish called last to learn whether the end mark arrived.
 */
#include "platform/qx4db/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/os/byte-order.h"
#include "platform/qx4db/instance.h"
#include "platform/qx4db/qx4app.h"

namespace fs = std::filesystem;

namespace kvz::qx4db {

namespace {

// Limits what a length field read from an image can make the reader collect.
constexpr uint32_t kMaxName = 4096;

// Reads errno, so call it directly after the failed system call.
Qx4Error ioError(const std::string& what, const std::string& path) {
    return Qx4Error(QX4_SQL_IO, what + " " + path + ": " + std::strerror(errno));
}
Qx4Error damaged(const std::string& why) {
    return Qx4Error(QX4_SQL_BAD_IMAGE, "the image is damaged: " + why);
}

// Checks each part between slashes: "a/b" passes, while "/a", "a//b", "a/" and "../x" are refused.
bool safeRelative(const std::string& name) {
    if (name.empty() || name.size() > kMaxName || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // The <= lets a trailing slash show up as one last empty part, which is refused.
    while (start <= name.size()) {
        const size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

// Lists regular files only: symbolic links, special files and empty folders do not get into the
// image.
std::vector<std::string> imageFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    if (ec) throw Qx4Error(QX4_SQL_IO, "the database folder " + folder + " cannot be read: " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec)
            throw Qx4Error(QX4_SQL_IO, "the database folder " + folder + " cannot be read: " + ec.message());
        const std::string rel = fs::relative(it->path(), folder).generic_string();
        // The depth test limits the exclusion to the top level: "logs/x" is left out,
        // "data/logs/x" is kept.
        if (it.depth() == 0 && (rel == "logs" || rel[0] == '.')) {
            // Without this the walk would enter the skipped folder, and its files, now at depth 1,
            // would be listed.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(rel);
    }
    // The walk's order is unspecified; sorting makes the order of files in the image repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

ImageWriter::ImageWriter(std::string folder, std::vector<std::string> files)
    : folder_(std::move(folder)), files_(std::move(files)) {
    pending_ = "QX4I";
    kvz::bytes::appendLE32(pending_, kImageVersion);
    for (const std::string& f : files_) {
        struct stat st {};
        if (::stat((folder_ + "/" + f).c_str(), &st) == 0) dataSize_ += static_cast<uint64_t>(st.st_size);
    }
}

ImageWriter::~ImageWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Opens the next file and queues its header, or queues the end mark after the last file and
// returns false. It must not run again after that, or a second end mark would follow.
bool ImageWriter::startNext() {
    if (next_ >= files_.size()) {
        kvz::bytes::appendLE32(pending_, 0);
        ended_ = true;
        return false;
    }
    const std::string& name = files_[next_++];
    const std::string path = folder_ + "/" + name;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw ioError("cannot open", path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw ioError("cannot read", path);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    kvz::bytes::appendLE32(pending_, static_cast<uint32_t>(name.size()));
    pending_ += name;
    kvz::bytes::appendLE32(pending_, static_cast<uint32_t>(st.st_mode & 07777));
    kvz::bytes::appendLE64(
        pending_,
        static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
    kvz::bytes::appendLE64(pending_, static_cast<uint64_t>(st.st_size));
    // The header has announced this size, so no more than this is sent even if the file grows
    // while it is read.
    left_ = static_cast<uint64_t>(st.st_size);
    return true;
}

// Headers may be split between calls. With capacity 10 and a first file named "a", the first call
// gives the 8 bytes of mark and version and 2 of the file's 25 header bytes; the other 23 wait in
// pending_.
size_t ImageWriter::fill(char* buffer, size_t capacity) {
    size_t used = 0;
    while (used < capacity) {
        if (!pending_.empty()) {
            const size_t n = std::min(pending_.size(), capacity - used);
            std::memcpy(buffer + used, pending_.data(), n);
            pending_.erase(0, n);
            used += n;
            continue;
        }
        if (fd_ >= 0 && left_ > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, capacity - used));
            const ssize_t n = ::read(fd_, buffer + used, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ioError("cannot read", folder_ + "/" + files_[next_ - 1]);
            // The stream cannot go on here: the reader would take the next file's header for the
            // missing data.
            if (n == 0)
                throw Qx4Error(QX4_SQL_IO, "the file " + files_[next_ - 1] + " shrank during the backup");
            used += static_cast<size_t>(n);
            left_ -= static_cast<uint64_t>(n);
            continue;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // When startNext queues the end mark, pending_ is not empty and the loop goes on to hand
        // it out. Only the pass after that finds ended_ set and nothing pending.
        if (ended_ || !startNext()) {
            if (pending_.empty()) break;
        }
    }
    return used;
}

ImageReader::ImageReader(std::string target) : target_(std::move(target)) {}

ImageReader::~ImageReader() {
    if (fd_ >= 0) ::close(fd_);
}

void ImageReader::feed(const char* data, size_t size) {
    while (size > 0) {
        if (state_ == State::Ended) throw damaged("bytes after the end mark");
        if (state_ == State::Data) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size));
            writeData(data, n);
            data += n;
            size -= n;
            left_ -= n;
            if (left_ == 0) endFile();
            continue;
        }
        // A header may arrive in pieces: if 20 bytes are needed and 12 are here, buf_ keeps them
        // until a later buffer brings the other 8.
        const size_t n = std::min(need_ - buf_.size(), size);
        buf_.append(data, n);
        data += n;
        size -= n;
        if (buf_.size() == need_) header();
    }
}

// Runs once buf_ holds exactly need_ bytes, and sets the state and the count for the next piece.
void ImageReader::header() {
    switch (state_) {
        case State::Magic:
            if (buf_.compare(0, 4, "QX4I") != 0) throw damaged("no image mark");
            if (kvz::bytes::getLE32(buf_.data() + 4) != kImageVersion) throw damaged("unknown version");
            state_ = State::NameLength;
            need_ = 4;
            break;
        case State::NameLength: {
            const uint32_t len = kvz::bytes::getLE32(buf_.data());
            if (len == 0) {
                state_ = State::Ended;
                break;
            }
            if (len > kMaxName) throw damaged("a name of " + std::to_string(len) + " bytes");
            state_ = State::Name;
            need_ = len;
            break;
        }
        case State::Name:
            name_ = buf_;
            if (!safeRelative(name_)) throw damaged("the name \"" + name_ + "\" leaves the folder");
            state_ = State::Fields;
            // 4 bytes of mode, 8 of mtime and 8 of size.
            need_ = 20;
            break;
        case State::Fields: {
            mode_ = kvz::bytes::getLE32(buf_.data()) & 07777;
            mtime_ = static_cast<int64_t>(kvz::bytes::getLE64(buf_.data() + 4));
            size_ = left_ = kvz::bytes::getLE64(buf_.data() + 12);
            const std::string path = target_ + "/" + name_;
            std::error_code ec;
            fs::create_directories(fs::path(path).parent_path(), ec);
            // O_EXCL refuses a name that occurs twice or exists in the target already. The file
            // stays private to its owner until endFile applies the recorded mode.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0) throw ioError("cannot create", path);
            state_ = State::Data;
            // An empty file has no data to wait for. The state is set before this because endFile
            // moves it on to the next name length.
            if (left_ == 0) endFile();
            break;
        }
        default:
            break;
    }
    buf_.clear();
}

// Cuts the data at multiples of 64 KiB in the file, whatever the buffer sizes are, and seeks over
// pieces that are all zeros. With 60000 bytes written and 10000 given, the pieces are 5536 and
// 4464 bytes.
void ImageReader::writeData(const char* data, size_t size) {
    constexpr size_t kBlock = 64 * 1024;
    static const char zeros[kBlock] = {};
    while (size > 0) {
        const uint64_t at = written_;
        size_t n = std::min(size, kBlock - static_cast<size_t>(at % kBlock));
        if (std::memcmp(data, zeros, n) == 0) {
            if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) throw ioError("cannot write", name_);
        } else {
            for (size_t off = 0; off < n;) {
                const ssize_t w = ::write(fd_, data + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) throw ioError("cannot write", target_ + "/" + name_);
                off += static_cast<size_t>(w);
            }
        }
        data += n;
        size -= n;
        written_ += n;
    }
}

void ImageReader::endFile() {
    // Seeking alone does not extend a file, so one that ends in skipped zeros gets its full length
    // only here.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
        throw ioError("cannot write", target_ + "/" + name_);
    ::fchmod(fd_, mode_);
    // Set after the last write, which would otherwise change the modification time again; the
    // access time is left alone.
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(mtime_ / 1000000000), static_cast<long>(mtime_ % 1000000000)}};
    ::futimens(fd_, times);
    ::close(fd_);
    fd_ = -1;
    // writeData derives its block borders from this, so each file must start at 0.
    written_ = 0;
    ++files_;
    state_ = State::NameLength;
    need_ = 4;
}

void ImageReader::finish() {
    if (state_ != State::Ended) throw damaged("it ends before its end mark");
}

}  // namespace kvz::qx4db
