#include "tools/diskscan/disk-scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the map to a temporary file beside mapFile and renames it into place at the end, so the
// reader never sees half a map and a link placed at the name is replaced, never followed.
class MapWriter {
  public:
    explicit MapWriter(const std::string& mapFile) : mapFile_(mapFile), temp_(mapFile + ".XXXXXX") {
        fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd_ >= 0 && ::fchmod(fd_, 0644) != 0) fail();
    }
    MapWriter(const MapWriter&) = delete;
    MapWriter& operator=(const MapWriter&) = delete;
    ~MapWriter() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(temp_.c_str());
        }
    }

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
                // Cut a partial record, so the map stays whole records.
                if (::ftruncate(fd_, written_) != 0 || ::lseek(fd_, written_, SEEK_SET) < 0) {
                }
                return false;
            }
            done += static_cast<size_t>(n);
        }
        written_ += static_cast<off_t>(bytes.size());
        return true;
    }

    // False with errno set when the map could not be put in place.
    bool finish() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || ::rename(temp_.c_str(), mapFile_.c_str()) != 0) {
            int code = errno;
            ::unlink(temp_.c_str());
            errno = code;
            return false;
        }
        return true;
    }

  private:
    void fail() {
        int code = errno;
        ::close(fd_);
        ::unlink(temp_.c_str());
        fd_ = -1;
        errno = code;
    }

    std::string mapFile_;
    std::string temp_;
    int fd_ = -1;
    off_t written_ = 0;
};

std::vector<Partition> scan(const kvz::os::Disks& disks, std::ostream& out, bool& failed) {
    std::vector<kvz::os::FixedDrive> drives;
    try {
        drives = disks.fixedDrives();
    } catch (const kvz::os::OsError& e) {
        out << e.what() << "\n";
        failed = true;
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
    bool failed = false;
    std::vector<Partition> partitions = scan(disks, out, failed);

    MapWriter writer(mapFile);
    if (!writer.created()) {
        out << errno << "\n";
        return 1;
    }
    for (const auto& p : partitions) {
        if (!writer.write({p.driveNumber, p.ordinal})) {
            out << errno << "\n";
            failed = true;
        }
        out << "Partition " << p.diskName << " is mounted to " << p.root << " on disk " << p.diskKey << " ( "
            << p.ordinal << " )\n";
    }
    if (!writer.finish()) {
        out << errno << "\n";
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
