// The database front end's helpers: diagnostics and temporary directories, the restore-state file
// shared by the restore sessions of all processes, storage object names, the database's log names,
// time stamps and the recovery-log records.
#pragma once

#include <cstdint>
#include <string>

#include "platform/qx4db/qx4-vendor.h"

namespace kvzvendor {

// The restore-state record: four 32-bit integers, stored little-endian in a 16-byte file.
struct RestoreSessionFlags {
    int32_t sequence = 0;     // restore sessions of the current restore that have started
    int32_t num_backobj = 0;  // storage objects of the image: 1
    int32_t counter = 0;      // restore sessions that have ended
    int32_t guard = 0;        // 1 while a session holds the record
};
inline constexpr RestoreSessionFlags kInitialRestoreState{0, 1, 0, 0};

// Which restore the record belongs to, kept in the bytes behind the 16 (which stay as they are for
// every reader): the image's time stamp, the restore's session count and what befell it, and
// behind them the restore sessions' lasting bytes (qx4-restore-sessions.h), kept as they are. A
// record of 16 bytes belongs to no restore and has no lasting bytes.
struct RestoreOwner {
    uint32_t sessions = 0;  // the restore's session count; 0: no restore
    uint32_t flags = 0;     // what befell it (qx4-restore-sessions.h)
    std::string timestamp;  // the image's, at most kOwnerStampBytes
    std::string lasting;    // the bytes behind the owner, at most kRestoreLastingBytes
};

// The owner's bytes, little-endian, right behind the record.
inline constexpr size_t kOwnerMagicAt = 16;  // "KVZR"
inline constexpr size_t kOwnerSessionsAt = 20;
inline constexpr size_t kOwnerFlagsAt = 24;
inline constexpr size_t kOwnerStampAt = 28;  // zero-padded
inline constexpr size_t kOwnerStampBytes = 64;
inline constexpr size_t kOwnedRecordBytes = 92;
inline constexpr uint32_t kOwnerMagic = 0x525a564b;
static_assert(kOwnerMagicAt == 4 * sizeof(int32_t), "the owner follows the record's four fields");
static_assert(kOwnerStampAt + kOwnerStampBytes == kOwnedRecordBytes, "the stamp ends the owned record");
// The lasting bytes start right behind the owner; a file holds at most this many of them.
inline constexpr size_t kRestoreLastingBytes = 4096;
inline constexpr size_t kRestoreFileMostBytes = kOwnedRecordBytes + kRestoreLastingBytes;

// The vendor control block of one session; the database holds only its address.
struct VendorCB {
    char name[64];   // "VendorCB <number>": the block prints as this text
    int32_t okr_th;  // the storage session handle; -1 when there is none
    char instance[9];
    char alias[9];
    char dbname[9];
    char timestamp[27];
    int32_t nodeNum;
    char firstLog[13];
    char lastLog[13];
    VendorSessionInfo vendorInfo;
    int32_t okr_tpblksiz;
    uint64_t okr_filsizest;
    char versionText[21];
    char releaseText[21];
    char levelText[21];
    char action[2];  // "R" restore, "B" backup
    char typeLetter[2];
    int32_t sequence;
    uint32_t num_sessions;
    int32_t reserved;
    int32_t number;
    // Decided once at the session's start: whether it reads or writes a storage object.
    bool active;
    // The storage object name this session opened, which its end records.
    char objectName[512];
    // The restore-state file of the session's alias.
    char restoreStatePath[1024];
    // A restore session's place in its restore (qx4-restore-sessions.h): its number there (0: no
    // place) and the restore's id.
    int32_t restoreNumber;
    uint64_t restoreId;
};

// Directories: QX4_DIAGPATH, else TEMP, else /tmp (an empty value counts as unset); TEMP else /tmp.
std::string DiagnosticsDirectory();
bool DiagPathFromEnvironment();
std::string TemporaryDirectory();

// A text that may name a file part: not null, no "/", no leading ".". Null timestamps are allowed.
bool SafeNamePart(const char* text, bool nullAllowed = false);

// 0 when a file can be created in the directory (mkstemp and unlink), -1 otherwise.
int CheckDiagPath(const std::string& directory);

// "<temp>/.kvzqx4_res.<instance>.<alias>": the sessions of one restore share it, restores of
// same-named databases in other instances do not. In the instance '%' is written "%25" and '.'
// "%2E", so the first '.' after the prefix ends the instance and no two pairs share a name (a
// name without those characters is as it always was).
std::string RestoreStatePath(const std::string& instance, const std::string& alias);

// LockRestoreState's result for a state file that is there but cannot be used.
inline constexpr int kRestoreStateUnusable = -2;

// Takes the restore-state file: an exclusive lock held until WriteRestoreState writes guard 0; a
// lock had on a file that was renamed away meanwhile is let go and the file at the path taken
// instead. 0 with the record read and written back with guard 1 (a guard of 1 found under the lock is
// stale and taken over); a file that was missing or shorter than 16 bytes is read as the initial
// record (nothing behind it) and written so. It never answers -1: a caller that starts from the
// initial record on -1 finds that record under the lock. kRestoreStateUnusable when the file
// cannot be opened, locked or written (another owner's file, a link, not a plain file): no lock
// held, the record unchanged, and `why`, when given, says what failed.
// `owner`, when given, receives the record's owner (sessions 0 when it has none).
int LockRestoreState(RestoreSessionFlags* record, const std::string& path, std::string* why = nullptr,
                     RestoreOwner* owner = nullptr);
// Writes the 16 bytes (creating the file 0600 when needed); a write with guard 0 releases the
// lock that LockRestoreState took. With `owner` the bytes behind them become that owner (none for
// sessions 0: the file is then 16 bytes long); without, they stay as they are. 0, or -1 when the
// file cannot be written.
int WriteRestoreState(const RestoreSessionFlags* record, const std::string& path,
                      const RestoreOwner* owner = nullptr);
// The 16 bytes of a record, and back (false for a text shorter than 16 bytes).
std::string EncodeRestoreState(const RestoreSessionFlags& record);
bool DecodeRestoreState(const std::string& bytes, RestoreSessionFlags& record);
// The owner's bytes behind the record with the lasting bytes behind them (empty for sessions 0
// without lasting bytes), and back from the whole file's bytes (false, with sessions 0, when they
// hold no owner; the lasting bytes are read all the same).
std::string EncodeRestoreOwner(const RestoreOwner& owner);
bool DecodeRestoreOwner(const std::string& bytes, RestoreOwner& owner);

// "<instance>.<alias>.NODE%04d.<timestamp>.<sequence>"; empty when it would not fit `size`.
std::string BuildObjectName(const char* instance, const char* alias, int32_t node, const char* timestamp,
                            const char* sequence);
std::string BuildObjectNameFromInfo(const QX4SessionInfo& info);

// The database's first active log file into field (13 bytes) through sqlfxdb; "CL" for an empty
// answer; with action "B" the log after it. A failed or missing query leaves the field.
void GetLogHead(const char* dbname, char* field, const char* action);
// The next log name for "B": the number after the first character plus one; the field is kept
// when the number would need more than seven digits.
void NextLogName(char* field);

// 14 digits of the local time: yyyymmddhhmmss.
void GetTimestamp(char* out15);

// The record line (ten fields joined by "|", LF) and the recovery-log file of the block.
std::string RecoveryLogLine(const char* now, const char* objectName, int closeResult, const VendorCB& cb);
std::string RecoveryLogPath(const std::string& directory, const VendorCB& cb);
// Appends the record; 0, or -1 when the file cannot be written. path receives the file name.
int WriteRecoveryLog(std::string& line, const char* now, const char* objectName, int closeResult,
                     std::string& path, const VendorCB& cb);

}  // namespace kvzvendor
