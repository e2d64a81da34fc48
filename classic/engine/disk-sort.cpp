// Disk list, manual sorting file, drive mapping through the system's fixed drives, use counts and
// the searches for the next file of a request.
#include "classic/engine/disk-sort.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "classic/engine/cformat.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "platform/os/disks.h"
#include "platform/os/os-error.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// Finds the first entry with this number that markUsedDisks has marked. needCount also asks for a
// count above zero, which keeps diskRelease from going negative.
DiskEntry* usedDisk(RunState& rs, int32_t number, bool needCount) {
    for (DiskEntry& d : rs.work.disks)
        if (d.number == number && d.used == 1 && (!needCount || d.useCount > 0)) return &d;
    return nullptr;
}

// The range includes kLogicalDisk and excludes kSortDisk. For these numbers diskUse and
// diskRelease trace the disk's name instead of its number.
bool logical(int32_t n) {
    return n >= kLogicalDisk && n < kSortDisk;
}

// The base test shared by the four getNextFile searches below; a record with flag 2 is passed over
// even while it waits.
bool candidate(const FileRecord& r, const std::string& host) {
    return r.status == kBackupWaiting && r.host == host && r.flag != 2;
}

}  // namespace

std::string strToUpper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Entries are unique by name when a name is given, else by number. Two named entries may therefore
// share a number, and lookups by number then settle on the first.
void addDisk(RunState& rs, int32_t number, const std::string* name, int32_t value) {
    auto& disks = rs.work.disks;
    const bool exists = std::any_of(disks.begin(), disks.end(), [&](const DiskEntry& d) {
        return name ? d.name == cut(*name, 80) : d.number == number;
    });
    if (exists) return;
    DiskEntry d;
    // A negative number asks for the next one after the highest physical disk: 1, 2 and 5 give 6,
    // and an empty list gives 1. Logical and sort numbers are left out so that they do not push it
    // up.
    if (number < 0) {
        int32_t highest = 0;
        for (const DiskEntry& x : disks)
            if (x.number < kLogicalDisk) highest = std::max(highest, x.number);
        number = highest + 1;
    }
    d.number = number;
    d.name = name ? cut(*name, 80) : cformat("disk%d", number);
    d.reserved = value;
    disks.push_back(d);
}

void addSortFile(RunState& rs, int32_t number, const std::string& name) {
    // The first entry for a name wins. The match is case-sensitive here, though getSortFileDisk
    // ignores case when it looks a file up.
    for (const SortEntry& s : rs.work.sortFiles)
        if (s.name == name) return;
    rs.work.sortFiles.push_back(SortEntry{name, number});
}

int readSortFileList(RunState& rs) {
    if (!rs.sortFileFlag) return 0;
    FILE* in = std::fopen(rs.sortFile.c_str(), "r");
    if (!in) {
        outMessage(rs, ZUQ0069W, rs.sortFile);
        return -1;
    }
    char line[258];
    while (std::fgets(line, sizeof line, in)) {
        if (line[0] == '#') continue;
        // The widths 255 and 63 in the sscanf format leave room for the terminator in these
        // buffers, so they must change together.
        char name[256] = {};
        char number[64] = {};
        const int n = std::sscanf(line, "%255s %63s", name, number);
        if (n < 1 || name[0] == '\0') continue;
        // Adding kSortDisk keeps manual numbers apart from physical ones: a line ending in 3 gives
        // kSortDisk + 3. A line without a number gives 0, and text that is no number gives
        // kSortDisk itself.
        const int32_t disk = n >= 2 ? static_cast<int32_t>(std::atoi(number)) + kSortDisk : 0;
        CLASSIC_TRACE(rs, 11, "ReadSortFileList: file = '%s', disk = %d.", name, disk);
        // The file name also serves as the disk name, so each distinct name gets its own disk
        // entry even when the numbers are equal.
        const std::string text = name;
        addSortFile(rs, disk, text);
        addDisk(rs, disk, &text, -1);
    }
    std::fclose(in);
    return 0;
}

