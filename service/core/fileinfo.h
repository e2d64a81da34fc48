// One object of a job: a file to back up, a requested, inquired or restore entry. The
// states are shared by the whole service; the job's lists own their records.
//
// A plain record used by its job's thread; it takes no lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "framework/text/format.h"

namespace kestel {

// States of an object.
enum : int32_t {
    STATE_NEW = 0,
    STATE_LOST = 2,
    STATE_PARKED = 3,
    STATE_TO_PARK = 4,  // only inside one switch of restore copies
    STATE_WAITING_BACKUP = 5,
    STATE_IN_BACKUP = 6,
    STATE_SAVED = 7,
    STATE_WAITING_RESTORE = 11,
    STATE_IN_RESTORE = 12,
    STATE_RESTORED = 13,
    STATE_TO_RESTORE = 14,  // only inside one switch of restore copies
};

class Fileinfo {
  public:
    int32_t state = STATE_NEW;
    uint8_t reported = 0;        // a performance record has listed the object as done
    int32_t retry = 1;           // number of the attempt under way
    int32_t number = 0;          // 1-based position in its list
    int32_t copy = 0;            // redo-log copy or stored copy number; 0 when none
    int32_t request_index = -1;  // request that carried the object last
    int32_t session = -1;        // library session the object was handed to
    std::time_t start_time = 0;  // seconds since 1970
    std::time_t end_time = 0;
    double size = 0;  // bytes
    int32_t drive = -1;
    std::vector<int32_t> disks;  // physical disks or manual sorting group
    std::u16string filename;     // object name
    std::u16string targetname;   // restore target directory
    std::u16string bid;          // backup id
    std::u16string server;       // storage server chosen for the object
    std::u16string mgmtclass;    // management class chosen for the object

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
    // The backup id, cut to its first 16 characters.
    std::u16string getShortBID() const { return bid.substr(0, 16); }

    // End minus start time.
    int64_t getSeconds() const { return static_cast<int64_t>(end_time - start_time); }
    // "hh h mm min ss sec" of the elapsed time.
    std::u16string getDurationText() const {
        const int64_t d = getSeconds();
        return kvz::wformat(u"%02ld h %02ld min %02ld sec", d / 3600, (d % 3600) / 60, (d % 3600) % 60);
    }
    // The size in GB, MB, KB or bytes (strict thresholds).
    std::u16string getSizeText() const {
        const double s = size;
        const double a = std::fabs(s);
        if (a > 2147483648.0) return kvz::wformat(u"%.3f GB", s / 1073741824.0);
        if (a > 9999999.0) return kvz::wformat(u"%.3f MB", s / 1048576.0);
        if (a > 9999.0) return kvz::wformat(u"%.3f KB", s / 1024.0);
        return kvz::wformat(u"%.3f Bytes", s);
    }
    // GB per hour; equal start and end times count as 0.9 seconds.
    double getRate() const {
        const double seconds = end_time == start_time ? 0.9 : static_cast<double>(end_time - start_time);
        return size / 1073741824.0 / seconds * 3600.0;
    }
};

}  // namespace kestel
