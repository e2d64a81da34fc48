// Test support: what stands at a restore target's name before the restore, and the checks that it
// was kept. Two families:
// - PlantedKind: another user's link, file, FIFO or folder, a folder of the restoring user, or
//   nothing; a refused target is left as it was. Another user's entries need root (they are given
//   to kOtherUser); the folder they stand in is the caller's (a sticky folder everybody can write,
//   for a refusal).
// - Standing: root's entries (mode 0644) that a restore writes through or fails on: nothing, a
//   regular file, the character devices 1,3 (takes every byte) and 1,7 (full), a block device
//   without a driver (240,0), a FIFO with a reader. Needs root for the devices.
// - RunTargetKinds: the targets of one run by kind (a hard link to another target, root's links to
//   a target of the run and out of it, a device, a FIFO) and the check of what the run left there.
// - Existing: what a restore writes over (nothing, root's file of mode 0604, another user's of
//   mode 0640, a file with a second name), and the check that the file stayed itself.
// Header only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace kvztest {

constexpr uid_t kOtherUser = 1234;

enum class PlantedKind { Nothing, OthersLink, OthersFile, OthersFifo, OthersFolder, OwnFolder };

inline const char* plantedName(PlantedKind kind) {
    switch (kind) {
        case PlantedKind::Nothing:
            return "Nothing";
        case PlantedKind::OthersLink:
            return "OthersLink";
        case PlantedKind::OthersFile:
            return "OthersFile";
        case PlantedKind::OthersFifo:
            return "OthersFifo";
        case PlantedKind::OthersFolder:
            return "OthersFolder";
        case PlantedKind::OwnFolder:
            return "OwnFolder";
    }
    return "";
}

// Plants the kind at `target` (its folder exists). A link aims at `victim`, a file of the
// restoring user's made here with "secret"; a FIFO has a reader for the object's lifetime, so that
// writing into it would not fail for want of one.
class PlantedTarget {
  public:
    PlantedTarget(PlantedKind kind, std::string target, std::string victim)
        : kind_(kind), target_(std::move(target)), victim_(std::move(victim)) {
        switch (kind_) {
            case PlantedKind::Nothing:
                return;
            case PlantedKind::OthersLink:
                writeFile(victim_, "secret");
                ::chmod(victim_.c_str(), 0600);
                made_ = ::symlink(victim_.c_str(), target_.c_str()) == 0;
                break;
            case PlantedKind::OthersFile:
                writeFile(target_, "theirs");
                made_ = ::chmod(target_.c_str(), 0666) == 0;
                break;
            case PlantedKind::OthersFifo:
                made_ = ::mkfifo(target_.c_str(), 0666) == 0;
                reader_ = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                break;
            case PlantedKind::OthersFolder:
            case PlantedKind::OwnFolder:
                made_ = ::mkdir(target_.c_str(), 0777) == 0;
                break;
        }
        if (kind_ != PlantedKind::OwnFolder)
            made_ = made_ && ::lchown(target_.c_str(), kOtherUser, kOtherUser) == 0;
        made_ = made_ && ::lstat(target_.c_str(), &before_) == 0;
    }
    PlantedTarget(const PlantedTarget&) = delete;
    PlantedTarget& operator=(const PlantedTarget&) = delete;
    ~PlantedTarget() {
        if (reader_ >= 0) ::close(reader_);
    }

    // Planted as asked (always, for nothing).
    bool made() const { return kind_ == PlantedKind::Nothing || made_; }
    // Another user's entry: the restore must refuse it.
    bool othersEntry() const { return kind_ != PlantedKind::Nothing && kind_ != PlantedKind::OwnFolder; }

