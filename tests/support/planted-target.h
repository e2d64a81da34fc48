// Test support: what stands at a restore target's name before the restore (another user's link,
// file, FIFO or folder, a folder of the restoring user, or nothing), and the check that a refused
// target was left as it was. Another user's entries need root (they are given to kOtherUser); the
// folder they stand in is the caller's (a sticky folder everybody can write, for a refusal).
// Header only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace kvztest
