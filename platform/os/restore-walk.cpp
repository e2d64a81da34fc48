/*
 * Resolves a path without letting the kernel follow links: at_ holds the folder reached so far and
 * names_ the names still to walk. The text of a link that may be followed goes to the front of
 * names_, so the names it brings pass the same tests as those of the path. reachTarget() walks to
 * the last name and opens it, or makes it when asked; makeRestoreFolders() walks every name as a
 * folder and makes the missing ones. A Walk serves one path once, because finish() gives at_ away
 * with the result.
 */
#include "platform/os/restore-walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/restore-target.h"

namespace kvz::os {

// For follower 1000 and root's folder of mode 01777, root's link passes by the owner test, while a
// link of user 1001 fails, since 01777 & 022 is not zero. In root's folder of mode 0755 the same
// link passes. The sticky bit plays no part here.
bool mayFollowLink(uid_t linkOwner, uid_t follower, uid_t folderOwner, mode_t folderMode) {
    if (linkOwner == follower || linkOwner == folderOwner) return true;
    return (folderMode & (S_IWGRP | S_IWOTH)) == 0;
}

// Regular files are judged more mildly than other kinds. With writer 1000, a file of user 1001 in
// root's folder of mode 0775 may be written, as the folder is not sticky, but a FIFO of user 1001
// there may not; at mode 01777 both are refused.
bool mayWriteFile(mode_t fileMode, uid_t fileOwner, uid_t writer, uid_t folderOwner, mode_t folderMode) {
    if (fileOwner == writer || fileOwner == folderOwner) return true;
    const bool othersWrite = (folderMode & (S_IWGRP | S_IWOTH)) != 0;
    if (S_ISREG(fileMode)) return (folderMode & S_ISVTX) == 0 || !othersWrite;
    return !othersWrite;
}

// Takes over the descriptor: the caller must not close it afterwards.
TargetEntry::TargetEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}

// The assignment closes nothing here, because folder_ starts at -1 by its default initializer.
TargetEntry::TargetEntry(TargetEntry&& other) noexcept {
    *this = std::move(other);
}