    // The entry stands as planted (the same inode, kind, owner and mode; a file's and the victim's
    // bytes kept; nothing came through the FIFO).
    ::testing::AssertionResult leftAsItWas() const {
        if (kind_ == PlantedKind::Nothing) return ::testing::AssertionSuccess();
        struct stat now {};
        if (::lstat(target_.c_str(), &now) != 0)
            return ::testing::AssertionFailure() << target_ << " is gone";
        if (now.st_ino != before_.st_ino || now.st_mode != before_.st_mode || now.st_uid != before_.st_uid)
            return ::testing::AssertionFailure() << target_ << " was replaced or changed";
        if (kind_ == PlantedKind::OthersFile && readFile(target_) != "theirs")
            return ::testing::AssertionFailure() << target_ << " was written";
        if (kind_ == PlantedKind::OthersLink && (readFile(victim_) != "secret" || modeOf(victim_) != 0600))
            return ::testing::AssertionFailure() << "the link's victim " << victim_ << " was written";
        if (reader_ >= 0) {
            char byte = 0;
            if (::read(reader_, &byte, 1) > 0)
                return ::testing::AssertionFailure() << "data came through the FIFO " << target_;
        }
        if (kind_ == PlantedKind::OthersFolder || kind_ == PlantedKind::OwnFolder) {
            if (!std::filesystem::is_empty(target_))
                return ::testing::AssertionFailure() << "something was made in the folder " << target_;
        }
        return ::testing::AssertionSuccess();
    }

  private:
    PlantedKind kind_;
    std::string target_, victim_;
    bool made_ = false;
    int reader_ = -1;
    struct stat before_ {};
};

// What stands at a target before the restore: root's entries.
enum class Standing { Nothing, File, CharDevice, FullDevice, BlockDevice, Fifo };

inline const char* standingName(Standing s) {
    switch (s) {
        case Standing::Nothing:
            return "nothing";
        case Standing::File:
            return "a regular file";
        case Standing::CharDevice:
            return "root's character device 1,3";
        case Standing::FullDevice:
            return "root's character device 1,7";
        case Standing::BlockDevice:
            return "root's block device without a driver";
        case Standing::Fifo:
            return "root's FIFO with a reader";
    }
    return "";
}

// Plants `s` at `path` (root's, mode 0644; a file of 5000 bytes); the FIFO's reader, which the
// caller closes, is returned in *reader.
inline bool plantStanding(Standing s, const std::string& path, int* reader) {
    switch (s) {
        case Standing::Nothing:
            return true;
        case Standing::File:
            std::ofstream(path) << std::string(5000, 'o');
            return true;
        case Standing::CharDevice:
            return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
        case Standing::FullDevice:
            return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 7)) == 0;
        case Standing::BlockDevice:
            return ::mknod(path.c_str(), S_IFBLK | 0644, makedev(240, 0)) == 0;
        case Standing::Fifo:
            if (::mkfifo(path.c_str(), 0644) != 0) return false;
            *reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            return *reader >= 0;
    }
    return false;
}

// The kind and device number a special file keeps (a regular file, for nothing and a file).
inline bool keptAs(Standing s, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (s) {
        case Standing::CharDevice:
            return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
        case Standing::FullDevice:
            return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7);
        case Standing::BlockDevice:
            return S_ISBLK(st.st_mode) && st.st_rdev == makedev(240, 0);
        case Standing::Fifo:
            return S_ISFIFO(st.st_mode);
        default:
            return S_ISREG(st.st_mode);
    }
}

// Whether a restore writes a file through what stands at its target: nothing, a regular file, or
// the device that takes every byte. Onto the others the file fails for good.
inline bool takesTheFile(Standing s) {
    return s == Standing::Nothing || s == Standing::File || s == Standing::CharDevice;
}

// What a restore onto `s` left at `where`, the file reported restored or not: onto nothing or a
// regular file, a restored file holds `original`; a special file is kept as planted, and the file
// is reported restored exactly when the special file takes it.
inline ::testing::AssertionResult restoredOnto(Standing s, const std::string& where, bool restored,
                                               const std::string& original) {
    if (s == Standing::Nothing || s == Standing::File) {
        if (restored && readFile(where) != original)
            return ::testing::AssertionFailure() << where << " does not hold the file's bytes";
        return ::testing::AssertionSuccess();
    }
    if (!keptAs(s, where))
        return ::testing::AssertionFailure() << where << " is no longer " << standingName(s);
    if (restored != takesTheFile(s))
        return ::testing::AssertionFailure()
               << "the file was" << (restored ? "" : " not") << " reported restored onto " << standingName(s);
    return ::testing::AssertionSuccess();
}