int scanLocalDrives(RunState& rs) {
    try {
        const os::Disks disks;
        for (const os::FixedDrive& drive : disks.fixedDrives()) {
            // Numbers are shifted by one so that 0 can mean no disk found; driveToDisk shifts the
            // same way, so both agree. Drives on one disk share an entry, as addDisk compares by
            // number here.
            const int32_t d = drive.disk ? drive.disk->number + 1 : 0;
            if (d >= 1)
                CLASSIC_TRACE(rs, 201, "Drive '%s' physically located on Disk '%d'.", drive.mountPoint, d);
            else
                CLASSIC_TRACE(rs, 201, "No disk found for drive '%s'.", drive.mountPoint);
            addDisk(rs, d, nullptr, -1);
        }
    } catch (const std::exception& e) {
        // A failed scan is only traced and the result is still 0; entries added before the failure
        // stay.
        CLASSIC_TRACE(rs, 201, "No fixed drives: %s", e.what());
    }
    return 0;
}

int32_t driveToDisk(const std::string& path) {
    try {
        const os::Disks disks;
        return disks.diskOfPath(path).number + 1;
    } catch (const std::exception&) {
        // 0 means the disk could not be determined; getFileDisk turns it into -1.
        return 0;
    }
}

int32_t getFileDisk(const FileRecord& r) {
    const int32_t d = driveToDisk(r.name);
    return d > 0 ? d : -1;
}

// Compares names without regard to case; a file missing from the sort list is reported and gets
// -1.
int32_t getSortFileDisk(RunState& rs, const FileRecord& r) {
    const std::string name = strToUpper(r.name);
    for (const SortEntry& s : rs.work.sortFiles)
        if (strToUpper(s.name) == name) return s.disk;
    outMessage(rs, ZUQ0068W, r.name);
    return -1;
}

// Has to run before diskUse, diskRelease and diskUseCount, which answer -1 for a disk not marked
// here. Marks are only set, not cleared, and just the first entry with a number is marked, the
// same one those lookups find.
void markUsedDisks(RunState& rs, FileList& list) {
    for (const FileRecord& r : list)
        for (DiskEntry& d : rs.work.disks)
            if (d.number == r.disk) {
                d.used = 1;
                break;
            }
}

// Returns the count after the increment, so 1 means the disk was idle before. Pair it with
// diskRelease, or getNextFileOnIdleDisk will keep passing over the disk.
int diskUse(RunState& rs, int32_t number) {
    DiskEntry* d = usedDisk(rs, number, false);
    if (!d) return -1;
    if (logical(number))
        CLASSIC_TRACE(rs, 201, "Use disk '%s'.", d->name);
    else
        CLASSIC_TRACE(rs, 201, "Use disk '%d'.", number);
    return ++d->useCount;
}

// Returns the count left, or -1 without any change when the disk is unmarked or its count is
// already 0.
int diskRelease(RunState& rs, int32_t number) {
    DiskEntry* d = usedDisk(rs, number, true);
    if (!d) return -1;
    if (logical(number))
        CLASSIC_TRACE(rs, 201, "Release disk '%s'.", d->name);
    else
        CLASSIC_TRACE(rs, 201, "Release disk '%d'.", number);
    return --d->useCount;
}

int diskUseCount(const RunState& rs, int32_t number) {
    for (const DiskEntry& d : rs.work.disks)
        if (d.number == number && d.used == 1) return d.useCount;
    return -1;
}

std::string diskName(const RunState& rs, int32_t number) {
    for (const DiskEntry& d : rs.work.disks)
        if (d.number == number) return d.name;
    return "?????";
}

// The name must match exactly, case included; an unknown name gives -1.
int32_t diskNumber(const RunState& rs, const std::string& name) {
    for (const DiskEntry& d : rs.work.disks)
        if (d.name == name) return d.number;
    return -1;
}