TargetEntry& TargetEntry::operator=(TargetEntry&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first, and the source is left at -1, so each
        // descriptor has one owner and is closed once.
        if (folder_ >= 0) ::close(folder_);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

TargetEntry::~TargetEntry() {
    if (folder_ >= 0) ::close(folder_);
}

int TargetEntry::remove() const {
    if (folder_ < 0) {
        errno = EBADF;
        return -1;
    }
    // With flags 0 a link is removed itself, not what it points to, and a folder is not removed.
    return ::unlinkat(folder_, name_.c_str(), 0);
}

namespace {

// A name that keeps changing under the walk is given up after this many looks.
constexpr int kMaxLooks = 4;

// The names of a path or a link's text; "" and "." drop out, ".." stays.
void prependNames(std::deque<std::string>& names, const std::string& text) {
    // The parts are gathered in order and inserted in one go, so they come before the names left.
    // With "c" left, the text "a//./b" gives a, b, c.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(pos, end - pos);
        if (!name.empty() && name != ".") parts.push_back(std::move(name));
        pos = end + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

// The walk of one path: `at` is the folder reached so far.
class Walk {
  public:
    Walk(const std::string& path, bool makeFolders, mode_t folderMode)
        : path_(path), make_(makeFolders), folderMode_(folderMode), euid_(::geteuid()) {
        // Names reach the system calls as C strings, which end at the first NUL, so "a\0b" would
        // be walked as "a".
        if (path.find('\0') != std::string::npos) throw OsError(EINVAL, "a name holds a NUL: " + path);
        // A trailing "/" or "." names the folder itself, which is no file.
        last_ = path.empty() || path.back() == '/' ? "." : path.substr(path.rfind('/') + 1);
        // Splitting drops a trailing "/" or ".", so "dir/" leaves the single name "dir"; only
        // last_ still tells that a folder was meant.
        prependNames(names_, path);
        startAt(!path.empty() && path.front() == '/');
    }

    // Walks every name but the last; false when the last name is a folder name ("..").
    void toLastFolder() {
        while (names_.size() > 1) {
            const std::string name = names_.front();
            // The name is taken off before the step, because a link puts its own names at the
            // front.
            names_.pop_front();
            folderStep(name);
        }
    }

    // Opens the last name for writing.
    ReachedTarget openLast(int flags, mode_t mode, bool make) {
        // Each further round stands for one link at the last name. For "d/l" with l pointing to
        // "x/y", the first round enters d and reads l, the second enters x and opens y. kMaxLinks
        // ends a loop of links.
        for (;;) {
            toLastFolder();
            // No names are left for paths such as "/" or ".". The tests of last_ hold on every
            // round, so "dir/" is refused as a folder without looking at what dir is.
            if (names_.empty() || names_.front() == ".." || last_ == "." || last_ == "..")
                throw OsError(EISDIR, "cannot write a folder: " + path_);
            const std::string name = names_.front();
            if (lastStep(name, flags, mode, make)) return std::move(result_);
        }
    }

    // Walks every name as a folder, making the missing ones.
    void allFolders() {
        while (!names_.empty()) {
            const std::string name = names_.front();
            names_.pop_front();
            folderStep(name);
        }
    }

  private:
    void startAt(bool absolute) {
        // O_PATH needs no read permission on the folder, so one that may only be searched can be
        // walked too.
        const int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throwLastError("cannot open the start of " + path_);
        at_.reset(fd);
    }

    struct stat folderStat() const {
        struct stat st {};
        if (::fstat(at_.get(), &st) != 0) throwLastError("cannot examine a folder of " + path_);
        return st;
    }

    // A link examined through its own descriptor: followed under the rule, its text put in front
    // of the names left.
    void follow(int link, const struct stat& st, const std::string& name) {
        // The folder is examined at the moment of the decision and through at_, so the mode and
        // owner are those of the folder the link was found in.
        const struct stat folder = folderStat();
        if (!mayFollowLink(st.st_uid, euid_, folder.st_uid, folder.st_mode))
            throw TargetRefused(path_ + ": the link '" + name + "' of user " + std::to_string(st.st_uid) +
                                " stands in a folder that others can write");
        if (++links_ > kMaxLinks) throw OsError(ELOOP, "too many links in " + path_);
        // One byte more than the length seen makes a longer text noticeable: for a length of 11
        // the buffer holds 12, and 12 bytes read mean the text may be cut. Some file systems
        // report a length of 0 for links, hence the 255.
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        // The empty name reads the link behind the descriptor, the one whose owner was just
        // tested, even if the name stands for something else by now.
        const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
        if (n < 0) throwLastError("cannot read the link '" + name + "' of " + path_);
        if (static_cast<size_t>(n) >= text.size())
            throw OsError(EAGAIN, path_ + " changed while it was opened");
        text.resize(static_cast<size_t>(n));
        if (text.empty()) throw OsError(ENOENT, "an empty link in " + path_);
        prependNames(names_, text);
        // A relative text goes on from at_, which is still the folder the link stands in.
        if (text.front() == '/') startAt(true);
        // A link to "/" or "." may leave no name; "." then stands for the folder reached.
        if (names_.empty()) names_.push_back(".");
    }

    void folderStep(const std::string& name) {
        for (int look = 0;; ++look) {
            if (look >= kMaxLooks) throw OsError(EAGAIN, path_ + " changed while it was opened");
            if (name == "..") {
                // The parent is that of the folder really reached, so after a link to "/x/y" a
                // ".." leads to /x, not back to where the link stood.
                const int up = ::openat(at_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) throwLastError("cannot open a folder of " + path_);
                at_.reset(up);
                return;
            }
            Fd fd(::openat(at_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                if (errno != ENOENT || !make_)
                    throwLastError("cannot open the folder '" + name + "' of " + path_);
                // EEXIST means that another process made the name meanwhile. Made here or there,
                // the folder is not entered unexamined: the next look opens and tests it like any
                // other.
                if (::mkdirat(at_.get(), name.c_str(), folderMode_) != 0 && errno != EEXIST)
                    throwLastError("cannot make the folder '" + name + "' of " + path_);
                continue;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) throwLastError("cannot examine '" + name + "' of " + path_);
            if (S_ISDIR(st.st_mode)) {
                at_.reset(fd.release());
                return;
            }
            if (!S_ISLNK(st.st_mode)) throw OsError(ENOTDIR, "'" + name + "' of " + path_ + " is no folder");
            follow(fd.get(), st, name);
            return;
        }
    }

    // True with the result; false when the name was a link, whose text is to be walked now.
    bool lastStep(const std::string& name, int flags, mode_t mode, bool make) {
        // Never waits in the open (a FIFO without a reader); the caller clears it unless asked for.
        flags = (flags & ~(O_DIRECT | O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        // A name that vanishes, appears or is swapped between two calls starts a new look with all
        // tests repeated, so no verdict on an earlier entry carries over to a later one.
        for (int look = 0;; ++look) {
            if (look >= kMaxLooks) throw OsError(EAGAIN, path_ + " changed while it was opened");
            Fd seen(::openat(at_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (seen.get() < 0) {
                if (errno != ENOENT) throwLastError("cannot open " + path_);
                // Set only by a link at the last name; links among the folders before it do not
                // keep a new file from being made.
                if (throughLink_)
                    throw TargetRefused(path_ + ": a link names nothing, and nothing is made through it",
                                        ENOENT);
                // The result then has no descriptor and created is false, but its entry holds the
                // folder and the free name, so the caller can act on them.
                if (!make) return finish(Fd(), name, false);
                // O_EXCL fails on anything standing at the name, a dangling link included, so
                // success proves the file is new.
                Fd fd(::openat(at_.get(), name.c_str(), flags | O_CREAT | O_EXCL, mode));
                if (fd.get() >= 0) return finish(std::move(fd), name, true);
                if (errno != EEXIST) throwLastError("cannot make " + path_);
                continue;
            }
            struct stat st {};
            if (::fstat(seen.get(), &st) != 0) throwLastError("cannot examine " + path_);
            if (S_ISLNK(st.st_mode)) {
                // The link's own name must go before its text is put in front, or it would be
                // walked again after it.
                names_.pop_front();
                follow(seen.get(), st, name);
                throughLink_ = true;
                return false;
            }
            const struct stat folder = folderStat();
            if (!mayWriteFile(st.st_mode, st.st_uid, euid_, folder.st_uid, folder.st_mode))
                throw TargetRefused(path_ + ": " + kindOf(st.st_mode) + " '" + name + "' of user " +
                                    std::to_string(st.st_uid) + " stands in a " +
                                    (S_ISREG(st.st_mode) ? "sticky " : "") + "folder that others can write");
            if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, "cannot write a folder: " + path_);
            Fd fd(::openat(at_.get(), name.c_str(), flags));
            if (fd.get() < 0) {
                if (errno == ELOOP || errno == ENOENT || errno == EISDIR)
                    continue;  // changed since: look again
                throwLastError("cannot open " + path_);
            }
            struct stat now {};
            if (::fstat(fd.get(), &now) != 0) throwLastError("cannot examine " + path_);
            // `seen` is still open, so its inode number cannot pass to another file meanwhile;
            // equal device and inode therefore prove that the file opened is the one judged.
            if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;  // swapped since: look again
            result_.st = now;
            return finish(std::move(fd), name, false);
        }
    }

    static std::string kindOf(mode_t mode) {
        if (S_ISREG(mode)) return "the file";
        if (S_ISFIFO(mode)) return "the FIFO";
        if (S_ISSOCK(mode)) return "the socket";
        if (S_ISBLK(mode) || S_ISCHR(mode)) return "the device";
        if (S_ISDIR(mode)) return "the folder";
        return "the entry";
    }

    bool finish(Fd fd, const std::string& name, bool created) {
        // Only a file just made is examined here; for an existing one lastStep() has already
        // stored the state.
        if (created && ::fstat(fd.get(), &result_.st) != 0) throwLastError("cannot examine " + path_);
        result_.created = created;
        result_.fd = std::move(fd);
        // The folder's descriptor passes to the entry, so later work on the name starts from the
        // folder reached and not from the path.
        result_.entry = TargetEntry(at_.release(), name);
        return true;
    }

    // A reference, so the caller's string must outlive the Walk.
    const std::string& path_;
    const bool make_;
    const mode_t folderMode_;
    const uid_t euid_;
    // The last name as the caller wrote it, "." for an empty path or a trailing "/"; following
    // links does not change it.
    std::string last_;
    std::deque<std::string> names_;
    Fd at_;
    // Counts over the whole path, links among the folders and at the last name together.
    int links_ = 0;
    bool throughLink_ = false;
    ReachedTarget result_;
};

}  // namespace

ReachedTarget reachTarget(const std::string& path, int flags, mode_t mode, bool make) {
    // Folders are never made on this road, so the folder mode of 0 goes unused; `make` concerns
    // the last name alone.
    Walk walk(path, false, 0);
    return walk.openLast(flags, mode, make);
}

void makeRestoreFolders(const std::string& folder, mode_t mode) {
    Walk walk(folder, true, mode);
    // An empty path has no names, so nothing is made. If a later name fails, the folders already
    // made stay.
    walk.allFolders();
}

}  // namespace kvz::os
