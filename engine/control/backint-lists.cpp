// The backint parameter file: the call's parameters and a copy of its input list, written into
// the run's backup-id file.
//
// The output file is updated in place (never truncated: a longer old file keeps its tail) or
// created with mode 0600; a symbolic link in its place is refused. Both files are byte streams.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/text/wide.h"

namespace {

constexpr size_t kPieceLength = 2048;

class FileCloser {
  public:
    explicit FileCloser(FILE* file) : file_(file) {}
    ~FileCloser() {
        if (file_) std::fclose(file_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    FILE* get() const { return file_; }

  private:
    FILE* file_;
};

// The file opened for update from its start, or created empty; null when neither works.
FILE* openOutput(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "r+b");
    if (!file) ::close(fd);
    return file;
}

std::string valueOrDash(const std::u16string& value) {
    return value.empty() ? std::string("-") : kvz::narrow(value);
}

// The next piece of the input list: up to and with a line feed, at most kPieceLength bytes; false
// at the end of the file.
bool readPiece(FILE* in, std::string& piece) {
    piece.clear();
    int c = 0;
    while (piece.size() < kPieceLength && (c = std::getc(in)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

void write(FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

int ZOLT_Control::readBackintFiles() {
    FileCloser out(openOutput(kvz::toMultibyte(stat_info.idsfile)));
    if (!out.get()) {
        okr_log_msgid(zuq::ZUQ0061W, LOG_context_, originator(), stat_info.idsfile);
        return 1;
    }
    FileCloser in(std::fopen(kvz::toMultibyte(stat_info.infile).c_str(), "rbe"));
    if (!in.get()) {
        okr_log_msgid(zuq::ZUQ0062E, LOG_context_, originator(), stat_info.infile);
        return 1;
    }
    write(out.get(), ">>> backint_data\nBID " + kvz::narrow(stat_info.runid) + "\nUTL " +
                         kvz::toMultibyte(stat_info.profile) + "\nINF " + kvz::toMultibyte(stat_info.infile) +
                         "\nEBT " + valueOrDash(stat_info.bitype) + "\nEBC " +
                         valueOrDash(stat_info.bicaller) + "\nEBB " + valueOrDash(stat_info.bibackup) +
                         "\nEBR " + valueOrDash(stat_info.birequest) +
                         "\n<<< backint_data\n\n>>> input_file\n");
    std::string piece;
    while (readPiece(in.get(), piece)) write(out.get(), "INL " + piece);
    write(out.get(), "<<< input_file\n");
    return 0;
}