void diskInfo(RunState& rs) {
    for (const DiskEntry& d : rs.work.disks)
        CLASSIC_TRACE(rs, 201, "DiskInfo: Disk #%d %s, disk_used = %s, use_count = %d", d.number, d.name,
                      d.used ? "TRUE" : "FALSE", d.useCount);
}

// Sorts a path by the directory names it contains, in any case, and registers the logical disk on
// first use. Later paths of the same group find the entry by name.
int32_t sapDiskOf(RunState& rs, const std::string& path) {
    const std::string up = strToUpper(path);
    struct Named {
        const char* key;
        int32_t number;
        const char* name;
    };
    static const Named kNames[] = {{"SAPARCH", 11000, "saparch"},   {"SAPLOG1", 11001, "saplog1"},
                                   {"SAPLOG2", 11002, "saplog2"},   {"ORIGLOGA", 11010, "origlogA"},
                                   {"ORIGLOGB", 11011, "origlogB"}, {"MIRRLOGA", 11012, "mirrlogA"},
                                   {"MIRRLOGB", 11013, "mirrlogB"}};
    // The 7 is the length of SAPDATA, and a digit must follow directly. "/db/sapdata12/f1" gives
    // disk kLogicalDisk + 12 named "sapdata12", as atoi stops at the slash; "/db/sapdata/f1" falls
    // through to the names below.
    const size_t at = up.find("SAPDATA");
    if (at != std::string::npos && at + 7 < up.size() &&
        std::isdigit(static_cast<unsigned char>(up[at + 7]))) {
        const int n = std::atoi(up.c_str() + at + 7);
        const std::string name = cformat("sapdata%d", n);
        addDisk(rs, kLogicalDisk + n, &name, -1);
        return kLogicalDisk + n;
    }
    // Table order decides, not the position in the path, when a path contains several keys.
    for (const Named& k : kNames)
        if (up.find(k.key) != std::string::npos) {
            const std::string name = k.name;
            addDisk(rs, k.number, &name, -1);
            return k.number;
        }
    const std::string other = "other";
    addDisk(rs, 11100, &other, -1);
    return 11100;
}

FileRecord* getNextFileOnIdleDisk(RunState& rs, FileList& list, const std::string& host) {
    // diskUseCount gives -1 for a disk not marked as used, so files on such a disk are not idle
    // candidates either.
    for (FileRecord& r : list)
        if (candidate(r, host) && diskUseCount(rs, r.disk) == 0) return &r;
    return nullptr;
}

FileRecord* getNextFile(FileList& list, const std::string& host) {
    for (FileRecord& r : list)
        if (candidate(r, host)) return &r;
    return nullptr;
}

FileRecord* getNextFileWithCopyNumber(RunState& rs, FileList& list, const std::string& host, int copy) {
    for (FileRecord& r : list)
        if (candidate(r, host) && r.copy == copy) {
            CLASSIC_TRACE(rs, 201, "GetNextFileWithCopyNumber: Found file '%s' copy %d status %d.", r.name,
                          r.copy, r.status);
            return &r;
        }
    return nullptr;
}

// Prefers low copy numbers when there are fewer sessions than redolog copies. With 2 sessions and
// 5 copies the window admits copies up to 2, then 4, then 6, widening when no record inside it
// qualifies. It lives in rs.work, so a later call goes on with the width reached.
FileRecord* getNextFileForCopies(RunState& rs, FileList& list, const std::string& host) {
    Work& w = rs.work;
    if (w.copyWindow < 0) w.copyWindow = rs.sessions;
    const bool windowed = rs.sessions < rs.redologCopies && rs.highAvailability == 0;
    for (;;) {
        for (FileRecord& r : list) {
            if (!candidate(r, host) || !sessionAvailableForCopyNumber(rs, r.copy)) continue;
            if (windowed && r.copy > w.copyWindow) continue;
            return &r;
        }
        // With no sessions the window could not grow and the loop would not end, so that case
        // stops here too.
        if (!windowed || w.copyWindow >= rs.redologCopies || rs.sessions <= 0) return nullptr;
        w.copyWindow += rs.sessions;
    }
}

}  // namespace kvz::classic