// The targets of one run, by the stored file's leaf name, in the folder `base`/into (root's, 0755)
// with `base`/outside beside it: x1 root's file and x2 a hard link to it; x3 nothing and x4 root's
// link to x3's target; x5 root's link to outside/x5, a file out of the run; x6 nothing; with
// `devices`, x7 root's character device 1,3 and x8 root's FIFO with a reader.
class RunTargetKinds {
  public:
    RunTargetKinds(const std::string& base, bool devices)
        : into_(base + "/into"), outside_(base + "/outside"), devices_(devices) {
        std::filesystem::create_directories(into_);
        std::filesystem::create_directories(outside_);
        writeFile(into_ + "/x1", "old x1");
        made_ = ::link((into_ + "/x1").c_str(), (into_ + "/x2").c_str()) == 0 &&
                ::symlink("x3", (into_ + "/x4").c_str()) == 0;
        writeFile(outside_ + "/x5", "old x5");
        made_ = made_ && ::symlink("../outside/x5", (into_ + "/x5").c_str()) == 0;
        if (devices_)
            made_ = made_ && plantStanding(Standing::CharDevice, into_ + "/x7", &reader_) &&
                    plantStanding(Standing::Fifo, into_ + "/x8", &reader_);
    }
    RunTargetKinds(const RunTargetKinds&) = delete;
    RunTargetKinds& operator=(const RunTargetKinds&) = delete;
    ~RunTargetKinds() {
        if (reader_ >= 0) ::close(reader_);
    }

    bool made() const { return made_; }
    const std::string& into() const { return into_; }
    static std::vector<std::string> leaves(bool devices) {
        std::vector<std::string> all = {"x1", "x2", "x3", "x4", "x5", "x6"};
        if (devices) all.insert(all.end(), {"x7", "x8"});
        return all;
    }

    // What a run left, from its output `out` ("#RESTORED <id> <name>", "#ERROR <name>" lines), the
    // stored name of each leaf and the stored bytes: every target has one result line; a target that
    // is a file another target of the run reached first is never restored (of x1 and x2 at most one,
    // the other refused as the same file; x4 never) and the file keeps the first one's bytes; nothing
    // the run did not make is removed (x1 and x2 stay one file, outside/x5 stays, x7 and x8 stay as
    // they were), and a file the run made (x3, x6) is byte-exact or gone, never a part; x4 and x5 stay
    // links. With `whole` (no fault of space, no agent killed), the files that can be are restored:
    // x1 or x2, x3, x5, x6, x7. After an agent was `killed`, a file the run made for a target lost
    // then may stay: no process of the run is left to remove it.
    ::testing::AssertionResult judged(const std::string& out,
                                      const std::function<std::string(const std::string&)>& storedName,
                                      const std::map<std::string, std::string>& bytes, bool whole,
                                      bool killed = false) const {
        std::map<std::string, int> restored, lost;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("#RESTORED ")) ++restored[line.substr(line.rfind(' ') + 1)];
            if (line.starts_with("#ERROR ")) ++lost[line.substr(7)];
        }
        auto isRestored = [&](const std::string& leaf) { return restored[storedName(leaf)] == 1; };
        auto fail = [&](const std::string& why) {
            return ::testing::AssertionFailure() << why << "\n" << out;
        };
        for (const std::string& leaf : leaves(devices_))
            if (restored[storedName(leaf)] + lost[storedName(leaf)] != 1)
                return fail(leaf + " has not one result line");
        if (isRestored("x1") && isRestored("x2")) return fail("x1 and x2 both restored over one file");
        const std::string same =
            "' cannot be created. Reason:  errno(17)  the same file as an earlier target of this run";
        size_t refusedAsSame = 0;
        for (const char* leaf : {"x1", "x2"})
            for (size_t at = out.find("File '" + into_ + "/" + leaf + same); at != std::string::npos;
                 at = out.find("File '" + into_ + "/" + leaf + same, at + 1))
                ++refusedAsSame;
        if (refusedAsSame != 1) return fail("not one of x1 and x2 refused once as the same file");
        if (std::filesystem::hard_link_count(into_ + "/x1") != 2)
            return fail("x1 and x2 are no longer one file");
        for (const char* leaf : {"x1", "x2"})
            if (isRestored(leaf) && readFile(into_ + "/x1") != bytes.at(leaf))
                return fail(std::string(leaf) + " restored, but its file holds other bytes");
        if (isRestored("x4")) return fail("x4 restored through its link to x3");
        if (!std::filesystem::is_symlink(into_ + "/x4") || !std::filesystem::is_symlink(into_ + "/x5"))
            return fail("x4 or x5 is no longer a link");
        if (!std::filesystem::exists(outside_ + "/x5")) return fail("the file behind x5 was removed");
        for (const char* leaf : {"x3", "x5", "x6"}) {
            const std::string at = std::string(leaf) == "x5" ? outside_ + "/x5" : into_ + "/" + leaf;
            if (isRestored(leaf) && readFile(at) != bytes.at(leaf))
                return fail(std::string(leaf) + " is not byte-exact");
            // A lost one leaves nothing, or the whole file of a try that was put there before the
            // failure of its set came: never a part.
            if (!isRestored(leaf) && !killed && std::string(leaf) != "x5" && std::filesystem::exists(at) &&
                readFile(at) != bytes.at(leaf))
                return fail(std::string(leaf) + " lost, but a part of it stays");
        }
        if (devices_ &&
            (!keptAs(Standing::CharDevice, into_ + "/x7") || !keptAs(Standing::Fifo, into_ + "/x8")))
            return fail("x7 or x8 is not kept as it was");
        if (devices_ && isRestored("x8")) return fail("x8 restored into a FIFO");
        if (whole) {
            if (!isRestored("x1") && !isRestored("x2")) return fail("neither x1 nor x2 restored");
            for (const char* leaf : {"x3", "x5", "x6"})
                if (!isRestored(leaf)) return fail(std::string(leaf) + " not restored");
            if (devices_ && !isRestored("x7")) return fail("x7 not restored onto the device");
        }
        return ::testing::AssertionSuccess();
    }

  private:
    std::string into_, outside_;
    bool devices_;
    bool made_ = false;
    int reader_ = -1;
};

