#include "platform/os/restore-target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/os/env.h"

namespace kvz::os {

bool mayFollowLink(uid_t linkOwner, uid_t follower, uid_t folderOwner, mode_t folderMode) {
    if (linkOwner == follower || linkOwner == folderOwner) return true;
    return (folderMode & (S_IWGRP | S_IWOTH)) == 0;
}

bool mayWriteFile(mode_t fileMode, uid_t fileOwner, uid_t writer, uid_t folderOwner, mode_t folderMode) {
    if (fileOwner == writer || fileOwner == folderOwner) return true;
    const bool othersWrite = (folderMode & (S_IWGRP | S_IWOTH)) != 0;
    if (S_ISREG(fileMode)) return (folderMode & S_ISVTX) == 0 || !othersWrite;
    return !othersWrite;
}

TargetEntry::TargetEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}

TargetEntry::TargetEntry(TargetEntry&& other) noexcept {
    *this = std::move(other);
}

TargetEntry& TargetEntry::operator=(TargetEntry&& other) noexcept {
    if (this != &other) {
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
    return ::unlinkat(folder_, name_.c_str(), 0);
}

namespace {

RunTargets::Identity identityAt(int folder, const char* name, int flags) {
    struct statx st {};
    if (::statx(folder, name, flags, STATX_INO | STATX_BTIME, &st) != 0)
        throwLastError("cannot examine a restore target");
    RunTargets::Identity id;
    id.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    id.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME)
        id.born = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    return id;
}

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The start time of process pid (clock ticks since boot), empty when it runs no longer.
std::string startOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
        if (i == 19) return field;
    }
    return {};
}

[[noreturn]] void ledgerFailed(const std::string& what) {
    const int code = errno;
    throw LedgerError(code, what + ": " + systemErrorText(code));
}

// The private folder of the user's ledgers (its path in `path`); throws LedgerError where it
// cannot be had safely: never one of another user or open to others.
int ledgerFolder(std::string& path) {
    const std::string tmp = Env::standard().environmentValue("TMPDIR").value_or("/tmp");
    path = (tmp.empty() ? std::string("/tmp") : tmp) + "/kvz-run-targets-" + std::to_string(::geteuid());
    const std::string what = "cannot use the folder of restore ledgers " + path;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ledgerFailed(what);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ledgerFailed(what);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        ledgerFailed(what);
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        throw LedgerError(
            EACCES, what + ": it belongs to user " + std::to_string(st.st_uid) + " or is open to others");
    }
    return fd;
}

// Removes the ledgers of runs whose process has ended.
void pruneLedgers(int folder) {
    const int copy = ::dup(folder);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const size_t dash = name.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.substr(0, dash).c_str()));
        const size_t end = name.find('-', dash + 1);
        if (pid > 0 && startOf(pid) == name.substr(dash + 1, end == std::string::npos ? end : end - dash - 1))
            continue;
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::closedir(dir);
}

void lockWhole(int fd, const std::string& path);

