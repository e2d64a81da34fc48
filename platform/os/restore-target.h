// Where a restore may write: the one place that decides it, for every program that writes
// restored files (the datamover's file stages through SequentialFile::openStaged, the classic
// agent's disk threads, the folders the service makes for an application-server restore, the
// vendor library's log-file retrieve).
//
// A target's path is walked one name at a time from a descriptor ("/" for an absolute path, the
// working folder otherwise); each name is looked at with O_PATH | O_NOFOLLOW before anything opens
// it, so nothing is followed or opened that the walk has not examined itself. At every name, the
// last one included:
// - A symbolic link is followed only when it belongs to the restoring user (the effective uid) or
//   to the owner of the folder it stands in, or when that folder is writable by its owner alone
//   (neither group- nor other-write). So the system's own links (root's, in folders only root can
//   write) are followed, and another user's link in a folder that others can write, which may have
//   been planted to send the data elsewhere, is refused. A followed link's text is walked the same
//   way, at most kMaxLinks links per path.
// At the last name, an existing entry of any other kind is judged by its owner too; one of the
// restoring user or of the folder's owner is never refused:
// - A regular file of another user is refused in a sticky folder that others can write (the
//   sticky bit with group- or other-write): it may have been made beforehand to receive the data.
// - A FIFO, socket, block or character device or folder of another user is refused in any folder
//   that others can write: no restored file is meant to go into one, and a FIFO's reader would
//   receive the data.
// - What is not refused is opened as it is: not emptied, its inode, owner and links kept. The open
//   never waits (a FIFO without a reader fails with ENXIO, a socket with ENXIO; O_NONBLOCK is kept
//   only when asked for), and a folder fails with EISDIR.
// - A missing last name is made (O_CREAT | O_EXCL, the caller's mode) in the folder reached, but
//   never through a link: a link to nothing is refused (TargetRefused, ENOENT). A missing folder
//   is made (mkdirat from its parent's descriptor) only by makeRestoreFolders.
//
// A target refused by these rules throws TargetRefused (EACCES unless said otherwise, the text says
// why): a lasting condition, not worth another try. Other failures throw OsError. Nothing is changed on a
// failure but a folder made on the way: what stood at the name is left as it was. The process's umask is
// never touched. Thread-safe.
//
// What is done after a target's examination is done on the file examined, through its descriptor
// and its device, inode and birth time, never through the name again:
// - The file opened is claimed for the run (RunTargets, openRestoreTargetForRun): a file that another target
//   of the run reached first (a hard link to it, a link to it) is refused (TargetRefused, EEXIST,
//   "the same file as an earlier target of this run") before anything of it changes; the first
//   keeps it, on every try of its own.
// - A staged target (TargetWrite::Staged; openRestoreTargetForRun always) is given `size`, the bytes
//   the data will take, and is written on one of these roads (TargetRoad), chosen at the open:
//
//   - nothing at the name: NewName;
//   - a regular file, where a staging file can be made in its folder and room is held for it
//     (size) and for the file's growth (size less what the file holds allocated): CopyInto;
//   - a regular file otherwise, where the data fits in place (the free room plus what the file
//     holds allocated): InPlace;
//   - a regular file otherwise: refused before anything of it changes (OsError, ENOSPC, the text
//     says the file is left as it was; for StagedToClaim by beginRestoreTarget, after the claim);
//   - a block or character device: Device;
//   - a FIFO or a socket: opened as it is (Unstaged).
//
//   Room is held by allocating it (fallocate, FALLOC_FL_KEEP_SIZE: no byte, size or mode of the
//   file changes); where the file system cannot allocate ahead, by the free room it tells (statvfs).
//   - NewName: the data goes into a file of its own in the folder, unnamed (O_TMPFILE) or, where
//     the file system makes none, under a temporary name (.<name>.kvz-<pid>-<start>-<n>). Publishing
//     gives it the name only then, never over what another run put there meanwhile (linkat of the
//     unnamed file; renameat2 RENAME_NOREPLACE of a temporary name, so a file system without hard
//     links is served too). A temporary name is gone on every road (published, failed, refused,
//     aborted); the names of a run that was killed are removed by the next staging under a
//     temporary name in that folder (only the restoring user's own regular files, of a process
//     that runs no longer).
//   - CopyInto: the data is staged the same way; publishing takes an exclusive lock of the
//     existing file (an open file description lock), checks the room for the copy again, writes
//     the data over it at the same offsets and cuts it to the data's size. The file keeps its inode,
//     owner, group, links and mode (the staging file's mode and times are taken over only when
//     the caller says they are the data's: TargetAttributes::FromData). A failure or abort before
//     the publish leaves the file as it was; a disk fault or a kill during the copy (a copy
//     within the file system's cache, short beside the transfer) leaves it partly new.
//   - InPlace: the existing file itself is written, under the same lock from the open (for
//     StagedToClaim: from beginRestoreTarget, after the claim) to its close, emptied then; its
//     inode, owner, group, links and mode stay. A failed write leaves it
//     incomplete: the caller says so in the file's error.
//   - Device: written in place, under the same lock from its open to its close.
//   A file whose name another restore took meanwhile, or whose lock another holds, is refused
//   (TargetRefused, EBUSY, kInUseReason) and left as it is. An abort, a refusal or a failure of
//   another run's or program's restore therefore never empties, removes or writes a file at a
//   target's name, except one that run writes in place (it holds the lock).
//
// What a target's failure costs (framework/msg/file-outcome.h, for every program that writes
// restored files, the four above): a refused target fails that file alone, once, with the file's
// line and #ERROR, counted once per request against EXITONERROR; every other file of its set and
// request is tried again without a try counted against it; the run never waits on it. Another
// lasting failure of a target (a folder at the name, a missing or unwritable folder, a name too
// long) costs that file alone in the datamover too; the classic agent fails the request on it, as
// on any target it cannot create.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/os/os-error.h"

