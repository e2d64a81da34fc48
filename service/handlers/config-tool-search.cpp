// The configuration-file search: every name below a folder that matches a pattern.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "framework/text/wide.h"
#include "service/handlers/config-tool-access.h"
#include "service/handlers/config-tool-handlers.h"

namespace kestel {

namespace {

struct FixedPattern {
    const char* pattern;
    const std::u16string Cfg_SearchResult_Message::*label;
};

// The index ties pattern, collected text and label together, and the table order is the order of
// the answers. The escaped dot and the end anchor make "a.utl" match but not "a.utl.bak".
const std::array<FixedPattern, 3> kFixedPatterns{{
    {R"(.*\.sap$)", &Cfg_SearchResult_Message::labelSap},
    {R"(.*\.utl$)", &Cfg_SearchResult_Message::labelUtl},
    {R"(.*\.opt$)", &Cfg_SearchResult_Message::labelOpt},
}};

// Closes the stream also when matches throws in the middle of a walk; closedir ends the descriptor
// under it too.
class DirCloser {
  public:
    explicit DirCloser(DIR* d) : d_(d) {}
    ~DirCloser() {
        if (d_) ::closedir(d_);
    }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;
    DIR* get() const { return d_; }

  private:
    DIR* d_;
};

}  // namespace

void Cfg_Search_MessageHandler::setPattern(std::string pattern) {
    patternText_ = std::move(pattern);
    // Drops the form compiled from the previous pattern, which matches would otherwise go on
    // using.
    pattern_.reset();
}

bool Cfg_Search_MessageHandler::matches(const std::string& name) {
    // A refused pattern throws here, at the first name tested, so a walk that meets no file or
    // folder does not report it.
    if (!pattern_) pattern_.emplace(patternText_);
    return pattern_->matches(name);
}

std::string Cfg_Search_MessageHandler::searchDirectory(const std::string& shown, int folder) {
    std::string result;
    DirCloser dir(folder < 0 ? nullptr : ::fdopendir(folder));
    if (dir.get() == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it is still
        // ours to close.
        if (folder >= 0) ::close(folder);
        return result;
    }
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are judged as links, so they are neither listed nor entered; an entry that
        // vanished meanwhile is skipped.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool isDir = S_ISDIR(st.st_mode);
        // The pattern sees the bare name, not the path. With shown "/cfg" the name "a.utl" adds
        // "/cfg/a.utl" and a line feed. Folders can be listed too, even those with a leading dot,
        // which are not entered.
        if ((S_ISREG(st.st_mode) || isDir) && matches(name)) result += shown + "/" + name + "\n";
        // Entered through the folder's descriptor: a folder swapped for a link is not followed.
        if (isDir && name[0] != '.')
            result += searchDirectory(
                shown + "/" + name,
                ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return result;
}

void Cfg_Search_MessageHandler::work(OKR_MessageBlock& block) {
    Cfg_Search_Message request;
    block.decodeMessage(request);
    const std::string dirText = kvz::toMultibyte(request.getDirName());
    setPattern(kvz::toMultibyte(request.getPattern()));

    if (dirText.empty() && patternText_.empty()) {
        std::array<std::string, kFixedPatterns.size()> collected;
        const auto folders = configToolFolders();
        for (const auto& folder : folders) {
            for (size_t i = 0; i < kFixedPatterns.size(); ++i) {
                setPattern(kFixedPatterns[i].pattern);
                // The root is shown as an empty prefix, giving "/a.utl" and not "//a.utl". A walk
                // closes its descriptor, so each pattern needs a fresh one.
                collected[i] +=
                    searchDirectory(folder == "/" ? "" : folder, openAllowed(folder, O_RDONLY | O_DIRECTORY));
            }
        }
        for (size_t i = 0; i < kFixedPatterns.size(); ++i) {
            Cfg_SearchResult_Message answer;
            answer.setType(answer.*(kFixedPatterns[i].label));
            answer.setResult(kvz::fromMultibyte(collected[i]));
            answer.sendToSocket(getSocket());
        }
        return;
    }

    std::string result;
    // An empty folder is the root; the walk joins names to the folder text as given.
    const auto start = allowedToolPath(dirText.empty() ? std::string("/") : dirText);
    // A refused or unopenable folder leaves the result empty, and the answer still goes out.
    if (start) result = searchDirectory(dirText, openAllowed(*start, O_RDONLY | O_DIRECTORY));
    Cfg_SearchResult_Message answer;
    answer.setType(request.getPattern());
    answer.setResult(kvz::fromMultibyte(result));
    answer.sendToSocket(getSocket());
}

}  // namespace kestel