// A name that keeps changing under the walk is given up after this many looks.
constexpr int kMaxLooks = 4;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The names of a path or a link's text; "" and "." drop out, ".." stays.
void prependNames(std::deque<std::string>& names, const std::string& text) {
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
    Walk(const std::string& path, bool makeFolders, mode_t folderMode, bool staged = false)
        : path_(path), make_(makeFolders), staged_(staged), folderMode_(folderMode), euid_(::geteuid()) {
        if (path.find('\0') != std::string::npos) throw OsError(EINVAL, "a name holds a NUL: " + path);
        // A trailing "/" or "." names the folder itself, which is no file.
        last_ = path.empty() || path.back() == '/' ? "." : path.substr(path.rfind('/') + 1);
        prependNames(names_, path);
        startAt(!path.empty() && path.front() == '/');
    }

    // Walks every name but the last; false when the last name is a folder name ("..").
    void toLastFolder() {
        while (names_.size() > 1) {
            const std::string name = names_.front();
            names_.pop_front();
            folderStep(name);
        }
    }

    // Opens the last name for writing.
    RestoreTarget openLast(int flags, mode_t mode) {
        for (;;) {
            toLastFolder();
            if (names_.empty() || names_.front() == ".." || last_ == "." || last_ == "..")
                throw OsError(EISDIR, "cannot write a folder: " + path_);
            const std::string name = names_.front();
            if (lastStep(name, flags, mode)) return std::move(result_);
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
        const struct stat folder = folderStat();
        if (!mayFollowLink(st.st_uid, euid_, folder.st_uid, folder.st_mode))
            throw TargetRefused(path_ + ": the link '" + name + "' of user " + std::to_string(st.st_uid) +
                                " stands in a folder that others can write");
        if (++links_ > kMaxLinks) throw OsError(ELOOP, "too many links in " + path_);
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
        if (n < 0) throwLastError("cannot read the link '" + name + "' of " + path_);
        if (static_cast<size_t>(n) >= text.size())
            throw OsError(EAGAIN, path_ + " changed while it was opened");
        text.resize(static_cast<size_t>(n));
        if (text.empty()) throw OsError(ENOENT, "an empty link in " + path_);
        prependNames(names_, text);
        if (text.front() == '/') startAt(true);
        if (names_.empty()) names_.push_back(".");
    }

    void folderStep(const std::string& name) {
        for (int look = 0;; ++look) {
            if (look >= kMaxLooks) throw OsError(EAGAIN, path_ + " changed while it was opened");
            if (name == "..") {
                const int up = ::openat(at_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) throwLastError("cannot open a folder of " + path_);
                at_.reset(up);
                return;
            }
            Fd fd(::openat(at_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                if (errno != ENOENT || !make_)
                    throwLastError("cannot open the folder '" + name + "' of " + path_);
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
    bool lastStep(const std::string& name, int flags, mode_t mode) {
        const bool direct = (flags & O_DIRECT) != 0;
        const bool nonBlocking = (flags & O_NONBLOCK) != 0;
        // Never waits in the open (a FIFO without a reader); cleared after unless asked for.
        flags = (flags & ~(O_DIRECT | O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        for (int look = 0;; ++look) {
            if (look >= kMaxLooks) throw OsError(EAGAIN, path_ + " changed while it was opened");
            Fd seen(::openat(at_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (seen.get() < 0) {
                if (errno != ENOENT) throwLastError("cannot open " + path_);
                if (throughLink_)
                    throw TargetRefused(path_ + ": a link names nothing, and nothing is made through it",
                                        ENOENT);
                if (staged_) {
                    Fd fd(staging(name, flags, mode));
                    return finish(fd, name, true, direct, nonBlocking);
                }
                Fd fd(::openat(at_.get(), name.c_str(), flags | O_CREAT | O_EXCL, mode));
                if (fd.get() >= 0) return finish(fd, name, true, direct, nonBlocking);
                if (errno != EEXIST) throwLastError("cannot make " + path_);
                continue;
            }
            struct stat st {};
            if (::fstat(seen.get(), &st) != 0) throwLastError("cannot examine " + path_);
            if (S_ISLNK(st.st_mode)) {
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
            if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;  // swapped since: look again
            if (staged_ && S_ISREG(now.st_mode)) {
                // The data goes beside it; the file at the name stays as it is until it is whole.
                Fd data(staging(name, flags, 0600));
                result_.placed = fd.release();
                result_.staged = true;
                return finish(data, name, false, direct, nonBlocking);
            }
            if (staged_ && (S_ISBLK(now.st_mode) || S_ISCHR(now.st_mode))) lockWhole(fd.get(), path_);
            return finish(fd, name, false, direct, nonBlocking);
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

    // A staging file in the folder reached, open for reading and writing: unnamed, or under a
    // temporary name of its own (result_.temp) where the file system makes no unnamed files.
    int staging(const std::string& name, int flags, mode_t mode) {
        result_.staged = true;
        const int open = (flags & ~O_ACCMODE) | O_RDWR;
        int fd = ::openat(at_.get(), ".", open | O_TMPFILE, mode);
        if (fd >= 0) return fd;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throwLastError("cannot make " + path_);
        static std::atomic<unsigned> counter{0};
        for (int i = 0; i < kMaxLooks; ++i) {
            std::string temp = "." + name.substr(0, 200) + ".kvz-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++);
            fd = ::openat(at_.get(), temp.c_str(), open | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                result_.temp = std::move(temp);
                return fd;
            }
            if (errno != EEXIST) throwLastError("cannot make " + path_);
        }
        throw OsError(EEXIST, "cannot make a staging file for " + path_);
    }

    bool finish(Fd& fd, const std::string& name, bool created, bool direct, bool nonBlocking) {
        result_.created = created;
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now < 0) throwLastError("cannot examine " + path_);
        if (!nonBlocking && ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
            throwLastError("cannot set up " + path_);
        if (direct) {
            const int want = nonBlocking ? now : now & ~O_NONBLOCK;
            result_.direct = ::fcntl(fd.get(), F_SETFL, want | O_DIRECT) == 0;
        }
        result_.entry = TargetEntry(at_.release(), name);
        result_.fd = fd.release();
        return true;
    }

    const std::string& path_;
    const bool make_;
    const bool staged_;
    const mode_t folderMode_;
    const uid_t euid_;
    std::string last_;
    std::deque<std::string> names_;
    Fd at_;
    int links_ = 0;
    bool throughLink_ = false;
    RestoreTarget result_;
};

}  // namespace

RunTargets::RunTargets(std::string ledger) : ledger_(std::move(ledger)) {}

RunTargets& RunTargets::process() {
    static RunTargets run;
    return run;
}

RunTargets& RunTargets::parentRun() {
    // Where it cannot be had, every call says so again: never this process alone.
    static RunTargets& run = []() -> RunTargets& {
        const pid_t parent = ::getppid();
        const std::string start = startOf(parent);
        std::string path;
        const int folder = ledgerFolder(path);
        if (start.empty()) {
            ::close(folder);
            throw LedgerError(ESRCH, "cannot name the restore ledger in " + path +
                                         ": the process that started this one has ended");
        }
        pruneLedgers(folder);
        // The run's id, where the parent gives one, tells its runs apart.
        const std::string run = Env::standard().environmentValue("BACK_RUNID").value_or("");
        auto* shared =
            new RunTargets(std::to_string(parent) + "-" + start + (run.empty() ? "" : "-" + hex(run)));
        shared->folder_ = folder;
        shared->folderPath_ = path;
        return *shared;
    }();
    return run;
}

RunTargets::Identity RunTargets::identityOf(int fd) {
    return identityAt(fd, "", AT_EMPTY_PATH);
}

// The ledger is a log of lines, appended under the lock: "c device inode born made who-in-hex" for a
// claim, "f device inode born" for a file forgotten. Each process reads what others appended since
// it last looked, so a claim costs the lines that are new to it.
void RunTargets::catchUp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ledgerFailed("cannot examine the restore ledger " + ledgerPath());
    if (st.st_size < read_) {  // made anew: read it all again
        read_ = 0;
        entries_.clear();
    }
    std::string text(static_cast<size_t>(st.st_size - read_), '\0');
    for (size_t done = 0; done < text.size();) {
        const ssize_t n =
            ::pread(fd, text.data() + done, text.size() - done, read_ + static_cast<off_t>(done));
        if (n < 0) ledgerFailed("cannot read the restore ledger " + ledgerPath());
        if (n == 0) {
            text.resize(done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    const size_t whole = text.rfind('\n');
    if (whole == std::string::npos) return;
    read_ += static_cast<off_t>(whole + 1);
    std::istringstream lines(text.substr(0, whole + 1));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, who;
        Identity id;
        int made = 0;
        if (!(fields >> kind >> id.device >> id.inode >> id.born)) continue;
        if (kind == "f") {
            entries_.erase(id);
        } else if (kind == "c" && fields >> made >> who) {
            entries_.emplace(id, Entry{unhex(who), made != 0});
        }
    }
}

void RunTargets::append(int fd, const std::string& line) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) ledgerFailed("cannot write the restore ledger " + ledgerPath());
    for (size_t done = 0; done < line.size();) {
        const ssize_t n =
            ::pwrite(fd, line.data() + done, line.size() - done, end + static_cast<off_t>(done));
        if (n == 0) errno = ENOSPC;
        if (n <= 0) ledgerFailed("cannot write the restore ledger " + ledgerPath());
        done += static_cast<size_t>(n);
    }
    read_ = end + static_cast<off_t>(line.size());
}

template <class F>
auto RunTargets::underLedger(F&& f) {
    std::lock_guard lock(mutex_);
    if (ledger_.empty()) return f(-1);
    Fd fd(::openat(folder_, ledger_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) ledgerFailed("cannot open the restore ledger " + ledgerPath());
    if (::flock(fd.get(), LOCK_EX) != 0) ledgerFailed("cannot lock the restore ledger " + ledgerPath());
    catchUp(fd.get());
    return f(fd.get());  // the lock goes with the descriptor
}

namespace {
std::string fieldsOf(const RunTargets::Identity& id) {
    return std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.born);
}
}  // namespace

RunTargets::Claim RunTargets::decide(int fd, const Identity& file, const std::string& who, bool made) {
    const auto it = entries_.find(file);
    if (it != entries_.end()) {
        if (it->second.who != who) return Claim{Verdict::OtherTarget, it->second.made, file};
        return Claim{Verdict::Again, it->second.made || made, file};
    }
    if (fd >= 0) append(fd, "c " + fieldsOf(file) + " " + (made ? "1" : "0") + " " + hex(who) + "\n");
    entries_.emplace(file, Entry{who, made});
    return Claim{Verdict::First, made, file};
}

RunTargets::Claim RunTargets::claim(const Identity& file, const std::string& who, bool made) {
    return underLedger([&](int fd) { return decide(fd, file, who, made); });
}

RunTargets::Claim RunTargets::claimOpened(const std::string& who,
                                          const std::function<std::pair<int, bool>()>& open) {
    return underLedger([&](int fd) {
        const auto [target, made] = open();
        return decide(fd, identityOf(target), who, made);
    });
}

void RunTargets::forget(const Identity& file) {
    underLedger([&](int fd) {
        if (fd >= 0) append(fd, "f " + fieldsOf(file) + "\n");
        entries_.erase(file);
        return 0;
    });
}

std::string sameFileText(const std::string& path) {
    return path + ": the same file as an earlier target of this run";
}

RestoreTarget openRestoreTarget(const std::string& path, int flags, mode_t mode, TargetWrite how) {
    Walk walk(path, false, 0, how == TargetWrite::Staged);
    return walk.openLast(flags, mode);
}

RestoreTarget openRestoreTargetForRun(const std::string& path, int flags, mode_t mode, RunTargets& run,
                                      const std::string& who) {
    RestoreTarget target;
    const RunTargets::Claim c = run.claimOpened(who, [&] {
        target = openRestoreTarget(path, flags, mode, TargetWrite::Staged);
        return std::pair{target.named(), target.created};
    });
    target.identity = c.file;
    if (c.verdict == RunTargets::Verdict::OtherTarget) throw TargetRefused(sameFileText(path), EEXIST);
    return target;
}

RestoreTarget::RestoreTarget(RestoreTarget&& other) noexcept {
    *this = std::move(other);
}

RestoreTarget& RestoreTarget::operator=(RestoreTarget&& other) noexcept {
    if (this != &other) {
        this->~RestoreTarget();
        fd = std::exchange(other.fd, -1);
        created = other.created;
        direct = other.direct;
        entry = std::move(other.entry);
        identity = other.identity;
        staged = other.staged;
        placed = std::exchange(other.placed, -1);
        temp = std::move(other.temp);
        other.temp.clear();
        published = other.published;
    }
    return *this;
}

RestoreTarget::~RestoreTarget() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (placed >= 0) ::close(std::exchange(placed, -1));
    // A staging file under a name of its own goes unless it was published.
    if (!temp.empty() && !published && entry.valid()) ::unlinkat(entry.folder(), temp.c_str(), 0);
    temp.clear();
}

void copyFileData(int from, int to, uint64_t size, const std::string& path) {
    loff_t in = 0;
    loff_t out = 0;
    while (static_cast<uint64_t>(in) < size) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size - static_cast<uint64_t>(in), 0);
        if (n > 0) continue;
        if (n == 0) throw OsError(EIO, "cannot copy into " + path);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwLastError("cannot copy into " + path);
        // Across file systems that cannot copy between them: through a buffer.
        std::string buffer(1u << 20, '\0');
        while (static_cast<uint64_t>(in) < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - in));
            const ssize_t got = ::pread(from, buffer.data(), want, in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwLastError("cannot read the data for " + path);
            if (got == 0) throw OsError(EIO, "cannot read the data for " + path);
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<size_t>(got - done), out);
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) throwLastError("cannot write " + path);
                if (put == 0) throw OsError(EIO, "cannot write " + path);
                done += put;
                out += put;
            }
            in += got;
        }
    }
}

namespace {

// An exclusive lock of the whole file on its open file description, or TargetRefused when
// another holds one.
void lockWhole(int fd, const std::string& path) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno == EAGAIN || errno == EACCES) throw TargetRefused(path + ": " + kInUseReason, EBUSY);
    throwLastError("cannot lock " + path);
}

void clearDirect(int fd) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0 && (now & O_DIRECT) != 0) ::fcntl(fd, F_SETFL, now & ~O_DIRECT);
}

}  // namespace

