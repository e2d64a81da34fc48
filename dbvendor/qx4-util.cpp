/*
 * Keeps the state that restore sessions of several processes share in one locked file, and builds
 * the names, time stamps and log records of backup and restore sessions. LockRestoreState takes a
 * process-wide mutex, then a flock, and reads the record; WriteRestoreState writes through the
 * same descriptor and lets both go once it is given guard 0. A successful lock therefore needs
 * such a write after it, from the same thread, since a std::mutex is unlocked by its owner. The
 * encode and decode pairs fix the file's layout.
 */
#include "dbvendor/qx4-util.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dbvendor/trace-dump.h"
#include "platform/os/byte-order.h"
#include "platform/os/file-util.h"
#include "platform/qx4db/qx4app.h"

namespace kvzvendor {

namespace {

// Unset and empty variables both come back as "", so callers need only one test to fall through to
// the next directory.
std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The restore-state file's lock: one holder in the process at a time (the mutex), and across
// processes the flock on the open descriptor.
struct StateLock {
    std::mutex mutex;
    int fd = -1;
    // Tells WriteRestoreState whether fd is already locked or it has to take the lock itself.
    bool held = false;
};
StateLock& stateLock() {
    static StateLock lock;
    return lock;
}

// Opens the state file without following links; refuses another owner's file and non-files.
// `why`, when given, receives the reason of a refusal.
int openState(const std::string& path, bool create, std::string* why = nullptr) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (why) *why = std::string("cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that will
    // be locked and written.
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (why)
            *why = !known                 ? std::string("cannot be read: ") + std::strerror(errno)
                   : !S_ISREG(st.st_mode) ? std::string("is not a plain file")
                                          : "belongs to user " + std::to_string(st.st_uid);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The fields are reset before the mutex is unlocked, because the next holder may fill them at
// once.
void releaseLock(StateLock& lock) {
    ::flock(lock.fd, LOCK_UN);
    ::close(lock.fd);
    lock.fd = -1;
    lock.held = false;
    lock.mutex.unlock();
}

// The whole file: the 16 bytes and the owner, `owner` or without it the one the file holds.
int writeAt(int fd, const RestoreSessionFlags& record, const RestoreOwner* owner) {
    RestoreOwner kept;
    // Without an owner the bytes behind the record are read back and encoded again. If they hold
    // no valid owner, `kept` stays empty and the file shrinks to 16 bytes.
    if (!owner) {
        std::string now(kRestoreFileMostBytes, '\0');
        const ssize_t n = ::pread(fd, now.data(), now.size(), 0);
        now.resize(n > 0 ? static_cast<size_t>(n) : 0);
        DecodeRestoreOwner(now, kept);
        owner = &kept;
    }
    const std::string bytes = EncodeRestoreState(record) + EncodeRestoreOwner(*owner);
    // A short write counts as a failure.
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return -1;
    // Cuts off what a longer earlier state left behind: going from 192 bytes to a bare record
    // leaves 16.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return -1;
    ::fdatasync(fd);
    return 0;
}

using SqlfxdbFn = int (*)(const char*, uint16_t, Qx4CfgEntry*, Qx4SqlStatus*);

SqlfxdbFn findSqlfxdb() {
    // Looked up once per process, and a null result is remembered too. A copy already loaded in
    // the process is preferred; the library opened otherwise stays open, as the pointer leads into
    // it.
    static SqlfxdbFn fn = [] {
        if (void* s = ::dlsym(RTLD_DEFAULT, "sqlfxdb")) return reinterpret_cast<SqlfxdbFn>(s);
        if (void* lib = ::dlopen("libqx4app.so", RTLD_NOW | RTLD_LOCAL))
            if (void* s = ::dlsym(lib, "sqlfxdb")) return reinterpret_cast<SqlfxdbFn>(s);
        return static_cast<SqlfxdbFn>(nullptr);
    }();
    return fn;
}

// The descriptor's file is the one at the path now (the file may have been replaced).
bool atPath(int fd, const std::string& path) {
    struct stat held {
    }, now{};
    // Device and inode together identify a file. lstat matches the open, which does not follow
    // links either.
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

}  // namespace

std::string DiagnosticsDirectory() {
    std::string d = envOrEmpty("QX4_DIAGPATH");
    if (d.empty()) d = envOrEmpty("TEMP");
    return d.empty() ? std::string("/tmp") : d;
}

bool DiagPathFromEnvironment() {
    return !envOrEmpty("QX4_DIAGPATH").empty();
}

std::string TemporaryDirectory() {
    const std::string t = envOrEmpty("TEMP");
    return t.empty() ? std::string("/tmp") : t;
}

bool SafeNamePart(const char* text, bool nullAllowed) {
    if (!text) return nullAllowed;
    // An empty text passes. The leading-dot test also refuses "." and "..".
    return text[0] != '.' && std::strchr(text, '/') == nullptr;
}

int CheckDiagPath(const std::string& directory) {
    // mkstemp replaces the X's in this string, so unlink afterwards gets the real name.
    std::string pattern = directory + "/kvz.tmpXXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return -1;
    ::close(fd);
    ::unlink(pattern.c_str());
    return 0;
}

std::string RestoreStatePath(const std::string& instance, const std::string& alias) {
    std::string escaped;
    // '%' must be escaped as well, or an instance "a%2E" would collide with "a.". For example
    // "a.b%c" becomes "a%2Eb%25c". The alias comes last and needs no escaping.
    for (const char c : instance)
        escaped += c == '%' ? std::string("%25") : c == '.' ? std::string("%2E") : std::string(1, c);
    return TemporaryDirectory() + "/.kvzqx4_res." + escaped + "." + alias;
}

std::string EncodeRestoreState(const RestoreSessionFlags& r) {
    std::string bytes;
    // This order is the file layout and must match the field list in DecodeRestoreState.
    for (int32_t v : {r.sequence, r.num_backobj, r.counter, r.guard})
        kvz::bytes::appendLE32(bytes, static_cast<uint32_t>(v));
    return bytes;
}

bool DecodeRestoreState(const std::string& bytes, RestoreSessionFlags& r) {
    // Longer input is fine: what follows the 16 bytes is for DecodeRestoreOwner.
    if (bytes.size() < 16) return false;
    int32_t* fields[] = {&r.sequence, &r.num_backobj, &r.counter, &r.guard};
    for (int i = 0; i < 4; ++i) *fields[i] = static_cast<int32_t>(kvz::bytes::getLE32(bytes.data() + 4 * i));
    return true;
}

std::string EncodeRestoreOwner(const RestoreOwner& o) {
    if (o.sessions == 0 && o.lasting.empty()) return std::string();
    // Only the part behind the record is built: 92 - 16 = 76 bytes, zeroed so that a short stamp
    // is already padded.
    std::string bytes(kOwnedRecordBytes - kOwnerMagicAt, '\0');
    char* at = bytes.data() - kOwnerMagicAt;
    kvz::bytes::putLE32(at + kOwnerMagicAt, kOwnerMagic);
    kvz::bytes::putLE32(at + kOwnerSessionsAt, o.sessions);
    kvz::bytes::putLE32(at + kOwnerFlagsAt, o.flags);
    std::memcpy(at + kOwnerStampAt, o.timestamp.data(), std::min(o.timestamp.size(), kOwnerStampBytes));
    return bytes + o.lasting.substr(0, kRestoreLastingBytes);
}

// Takes the bytes of the whole file, not just the tail that EncodeRestoreOwner returns. `o` is
// reset first, so nothing old survives a false result.
bool DecodeRestoreOwner(const std::string& bytes, RestoreOwner& o) {
    o = RestoreOwner{};
    if (bytes.size() < kOwnedRecordBytes || kvz::bytes::getLE32(bytes.data() + kOwnerMagicAt) != kOwnerMagic)
        return false;
    o.sessions = kvz::bytes::getLE32(bytes.data() + kOwnerSessionsAt);
    o.flags = kvz::bytes::getLE32(bytes.data() + kOwnerFlagsAt);
    const char* stamp = bytes.data() + kOwnerStampAt;
    // A stamp that fills all 64 bytes has no terminating zero, hence the bounded length.
    o.timestamp.assign(stamp, ::strnlen(stamp, kOwnerStampBytes));
    o.lasting = bytes.substr(kOwnedRecordBytes, kRestoreLastingBytes);
    return o.sessions != 0;
}

int LockRestoreState(RestoreSessionFlags* record, const std::string& path, std::string* why,
                     RestoreOwner* owner) {
    StateLock& lock = stateLock();
    // Held until the guard 0 write, so a second call from the same thread before that would block
    // on itself.
    lock.mutex.lock();
    int fd = -1;
    // A lock had on a file that was renamed away meanwhile is the lock of no restore: take the new one.
    for (int attempt = 0;; ++attempt) {
        fd = openState(path, true, why);
        if (fd < 0) {
            lock.mutex.unlock();
            return kRestoreStateUnusable;
        }
        if (::flock(fd, LOCK_EX) != 0) {
            if (why) *why = std::string("cannot be locked: ") + std::strerror(errno);
            ::close(fd);
            lock.mutex.unlock();
            return kRestoreStateUnusable;
        }
        // flock may have waited while another process replaced the file; a lock on the old inode
        // would exclude nobody who opens the path now.
        if (atPath(fd, path)) break;
        ::close(fd);
        if (attempt == 1000) {
            if (why) *why = "keeps being replaced";
            lock.mutex.unlock();
            return kRestoreStateUnusable;
        }
    }
    lock.fd = fd;
    lock.held = true;
    // Room for the largest file, 92 + 4096 = 4188 bytes; resized below to what was read, or to
    // nothing on a read error.
    std::string bytes(kRestoreFileMostBytes, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    RestoreSessionFlags read;
    const bool whole = DecodeRestoreState(bytes, read);
    if (!whole) {
        // Missing or torn: the initial record takes its place, with nothing behind it.
        read = kInitialRestoreState;
        bytes.clear();
    }
    read.guard = 1;  // a guard of 1 found here is stale
    // Decoded before the write below, so `owner` is already overwritten if that write fails, while
    // `record` is not. For a torn file `bytes` is empty here and the owner comes back with
    // sessions 0.
    if (owner) DecodeRestoreOwner(bytes, *owner);
    const RestoreOwner none{};
    // A null owner makes writeAt keep the bytes behind the record; `none` encodes to nothing and
    // cuts the file to 16 bytes.
    if (writeAt(fd, read, whole ? nullptr : &none) != 0) {
        if (why) *why = std::string("cannot be written: ") + std::strerror(errno);
        releaseLock(lock);
        return kRestoreStateUnusable;
    }
    *record = read;
    return 0;
}

int WriteRestoreState(const RestoreSessionFlags* record, const std::string& path, const RestoreOwner* owner) {
    StateLock& lock = stateLock();
    // With the lock already held, the open descriptor is used and `path` plays no part.
    if (!lock.held) {
        lock.mutex.lock();
        const int fd = openState(path, true);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            if (fd >= 0) ::close(fd);
            lock.mutex.unlock();
            return -1;
        }
        lock.fd = fd;
        lock.held = true;
    }
    const int rc = writeAt(lock.fd, *record, owner);
    // Guard 0 releases the lock even when the write failed. Any other guard keeps it, including
    // one taken just above.
    if (record->guard == 0) releaseLock(lock);
    return rc;
}

// Null parts become empty but keep their dots. "inst", "DB", 0, "20240305070809", "1" give
// "inst.DB.NODE0000.20240305070809.1".
std::string BuildObjectName(const char* instance, const char* alias, int32_t node, const char* timestamp,
                            const char* sequence) {
    char nodeText[16];
    std::snprintf(nodeText, sizeof nodeText, "%04d", node);
    std::string name = std::string(instance ? instance : "") + "." + (alias ? alias : "") + ".NODE" +
                       nodeText + "." + (timestamp ? timestamp : "") + "." + (sequence ? sequence : "");
    // Strictly smaller, which leaves room for the terminating zero: at most 511 characters fit the
    // 512-byte field.
    return name.size() < sizeof(VendorCB::objectName) ? name : std::string();
}

std::string BuildObjectNameFromInfo(const QX4SessionInfo& info) {
    return BuildObjectName(info.qx4instance, info.alias, info.nodeNum, info.timestamp, info.sequence);
}

// Keeps the first character and counts up the digits: "S0000123.LOG" gives 123, then
// "S0000124.LOG". A field shorter than two characters has no number and is left alone.
void NextLogName(char* field) {
    const size_t len = ::strnlen(field, 13);
    if (len < 2) return;
    char digits[8] = {};
    // At most seven bytes are copied, so the eighth stays zero and ends the text for strtol.
    std::memcpy(digits, field + 1, len - 1 < 7 ? len - 1 : 7);
    const long number = std::strtol(digits, nullptr, 10);
    if (number + 1 > 9999999) return;  // an eighth digit would not fit the field
    char text[32];
    std::snprintf(text, sizeof text, "%07ld.%s", number + 1, "LOG");
    SafeStrCopy(field + 1, text, 12);
}

void GetLogHead(const char* dbname, char* field, const char* action) {
    SqlfxdbFn fn = findSqlfxdb();
    if (fn && dbname) {
        char value[13];
        // The query works on a copy of the field, so whatever it does not write goes back as it
        // was, and no failure branch is needed.
        std::memcpy(value, field, sizeof value);
        Qx4CfgEntry entry{QX4_CFG_FIRST_ACTIVE_LOG, 0, value};
        Qx4SqlStatus status{};
        fn(dbname, 1, &entry, &status);
        // Forces an end within the 13 bytes before the value is copied back.
        value[12] = '\0';
        std::memcpy(field, value, sizeof value);
    }
    if (field[0] == '\0') {
        SafeStrCopy(field, "CL", 13);
        // Returns before the "B" step, since NextLogName would turn "CL" into "C0000001.LOG".
        return;
    }
    if (action && std::strcmp(action, "B") == 0) NextLogName(field);
}

// The buffer needs 15 bytes, 14 digits and the terminating zero.
void GetTimestamp(char* out15) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[64];
    // The remainders hold the width at 14 digits; a leap second of 60 is written as 00.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec % 60);
    SafeStrCopy(out15, text, 15);
}

// Nine fields each followed by "|", then the close result as the tenth. A null time or object name
// leaves an empty field, so later fields keep their positions.
std::string RecoveryLogLine(const char* now, const char* objectName, int closeResult, const VendorCB& cb) {
    std::string line;
    for (const std::string& field :
         {std::string(cb.action), std::string(cb.timestamp), std::string(now ? now : ""),
          std::to_string(cb.sequence), std::string(cb.typeLetter), std::string(objectName ? objectName : ""),
          std::string("VRQ"), std::string(cb.firstLog), std::string(cb.lastLog)}) {
        line += field;
        line += "|";
    }
    line += std::to_string(closeResult);
    return line + "\n";
}

std::string RecoveryLogPath(const std::string& directory, const VendorCB& cb) {
    // Any action other than "R" counts as a backup, named after dbname instead of alias. "/tmp",
    // "R", alias "DB1" and node 2 give "/tmp/qx4recovery.DB1.NODE0002.restore.log".
    const bool restore = std::strcmp(cb.action, "R") == 0;
    char node[16];
    std::snprintf(node, sizeof node, "%04d", cb.nodeNum);
    return directory + "/qx4recovery." + (restore ? cb.alias : cb.dbname) + ".NODE" + node + "." +
           (restore ? "restore.log" : "backup.log");
}

// `path` goes in as the directory and comes out as the file name, so it must be set again before
// another call.
int WriteRecoveryLog(std::string& line, const char* now, const char* objectName, int closeResult,
                     std::string& path, const VendorCB& cb) {
    line = RecoveryLogLine(now, objectName, closeResult, cb);
    path = RecoveryLogPath(path, cb);
    // `line` and `path` are filled in before this point, so the caller has both to report even
    // when the append throws and the result is -1.
    try {
        kvz::os::appendRecoveryLog(path, line);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace kvzvendor