namespace kvz::os {

constexpr int kMaxLinks = 40;

// The tests of the rule above, on their own: whether a link is followed, and whether an existing
// entry of fileMode's kind (S_IFREG, S_IFIFO, S_IFSOCK, S_IFBLK, S_IFCHR, S_IFDIR) may be opened.
bool mayFollowLink(uid_t linkOwner, uid_t follower, uid_t folderOwner, mode_t folderMode);
bool mayWriteFile(mode_t fileMode, uid_t fileOwner, uid_t writer, uid_t folderOwner, mode_t folderMode);

class TargetRefused : public OsError {
  public:
    explicit TargetRefused(const std::string& context, int code = EACCES) : OsError(code, context) {}
};

// The run's ledger of targets cannot be had or used; the text names it.
class LedgerError : public OsError {
  public:
    LedgerError(int code, const std::string& context) : OsError(code, context) {}
};

// The reason of a target that another restore holds or took meanwhile.
constexpr const char* kInUseReason = "in use by another restore";

// A name in a folder: the folder's descriptor (O_PATH) and the name. Move-only; closes the
// descriptor.
class TargetEntry {
  public:
    TargetEntry() = default;
    TargetEntry(int folder, std::string name);
    TargetEntry(TargetEntry&& other) noexcept;
    TargetEntry& operator=(TargetEntry&& other) noexcept;
    TargetEntry(const TargetEntry&) = delete;
    TargetEntry& operator=(const TargetEntry&) = delete;
    ~TargetEntry();

    bool valid() const { return folder_ >= 0; }
    int folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // Removes the name (not following it). 0, or -1 with errno.
    int remove() const;