enum class Existing { Nothing, File, Foreign, HardLink };

// Plants `kind` at `path` holding `oldBytes` bytes 'o' (HardLink: a second name path + ".link");
// what it is then in `before`. Needs root for Foreign.
inline ::testing::AssertionResult plantExisting(Existing kind, const std::string& path, size_t oldBytes,
                                                struct stat* before) {
    if (kind == Existing::Nothing) return ::testing::AssertionSuccess();
    writeFile(path, std::string(oldBytes, 'o'));
    bool made = ::chmod(path.c_str(), 0604) == 0;
    if (kind == Existing::Foreign)
        made = made && ::chown(path.c_str(), kOtherUser, kOtherUser) == 0 && ::chmod(path.c_str(), 0640) == 0;
    if (kind == Existing::HardLink) made = made && ::link(path.c_str(), (path + ".link").c_str()) == 0;
    made = made && ::stat(path.c_str(), before) == 0;
    if (made) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot plant " << path;
}

// Whether the file at `path` is still the one `before` describes (inode, owner, group, links), of
// mode `mode`, and a second name of it holds the same bytes.
inline ::testing::AssertionResult staysItself(Existing kind, const std::string& path,
                                              const struct stat& before, mode_t mode) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return ::testing::AssertionFailure() << path << " is gone";
    if (now.st_ino != before.st_ino || now.st_uid != before.st_uid || now.st_gid != before.st_gid ||
        now.st_nlink != before.st_nlink || (now.st_mode & 07777) != mode)
        return ::testing::AssertionFailure()
               << path << ": inode " << now.st_ino << " (was " << before.st_ino << "), owner " << now.st_uid
               << ":" << now.st_gid << " (was " << before.st_uid << ":" << before.st_gid << "), links "
               << now.st_nlink << " (was " << before.st_nlink << "), mode " << std::oct
               << (now.st_mode & 07777) << " (wanted " << mode << ")";
    if (kind == Existing::HardLink && readFile(path + ".link") != readFile(path))
        return ::testing::AssertionFailure() << path << ".link holds other bytes";
    return ::testing::AssertionSuccess();
}

// The names in a folder.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

}  // namespace kvztest
