// The record of one object of a job (Fileinfo) with the states the whole service shares, and the
// small records of the job's sorting and disk lists.
//
// A Fileinfo is a plain value: the job's lists own their records, and a request's slots are
// records of their own that the handler makes. No record takes a lock; the job's mutex decides
// who may change a listed one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kestel {

class DriveMap;

// Where an object stands.
enum : int32_t {
    STATE_NEW = 0,               // requested entry, or the one object of a library backup
    STATE_LOST = 2,              // failed for good
    STATE_PARKED = 3,            // another copy of the object is used instead
    STATE_TO_PARK = 4,           // inside one copy switch only: to be parked
    STATE_WAITING_BACKUP = 5,    // waiting to be backed up
    STATE_IN_BACKUP = 6,         // handed out in a BackupMessage
    STATE_SAVED = 7,             // saved
    STATE_WAITING_RESTORE = 11,  // waiting to be restored
    STATE_IN_RESTORE = 12,       // handed out in a RestoreMessage
    STATE_RESTORED = 13,         // restored
    STATE_TO_RESTORE = 14,       // inside one copy switch only: to be restored
};

class Fileinfo {
  public:
    Fileinfo() = default;
    // A file of a backup list: its name (bytes), its drive (the folded device of its status)
    // and the disks that the map lists for that drive.
    Fileinfo(std::string_view name, const DriveMap& map, const struct stat& status);

    // Sets the plain fields back to their initial values; texts and disks stay.
    void reset();

    void setfilename(const std::u16string& text) { filename = text; }
    const std::u16string& getfilename() const { return filename; }
    void setServer(const std::u16string& text) { server = text; }
    const std::u16string& getServer() const { return server; }
    void setMgmtclass(const std::u16string& text) { mgmtclass = text; }
    const std::u16string& getMgmtclass() const { return mgmtclass; }
    void setBID(const std::u16string& text) { bid = text; }
    const std::u16string& getBID() const { return bid; }
    void setTargetname(const std::u16string& text) { targetname = text; }
    const std::u16string& getTargetname() const { return targetname; }
    // The first 16 characters of the backup id (the prefix and the time stamp).
    std::u16string getShortBID() const { return bid.substr(0, 16); }

    // The identity of an object in every list: name, backup id, size and copy number.
    bool equals(const Fileinfo& other) const;
    // The same file in the same backup (the short backup ids agree): copies of one object.
    bool sameObject(const Fileinfo& other) const {
        return filename == other.filename && bid.compare(0, 16, other.bid, 0, 16) == 0;
    }

    // For the report: end minus start time, as seconds and as "hh h mm min ss sec".
    int32_t getSeconds() const;
    std::u16string getDurationText() const;
    // The size in Bytes, KB, MB or GB with three decimals.
    std::u16string getSizeText() const;
    // GB per hour; 0.9 s stand for equal start and end times.
    double getRate() const;

    int32_t state = STATE_NEW;
    uint8_t reported = 0;        // a performance record reported the object done
    int32_t retry = 1;           // number of the attempt under way
    int32_t number = 0;          // 1-based position in its list
    int32_t copy = 0;            // redo-log copy or stored copy; 0 when copies do not apply
    int32_t request_index = -1;  // request that carried the object last
    int32_t session = -1;        // library session the object was handed to
    std::time_t start_time = 0;
    std::time_t end_time = 0;
    double size = 0;                     // bytes
    int32_t drive = -1;                  // folded device of the file's file system
    std::vector<int32_t> disks;          // physical disks, or the manual sorting group
    int32_t sequence = -1;               // stored-object sequence of an inquired or restore entry
    int32_t previous_state = STATE_NEW;  // state before the record was last handed out
    bool lost_named = false;             // the library was told the object is lost

    std::u16string filename;    // object name: a file's full path, or a library backup's name
    std::u16string targetname;  // directory to restore into
    std::u16string bid;         // backup id
    std::u16string server;      // storage server chosen for the object
    std::u16string mgmtclass;   // management class chosen for the object
};

// One line of the manual sorting file.
struct SortEntry {
    std::u16string name;
    int32_t group = 0;
};

// A disk of the map (empty name, ordinal + 1) or a group of the sorting file (the object's name,
// 100000 + the group's number, 0 without one).
struct DiskRecord {
    std::u16string name;
    int32_t number = 0;
    uint8_t used = 0;     // some object of the job lies on it
    int32_t readers = 0;  // sessions reading from it now
};

}  // namespace kestel