  private:
    int folder_ = -1;
    std::string name_;
};

// The files that one restore run reached through its targets, each by device, inode and birth
// time, with the target that reached it first (`who`: the same text on every try of that target,
// different for every other target of the run) and whether the run made it. claim() decides, over
// its whole domain:
//   a file the run has not reached yet          -> First: recorded for `who`, made as given
//   a file `who` itself reached before (a retry) -> Again: made by the run if any try made it
//   a file another target of the run reached    -> OtherTarget: nothing recorded; the later target
//                                                  is refused, the first keeps the file
// forget() drops a file the run made and has removed, whose inode may name another file later.
// A run is one process (process()) or, for the classic agents, the process that started them with
// the run id it gave them (BACK_RUNID) (parentRun(): a ledger file, mode 0600, in the user's
// private folder kvz-run-targets-<uid> of TMPDIR or /tmp, made with mode 0700 where it is missing;
// one that is not the user's own folder, or open to others, is never used, and neither is a
// process alone: parentRun() then throws LedgerError naming the folder; ledgers of processes
// that have ended are removed as it is opened). A ledger that cannot be read or written throws
// LedgerError too. Thread-safe; the ledger is shared under flock.
class RunTargets {
  public:
    enum class Verdict { First, Again, OtherTarget };
    struct Identity;
    struct Claim;

    // A run kept in this object alone, or, with a ledger path, in that file.
    explicit RunTargets(std::string ledger = {});
    RunTargets(const RunTargets&) = delete;
    RunTargets& operator=(const RunTargets&) = delete;

    static RunTargets& process();
    static RunTargets& parentRun();

    // The file an open descriptor is: device, inode, birth time (0 where the system keeps none).
    // Throws OsError.
    struct Identity {
        uint64_t device = 0, inode = 0, born = 0;
        bool operator==(const Identity&) const = default;
        auto operator<=>(const Identity&) const = default;
    };
    static Identity identityOf(int fd);
    struct Claim {
        Verdict verdict = Verdict::First;
        bool madeByRun = false;  // a try of the target made the file
        Identity file;
    };

    Claim claim(const Identity& file, const std::string& who, bool made);
    // Opens a target with `open` (its descriptor, and whether the open made the file) and claims
    // the file for `who`, both under the run's lock, so that no other target of the run reaches a
    // file between its making and its claim. What `open` throws goes through.
    Claim claimOpened(const std::string& who, const std::function<std::pair<int, bool>()>& open);
    void forget(const Identity& file);

  private:
    struct Entry {
        std::string who;
        bool made = false;
    };
    template <class F>
    auto underLedger(F&& f);
    void catchUp(int fd);
    Claim decide(int fd, const Identity& file, const std::string& who, bool made);
    void append(int fd, const std::string& line);

    std::string ledgerPath() const { return folderPath_.empty() ? ledger_ : folderPath_ + "/" + ledger_; }

    std::mutex mutex_;
    std::string ledger_;  // the ledger's name in folder_; empty: entries_ alone
    int folder_ = -1;
    std::string folderPath_;
    off_t read_ = 0;  // how much of the ledger entries_ holds
    std::map<Identity, Entry> entries_;
};

// The text of a refusal for OtherTarget.
std::string sameFileText(const std::string& path);

// How a target is written: into the file at its name, or staged (see above). StagedToClaim is
// Staged for a caller that claims the file before anything of it changes (RunTargets::claimOpened):
// a file on the InPlace road is locked and emptied only by beginRestoreTarget, after the claim.
enum class TargetWrite { InPlace, Staged, StagedToClaim };

// The road a target is written on (see above); Unstaged for TargetWrite::InPlace.
enum class TargetRoad { Unstaged, NewName, CopyInto, InPlace, Device };

// Whether publishing an existing file gives it the staging file's mode and times.
enum class TargetAttributes { Kept, FromData };

// An opened target. Move-only; closes its descriptors, and a staging file goes with them unless it
// was published.
class RestoreTarget {
  public:
    RestoreTarget() = default;
    RestoreTarget(RestoreTarget&& other) noexcept;
    RestoreTarget& operator=(RestoreTarget&& other) noexcept;
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;
    ~RestoreTarget();