void publishRestoreTarget(RestoreTarget& t, int& fd) {
    if (!t.staged || t.published) return;
    const std::string path = t.entry.name();
    clearDirect(fd);
    if (t.placed >= 0) {
        lockWhole(t.placed, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throwLastError("cannot examine the data for " + path);
        if (::ftruncate(t.placed, 0) != 0) throwLastError("cannot empty " + path);
        copyFileData(fd, t.placed, static_cast<uint64_t>(st.st_size), path);
        if (::fdatasync(t.placed) != 0) throwLastError("cannot flush " + path);
        // What the staging file was given: the caller set it before the data was whole.
        ::fchmod(t.placed, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(t.placed, times);
        ::close(std::exchange(fd, -1));
        fd = std::exchange(t.placed, -1);
        t.published = true;
        return;
    }
    int rc = 0;
    if (t.temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        rc = ::linkat(AT_FDCWD, self.c_str(), t.entry.folder(), path.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", t.entry.folder(), path.c_str(), AT_EMPTY_PATH);
    } else {
        rc = ::linkat(t.entry.folder(), t.temp.c_str(), t.entry.folder(), path.c_str(), 0);
    }
    if (rc != 0) {
        if (errno == EEXIST) throw TargetRefused(path + ": " + kInUseReason, EBUSY);
        throwLastError("cannot put the restored data at " + path);
    }
    t.published = true;
    if (!t.temp.empty()) ::unlinkat(t.entry.folder(), t.temp.c_str(), 0);
    t.temp.clear();
}

void makeRestoreFolders(const std::string& folder, mode_t mode) {
    Walk walk(folder, true, mode);
    walk.allFolders();
}

}  // namespace kvz::os
