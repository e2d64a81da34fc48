#include "tools/diskscan/disk-scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/disk-map.h"
#include "platform/os/os-error.h"

namespace diskscan {
namespace {

// The temporary map of the run, for the handler of a stop signal (installStopCleanup).
char stopTemp[4096];
volatile sig_atomic_t stopArmed = 0;

extern "C" void removeTempAndStop(int signal) {
    if (stopArmed) ::unlink(stopTemp);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void armStop(const std::string& temp) {
    if (temp.size() >= sizeof stopTemp) return;
    std::memcpy(stopTemp, temp.c_str(), temp.size() + 1);
    stopArmed = 1;
}

void disarmStop() {
    stopArmed = 0;
}

// The folder of the map, locked while a run makes its temporary map and locks it, and while a run
// looks for temporaries that no live run holds: under it, an unlocked temporary is a dead run's.
// Waits at most 5 s for the lock; without it (the folder cannot be opened, or stays locked) a
// run writes its map all the same and removes nothing.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        for (int tries = 0; tries < 50; ++tries) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            kvz::clock().sleepFor(std::chrono::milliseconds(100));
        }
        ::close(std::exchange(fd_, -1));
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

std::string folderOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// A temporary map's name: the map's file name, ".", and the six letters or digits of mkostemp.
bool isTemporaryOf(const std::string& name, const std::string& mapName) {
    if (name.size() != mapName.size() + 7 || name.compare(0, mapName.size(), mapName) != 0 ||
        name[mapName.size()] != '.')
        return false;
    for (size_t i = mapName.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Removes the temporary maps that runs killed before their end left beside the map: regular files
// of a temporary's name that no live run holds locked. Failures leave them.
void removeLeftTemporaries(const std::string& mapFile) {
    const std::string folder = folderOf(mapFile);
    const FolderLock lock(folder);
    if (!lock.held()) return;
    const std::string mapName =
        mapFile.substr(mapFile.rfind('/') == std::string::npos ? 0 : mapFile.rfind('/') + 1);
    DIR* dir = ::fdopendir(::dup(lock.fd()));
    if (dir == nullptr) return;
    std::vector<std::string> left;
    while (const dirent* e = ::readdir(dir))
        if (isTemporaryOf(e->d_name, mapName)) left.push_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : left) {
        const int fd = ::openat(lock.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(lock.fd(), name.c_str(), 0);
        ::close(fd);
    }
}

using kvz::os::DiskMapRecord;

struct Partition {
    std::string root;
    std::string diskName;
    std::string diskKey;
    int32_t driveNumber;
    int32_t ordinal;
};

// Writes the map to a temporary file beside mapFile and renames it into place only when every
// record is written and on the disk, so the reader never sees half a map, a failed run leaves the
// map before it as it was, and a link placed at the name is replaced, never followed. The
// temporary is locked while the run lives (removeLeftTemporaries) and removed by a stop signal.
class MapWriter {
  public:
    explicit MapWriter(const std::string& mapFile) : mapFile_(mapFile), temp_(mapFile + ".XXXXXX") {
        {
            const FolderLock lock(folderOf(mapFile));
            fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
            if (fd_ >= 0) {
                armStop(temp_);
                ::flock(fd_, LOCK_EX | LOCK_NB);
            }
        }
        if (fd_ >= 0 && ::fchmod(fd_, 0644) != 0) {
            const int code = errno;
            abandon();
            errno = code;
        }
    }
    MapWriter(const MapWriter&) = delete;
    MapWriter& operator=(const MapWriter&) = delete;
    ~MapWriter() { abandon(); }

    bool created() const { return fd_ >= 0; }

    // False with errno set when the record could not be written whole.
    bool write(const DiskMapRecord& record) {
        std::string bytes = kvz::os::encodeDiskMapRecord(record);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Puts the map in place once it is on the disk; false with errno set when it could not be
    // (the temporary file is gone then and the map before is untouched).
    bool finish() {
        const int fd = std::exchange(fd_, -1);
        if (::fsync(fd) != 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(temp_.c_str());
            disarmStop();
            errno = code;
            return false;
        }
        // Closed (its lock going) and renamed under the folder's lock: a run that finds the
        // temporary unlocked there finds a dead run's.
        const FolderLock lock(folderOf(mapFile_));
        if (::close(fd) != 0 || ::rename(temp_.c_str(), mapFile_.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp_.c_str());
            disarmStop();
            errno = code;
            return false;
        }
        disarmStop();
        return true;
    }

    // Drops the temporary file; the map before stays.
    void abandon() {
        if (fd_ < 0) return;
        ::unlink(temp_.c_str());
        ::close(std::exchange(fd_, -1));
        disarmStop();
    }

  private:
    std::string mapFile_;
    std::string temp_;
    int fd_ = -1;
};

// The error number (as the map's readers have always seen it) and why the map was kept.
void printKept(std::ostream& out, const std::string& mapFile, int code) {
    out << code << "\n"
        << "The disk map " << mapFile << " was not replaced: " << kvz::os::systemErrorText(code) << "\n";
}

// The partitions in drive order; an error number (and the failure printed) when the drives could
// not be read.
std::vector<Partition> scan(const kvz::os::Disks& disks, std::ostream& out, int& failure) {
    std::vector<kvz::os::FixedDrive> drives;
    try {
        drives = disks.fixedDrives();
    } catch (const kvz::os::OsError& e) {
        out << e.what() << "\n";
        failure = e.code() != 0 ? e.code() : EIO;
        return {};
    }
    std::vector<std::string> keys;  // index = ordinal
    std::vector<Partition> partitions;
    for (const auto& drive : drives) {
        std::string name;
        if (drive.disk) {
            name = "disk" + std::to_string(drive.disk->number);
        } else {
            out << drive.mountPoint << " " << kvz::os::systemErrorText(drive.diskError) << "\n";
            name = "ERRORdisk";
        }
        std::string key = name.substr(name.find("disk"));
        size_t ordinal = 0;
        while (ordinal < keys.size() && keys[ordinal] != key) ++ordinal;
        if (ordinal == keys.size()) keys.push_back(key);
        partitions.push_back({drive.mountPoint, name, key, disks.driveNumber(drive.mountPoint),
                              static_cast<int32_t>(ordinal)});
    }
    return partitions;
}

}  // namespace

int run(const kvz::os::Disks& disks, const std::string& mapFile, std::ostream& out) {
    int scanFailure = 0;
    std::vector<Partition> partitions = scan(disks, out, scanFailure);
    if (scanFailure != 0) {
        // Only a whole scan replaces the map: a failed one says nothing about the drives.
        printKept(out, mapFile, scanFailure);
        out.flush();
        return 1;
    }
    bool failed = false;

    removeLeftTemporaries(mapFile);
    MapWriter writer(mapFile);
    if (!writer.created()) {
        printKept(out, mapFile, errno);
        out.flush();
        return 1;
    }
    int writeError = 0;  // the first record that failed ends the writing; the lines go on
    for (const auto& p : partitions) {
        if (writeError == 0 && !writer.write({p.driveNumber, p.ordinal})) {
            writeError = errno;
            out << writeError << "\n";
        }
        out << "Partition " << p.diskName << " is mounted to " << p.root << " on disk " << p.diskKey << " ( "
            << p.ordinal << " )\n";
    }
    if (writeError != 0) {
        writer.abandon();
        out << "The disk map " << mapFile << " was not replaced: " << kvz::os::systemErrorText(writeError)
            << "\n";
        failed = true;
    } else if (!writer.finish()) {
        printKept(out, mapFile, errno);
        failed = true;
    }
    out.flush();
    return failed ? 1 : 0;
}

void installStopCleanup() {
    struct sigaction action {};
    action.sa_handler = removeTempAndStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int main(int argc, char** argv, std::ostream& out) {
    std::string mapFile = argc > 1 ? std::string(argv[1]) : std::string(kDefaultMapFile);
    kvz::os::Disks disks;
    return run(disks, mapFile, out);
}

}  // namespace diskscan