    // Hands fd over to the caller, who closes it then.
    int release() { return std::exchange(fd, -1); }
    // The descriptor of the file at the name (the one claimed for a run): placed, or fd.
    int named() const { return placed_ >= 0 ? placed_ : fd; }
    TargetRoad road() const { return road_; }
    // The file at the name is written itself: a failure leaves it incomplete.
    bool inPlace() const { return road_ == TargetRoad::InPlace; }
    bool staged() const { return road_ == TargetRoad::NewName || road_ == TargetRoad::CopyInto; }

    int fd = -1;           // where the data goes, open with the caller's flags (a staging file: O_RDWR)
    bool created = false;  // no file stood at the name
    bool direct = false;   // O_DIRECT was asked for and the file system took it
    TargetEntry entry;     // where the file's name stands, after the links followed
    RunTargets::Identity identity;  // set by openRestoreTargetForRun: the file claimed

  private:
    friend struct TargetRoads;
    friend void publishRestoreTarget(RestoreTarget& t, int& fd, TargetAttributes attributes);
    void removeTemp();

    TargetRoad road_ = TargetRoad::Unstaged;
    int placed_ = -1;   // CopyInto: the existing file, open for writing
    std::string temp_;  // a staging file's name in entry's folder (where no unnamed file is made)
    bool published_ = false;
    bool begun_ = false;  // InPlace: locked and emptied
    uint64_t size_ = 0;   // InPlace: the bytes of the data
};

// Opens the file named by path for writing under the rules above: `flags` are the open flags
// (O_WRONLY or O_RDWR, O_NONBLOCK, O_DIRECT ...; O_CLOEXEC and O_NOFOLLOW are added, O_CREAT,
// O_EXCL and O_TRUNC are the walk's own), `mode` the mode of a file it makes (given to openat,
// not widened by anything; set the final mode with fchmod on the descriptor).
// `size`: the bytes of the data of a staged target (the room it needs; see above).
RestoreTarget openRestoreTarget(const std::string& path, int flags, mode_t mode = 0600,
                                TargetWrite how = TargetWrite::InPlace, uint64_t size = 0);
// The same, staged, and claimed for `who` in the run (RunTargets::claimOpened): a file another
// target of the run reached first is closed again and refused (TargetRefused, EEXIST,
// sameFileText), nothing of it changed.
RestoreTarget openRestoreTargetForRun(const std::string& path, int flags, mode_t mode, RunTargets& run,
                                      const std::string& who, uint64_t size = 0);

// Locks and empties a file of TargetWrite::StagedToClaim on the InPlace road, once it is claimed;
// nothing for another. `fd` is the target's descriptor (t.fd or one the caller took from it). Throws
// TargetRefused (EBUSY, kInUseReason) or OsError (ENOSPC: the data does not fit even in place; the file is
// left as it was).
void beginRestoreTarget(RestoreTarget& t, int fd);

// Puts a staged target's whole data at its name (see above); `fd` is the staging file's
// descriptor, t.fd or one the caller took from it. Afterwards fd is the descriptor of the file at
// the name: for CopyInto, that file (the staging file closed). Nothing for another road (InPlace and
// Device keep their lock until the descriptor is closed) or a target already published. Throws
// TargetRefused (EBUSY, kInUseReason) or OsError (ENOSPC: no room for the copy any more); the name
// then stays as it was, except an existing file whose copy failed half way (a disk fault).
void publishRestoreTarget(RestoreTarget& t, int& fd, TargetAttributes attributes = TargetAttributes::Kept);

// Writes the first size bytes of `from` at the same offsets of `to` (copy_file_range, else through
// a buffer); `path` names the target in the errors. Throws OsError.
void copyFileData(int from, int to, uint64_t size, const std::string& path);

// Makes the folders of `folder` that are missing, each by mkdirat(mode, less the umask) from its
// parent's descriptor, walked under the rules above; the folders that exist stay as they are.
void makeRestoreFolders(const std::string& folder, mode_t mode = 0777);

}  // namespace kvz::os
