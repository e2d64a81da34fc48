/*
 * Notices when two restore targets of one run lead to the same file. Each file is reduced to an
 * identity of device, inode and birth time, and a claim ties that identity to the text of its
 * claimant in a map. claim, claimOpened and forget all pass through underLedger, which holds a
 * mutex and, where a ledger is named, also locks a log file shared between processes and replays
 * its new lines first. parentRun names that ledger after the parent process, so the processes it
 * started share their claims.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/os/env.h"
#include "platform/os/restore-target.h"
#include "platform/os/restore-walk.h"

namespace kvz::os {

namespace {

// An inode number can be used again after a file is deleted; the birth time tells the new file
// from the old one.
RunTargets::Identity identityAt(int folder, const char* name, int flags) {
    struct statx st {};
    if (::statx(folder, name, flags, STATX_INO | STATX_BTIME, &st) != 0)
        throwLastError("cannot examine a restore target");
    RunTargets::Identity id;
    // The major number fills the upper 32 bits and the minor the lower: device 8:1 gives 8 * 2^32
    // + 1 = 34359738369.
    id.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    id.inode = st.stx_ino;
    // statx succeeds even where the file system has no birth time, so the mask decides; without it
    // born keeps its default.
    if (st.stx_mask & STATX_BTIME)
        id.born = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    return id;
}

// Turns any bytes into one word without blanks, line breaks or slashes, fit for a ledger field or
// a file name: "a b" becomes "612062".
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte above 127 does not shift to a negative index.
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of hex, two digits at a time. An odd last digit is dropped, and std::stoi throws on
// a pair that does not begin as a number.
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
    // The process name stands in parentheses and may itself hold blanks or ')', so the fields are
    // counted from the last one.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first field here is the third of the line, so i == 19 is field 22, the start time.
    for (int i = 0; i < 20 && fields >> field; ++i) {
        if (i == 19) return field;
    }
    return {};
}

[[noreturn]] void ledgerFailed(const std::string& what) {
    // Taken first, before the string work below can change errno.
    const int code = errno;
    throw LedgerError(code, what + ": " + systemErrorText(code));
}

// The private folder of the user's ledgers (its path in `path`); throws LedgerError where it
// cannot be had safely: never one of another user or open to others.
int ledgerFolder(std::string& path) {
    const std::string tmp = Env::standard().environmentValue("TMPDIR").value_or("/tmp");
    // value_or covers only an unset TMPDIR; one set to nothing falls back to /tmp here.
    path = (tmp.empty() ? std::string("/tmp") : tmp) + "/kvz-run-targets-" + std::to_string(::geteuid());
    const std::string what = "cannot use the folder of restore ledgers " + path;
    // A folder left by an earlier run is fine; whose it is gets checked below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ledgerFailed(what);
    // Opened before it is examined, so that the checks and the later openat calls concern the same
    // folder even if the name is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ledgerFailed(what);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        ledgerFailed(what);
    }
    // Any permission bit for group or others refuses the folder: 0700 passes, 0750 does not.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        throw LedgerError(
            EACCES, what + ": it belongs to user " + std::to_string(st.st_uid) + " or is open to others");
    }
    return fd;
}

// Removes the ledgers of runs whose process has ended.
void pruneLedgers(int folder) {
    // closedir also closes the descriptor given to fdopendir; the copy keeps the caller's folder
    // open. Pruning is optional, so failures here just end it.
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
        // The pid alone could belong to a newer process, so the start time must match too. In
        // "812-5533-6162" the dashes are at 3 and 8, which cuts out "5533"; without a second dash
        // the rest of the name is taken.
        if (pid > 0 && startOf(pid) == name.substr(dash + 1, end == std::string::npos ? end : end - dash - 1))
            continue;
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::closedir(dir);
}

}  // namespace

// An empty ledger name means no file: the claims then live in this object's map alone.
RunTargets::RunTargets(std::string ledger) : ledger_(std::move(ledger)) {}

RunTargets& RunTargets::process() {
    static RunTargets run;
    return run;
}

// A throw in the initialiser leaves the static unset, so the next call tries again; once it
// succeeds, the same object serves until the process ends.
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
        // Never deleted, so the object and its folder descriptor stay usable as long as the
        // process runs. Parent 812 started at 5533 with the run id "ab" gives the ledger
        // "812-5533-6162".
        auto* shared =
            new RunTargets(std::to_string(parent) + "-" + start + (run.empty() ? "" : "-" + hex(run)));
        shared->folder_ = folder;
        shared->folderPath_ = path;
        return *shared;
    }();
    return run;
}

RunTargets::Identity RunTargets::identityOf(int fd) {
    // The empty name with AT_EMPTY_PATH examines the open file itself, without walking a path
    // again.
    return identityAt(fd, "", AT_EMPTY_PATH);
}

// The ledger is a log of lines, appended under the lock: "c device inode born made who-in-hex" for a
// claim, "f device inode born" for a file forgotten. Each process reads what others appended since
// it last looked, so a claim costs the lines that are new to it.
void RunTargets::catchUp(int fd) {
    // Must run under the ledger's lock, as the size taken here bounds what is read.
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
    // Only whole lines are taken. If the last newline of the new text is at index 6, read_ moves
    // on by 7 and the tail is read again next time.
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
            // Lines are replayed in file order, so a claim written after a forget counts again.
            entries_.erase(id);
        } else if (kind == "c" && fields >> made >> who) {
            // emplace leaves an existing entry alone: the first claim of a file wins.
            entries_.emplace(id, Entry{unhex(who), made != 0});
        }
    }
}

// Needs the lock and a catchUp before it: read_ then moves past the new line without skipping a
// whole line of another process.
void RunTargets::append(int fd, const std::string& line) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) ledgerFailed("cannot write the restore ledger " + ledgerPath());
    for (size_t done = 0; done < line.size();) {
        const ssize_t n =
            ::pwrite(fd, line.data() + done, line.size() - done, end + static_cast<off_t>(done));
        // A write of 0 bytes sets no errno, so one is supplied for the message.
        if (n == 0) errno = ENOSPC;
        if (n <= 0) ledgerFailed("cannot write the restore ledger " + ledgerPath());
        done += static_cast<size_t>(n);
    }
    read_ = end + static_cast<off_t>(line.size());
}

// Runs f with the ledger's descriptor, or -1 where there is no ledger. The mutex keeps out other
// threads, the flock other processes. f must not come back here: a second flock through a new
// descriptor would wait for the first.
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

// The ledger line is written before the map entry, so a failed append leaves no claim that only
// this process knows. A repeated claim by the same claimant reports made if either claim did, but
// the stored entry stays as it was.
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
        // Opening runs under the lock too, so no other process sharing the ledger can claim
        // between the file's making and its claim. The descriptor is not closed here.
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

std::string startOfProcess(pid_t pid) {
    return startOf(pid);
}

}  // namespace kvz::os
