#include "tools/diskscan/disk-scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os/disk-map.h"
#include "platform/os/os-error.h"

namespace diskscan {
namespace {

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
// map before it as it was, and a link placed at the name is replaced, never followed.
class MapWriter {
  public:
    explicit MapWriter(const std::string& mapFile) : mapFile_(mapFile), temp_(mapFile + ".XXXXXX") {
        fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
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
            errno = code;
            return false;
        }
        if (::close(fd) != 0 || ::rename(temp_.c_str(), mapFile_.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp_.c_str());
            errno = code;
            return false;
        }
        return true;
    }

    // Drops the temporary file; the map before stays.
    void abandon() {
        if (fd_ < 0) return;
        ::close(std::exchange(fd_, -1));
        ::unlink(temp_.c_str());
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

int main(int argc, char** argv, std::ostream& out) {
    std::string mapFile = argc > 1 ? std::string(argv[1]) : std::string(kDefaultMapFile);
    kvz::os::Disks disks;
    return run(disks, mapFile, out);
}

}  // namespace diskscan
