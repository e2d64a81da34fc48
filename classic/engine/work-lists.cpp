// Work on the lists while agents run: the next files of a request, status changes, retries,
// redo-log copies, the end-of-run report and the file_online switch protocol with BRBACKUP.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "classic/engine/cformat.h"
#include "classic/engine/disk-sort.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/utilities.h"
#include "platform/os/clock.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

// The limit counts sleeps of one second, so a wait gives up after 43200 seconds, which is 12
// hours.
constexpr int kMaxSwitchWaits = 43200;

int32_t now32() {
    return static_cast<int32_t>(::time(nullptr));
}

// A record answers to either of its two names here; countDoneCopies and the functions that choose
// a redo-log copy compare `name` alone.
bool nameMatches(const FileRecord& r, const std::string& name) {
    return r.name == name || r.real == name;
}

// Any failure of stat counts as absence, so a wait also ends when the path cannot be examined.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits while the file exists: 0 when it went away, -1 after the maximum wait.
int waitWhileExists(RunState& rs, const std::string& path, const char* what) {
    int waits = 0;
    while (exists(path)) {
        // The limit is tested after a fresh look at the file, so a file removed during the last
        // sleep still counts as gone.
        if (waits >= kMaxSwitchWaits) {
            CLASSIC_TRACE(rs, 1, "Maximum waittime (%d sec.) expired.", kMaxSwitchWaits);
            outMessage(rs, ZUQ1131E);
            return -1;
        }
        kvz::clock().sleepFor(std::chrono::milliseconds(1000));
        ++waits;
        // This counter is not reset here: it adds up the seconds of successive waits, while
        // `waits` covers the present one.
        ++rs.switchWait;
        CLASSIC_TRACE(rs, 101, what, path);
        // The trace is written after each second, this message once a minute, at 60, 120, 180 and
        // so on.
        if (waits % 60 == 0) outMessage(rs, ZUQ2000I);
    }
    return 0;
}

// The text comes from errno, so call this straight after the failed call. The constant -1 lets
// callers return the result as their own.
int switchFileError(RunState& rs, const std::string& path) {
    CLASSIC_TRACE(rs, 1, "switch file '%s': %s", path, std::strerror(errno));
    outMessage(rs, ZUQ1130E, path);
    return -1;
}

// The three steps for one file: 0, or -1 when one failed.
int switchProtocol(RunState& rs, const std::string& file, bool begin) {
    // The order is the protocol: the list must be complete before the semaphore announces it, and
    // the log is read only after the semaphore has been deleted, which is the sign that the answer
    // is there.
    if (writeSwitchList(rs, file, begin) != 0) return -1;
    if (waitSwitchSemaphore(rs) != 0) return -1;
    return readSwitchLog(rs);
}

bool fileOnline(const RunState& rs) {
    return rs.backupType == kTypeFileOnline && rs.biRequest == 1;
}

}  // namespace

int getNextBackupFiles(RunState& rs, Slots& names, std::array<double, 8>& sizes, std::array<int, 8>& copies,
                       Records* records) {
    Work& w = rs.work;
    // The outputs are cleared first, so slots past the returned count hold empty names, zeros and
    // null records.
    names = {};
    sizes = {};
    copies = {};
    if (records) *records = {};
    // The arrays have eight slots, so multiplex is held between 1 and 8: 0 gives one file, 20
    // gives eight.
    const int count = std::min<int>(std::max<int>(rs.multiplex, 1), 8);
    int filled = 0;
    for (int slot = 0; slot < count; ++slot) {
        FileRecord* r = nullptr;
        if (rs.caller == kBrbackup || rs.caller == kNoCaller) {
            // Files on idle disks come first, to spread the reading. When there is none, the next
            // file is taken whatever its disk, so busy disks do not leave the request short.
            r = getNextFileOnIdleDisk(rs, w.send, w.hostName);
            if (r) {
                if (r->disk >= kSortDisk)
                    CLASSIC_TRACE(rs, 201, "Found idle disk %d:'sortfile'.", r->disk);
                else if (r->disk >= kLogicalDisk)
                    CLASSIC_TRACE(rs, 201, "Found idle disk %d:'%s'.", r->disk, diskName(rs, r->disk));
                else
                    CLASSIC_TRACE(rs, 201, "Found idle disk '%d'.", r->disk);
            } else {
                r = getNextFile(w.send, w.hostName);
                if (r) CLASSIC_TRACE(rs, 201, "No idle disk found.");
            }
        } else {
            // The session released last belongs to a class with a certain copy number, so a file
            // waiting for that same copy is looked for first.
            const int copy = getCopyNumberFromMgmtReleased(rs);
            if (copy >= 0) {
                r = getNextFileWithCopyNumber(rs, w.send, w.hostName, copy);
                // With enough sessions for every copy, the released session is not given a file of
                // another copy. The request ends with the slots filled so far, possibly none.
                if (!r && rs.redologCopies > 1 && rs.sessions >= rs.redologCopies && rs.highAvailability)
                    return filled;
            }
            if (!r) {
                // Forgetting the released pair makes getCopyNumberFromMgmtReleased return -1 for
                // the remaining slots, which then go straight to the general choice.
                rs.releasedServer.clear();
                rs.releasedClass.clear();
                r = getNextFileForCopies(rs, w.send, w.hostName);
            }
        }
        if (!r) {
            CLASSIC_TRACE(rs, 201, "All files handled.");
            return filled;
        }
        // Disk use and status change inside the loop, so that the choice for the next slot already
        // sees this file as taken.
        diskUse(rs, r->disk);
        r->status = kBackupRunning;
        r->sTime = now32();
        sizes[static_cast<size_t>(slot)] = r->size;
        copies[static_cast<size_t>(slot)] = r->copy;
        names[static_cast<size_t>(slot)] = r->name;
        if (records) (*records)[static_cast<size_t>(slot)] = r;
        writeStdout(cformat("Host = '%s', hostname = '%s'\n", w.hostName.c_str(), r->host.c_str()));
        ++filled;
        // Only a record whose retry is 1 asks for the switch here. If it fails, the disk taken
        // above is given back, the record ends as failed and -1 replaces the count.
        if (fileOnline(rs) && r->retry == 1 && switchProtocol(rs, r->name, true) != 0) {
            rs.raise(2);
            resultLine(rs, errorLine(r->name));
            diskRelease(rs, r->disk);
            r->status = kFailed;
            return -1;
        }
    }
    return filled;
}

int getNextRestoreFiles(RunState& rs, const std::string& host, Slots& names, Slots& paths,
                        std::array<double, 8>& sizes, Slots& descs, std::string& server, Records& records) {
    names = {};
    paths = {};
    sizes = {};
    descs = {};
    records = {};
    server.clear();
    FileList& list = rs.work.restore;
    FileRecord* first = nullptr;
    // The first waiting record of the host leads the request: its stream, server and backup id
    // decide which others may join.
    for (FileRecord& r : list)
        if (r.status == kRestoreWaiting && r.host == host) {
            first = &r;
            break;
        }
    if (!first) return 0;
    auto take = [&](FileRecord& r, size_t slot) {
        r.status = kRestoreRunning;
        r.sTime = now32();
        names[slot] = r.name;
        paths[slot] = r.mount;
        sizes[slot] = r.size;
        // Each slot carries the leader's id; a follower has to agree with it only in the first 16
        // characters.
        descs[slot] = first->bid;
        records[slot] = &r;
    };
    take(*first, 0);
    server = first->server;
    size_t filled = 1;
    // The scan starts again at the head of the list and adds up to seven followers. Status is set
    // as each is taken, and the leader is left out by its address.
    for (FileRecord& r : list) {
        if (filled >= 8) break;
        // One name once per request: the agent's files of one request are told apart by name.
        if (&r == first || r.status != kRestoreWaiting || r.stream != first->stream ||
            std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(filled), r.name) !=
                names.begin() + static_cast<std::ptrdiff_t>(filled) ||
            r.bid.compare(0, 16, first->bid, 0, 16) != 0)
            continue;
        take(r, filled++);
    }
    return static_cast<int>(filled);
}

// Marks the first match that does not have the status yet. With copy 0 and copies 1 and 2 of a
// file both running, one call with kSaved marks the first, a second call the other, and a third
// returns -1.
int markFile(RunState& rs, const std::string& name, int status, int copy) {
    // A file leaves online backup mode when its backup ends, whether saved or failed. The outcome
    // of the switch does not change the mark made below.
    if (fileOnline(rs) && rs.function == kBackup && (status == kSaved || status == kFailed))
        switchProtocol(rs, name, false);
    for (FileRecord& r : workList(rs)) {
        if (!nameMatches(r, name) || r.status == status || (copy != 0 && r.copy != copy)) continue;
        r.status = static_cast<int16_t>(status);
        r.eTime = now32();
        return 0;
    }
    CLASSIC_TRACE(rs, 201, "MarkFile('%s', %d, %d) = -1", name, status, copy);
    return -1;
}

// Does for a record already at hand what markFile does by name, so files with equal names cannot
// be mixed up. A record that already has the status gives -1 and keeps its end time.
int markRecord(RunState& rs, FileRecord& r, int status) {
    if (fileOnline(rs) && rs.function == kBackup && (status == kSaved || status == kFailed))
        switchProtocol(rs, r.name, false);
    if (r.status == status) {
        CLASSIC_TRACE(rs, 201, "MarkFile('%s', %d, %d) = -1", r.name, status, static_cast<int>(r.copy));
        return -1;
    }
    r.status = static_cast<int16_t>(status);
    r.eTime = now32();
    return 0;
}

int markAllFiles(RunState& rs, int status) {
    for (FileRecord& r : workList(rs)) {
        // Saved files are included, so a finished backup also takes the new status. Failed,
        // restored and currently restoring records keep theirs, and running backups are passed
        // over only when the new status is kBackupRunning itself.
        const bool open = r.status == kBackupWaiting || r.status == kSaved || r.status == kRestoreWaiting ||
                          (r.status == kBackupRunning && status != kBackupRunning);
        if (!open) continue;
        r.status = static_cast<int16_t>(status);
        r.eTime = now32();
        // Each copy has its own record, but a file is reported once, at its last copy: with two
        // copies, copy 1 changes silently and copy 2 writes the line.
        if (r.copy == rs.redologCopies) {
            resultLine(rs, errorLine(r.name));
            CLASSIC_TRACE(rs, 1, "#ERROR %s", r.name);
        }
    }
    return 0;
}

// Saved and restored both count, so the same function serves backup and restore runs. The line on
// stdout shows the running count.
int countDoneCopies(RunState& rs, const std::string& name) {
    int n = 0;
    for (const FileRecord& r : workList(rs))
        if (r.name == name && (r.status == kSaved || r.status == kRestored)) {
            ++n;
            writeStdout(
                cformat("Found file '%s' copy %d with %d as %d.\n", name.c_str(), r.copy, r.status, n));
        }
    return n;
}

int getPreferredRedoLogCopy(RunState& rs, const std::string& name) {
    Work& w = rs.work;
    // The old handling takes the first open record in list order and neither reads nor changes the
    // preferred copy kept in Work.
    if (rs.oldRedologRestore) {
        CLASSIC_TRACE(rs, 1, "Using old RedoLogCopy-Handling.");
        for (const FileRecord& r : workList(rs))
            if (r.name == name && (r.status == kBackupWaiting || r.status == kBackupRunning ||
                                   r.status == kRestoreWaiting || r.status == kRestoreRunning)) {
                writeStdout(cformat("GetActiveRedolog(): Found file '%s' copy %d with %d.\n", name.c_str(),
                                    r.copy, r.status));
                return r.copy;
            }
        return 0;
    }
    // highestCopy starts at 0 in Work; while it is 0 there is no copy to prefer.
    if (w.highestCopy == 0) return 0;
    // A preference past the last copy wraps to the lowest: with copies 1 and 2, a preferred 3
    // becomes 1.
    if (w.preferredCopy > w.highestCopy) w.preferredCopy = w.lowestCopy;
    for (const FileRecord& r : w.restore)
        if (r.name == name && (r.status == kRestoreWaiting || r.status == kRestoreRunning)) {
            // The search goes by name and status, and the copy it finds becomes the preference of
            // the run.
            w.preferredCopy = r.copy;
            CLASSIC_TRACE(rs, 1, "Prefered RedoLogCopy is %d.", r.copy);
            return r.copy;
        }
    return 0;
}

// Moves the restore to another copy after this file's present one proved unusable. The change
// covers each waiting file that has an alternative of the same copy number, not just `name`.
// Returns the new copy, or 0 with nothing changed when there is no alternative.
int switchRestoreCopy(RunState& rs, const std::string& name) {
    Work& w = rs.work;
    int c = 0;
    for (const FileRecord& r : w.restore)
        if (r.name == name && r.status == kAlternative) {
            c = r.copy;
            break;
        }
    if (c == 0) return 0;
    w.preferredCopy = c;
    // The pairs are marked with two passing states first, so that a record changed in this pass is
    // not read again as waiting or alternative. For a file with copy 1 waiting and copy 2
    // alternative, copy 2 becomes kPromoting and copy 1 kDemoting.
    for (FileRecord& r : w.restore) {
        if (r.status != kRestoreWaiting) continue;
        for (FileRecord& alt : w.restore)
            if (alt.name == r.name && alt.status == kAlternative && alt.copy == c) {
                alt.status = kPromoting;
                r.status = kDemoting;
                break;
            }
    }
    // The second pass settles the passing states: in that example copy 2 now waits and copy 1 is
    // the alternative. Files without an alternative of copy c keep waiting with the copy they had.
    for (FileRecord& r : w.restore) {
        if (r.status == kPromoting) r.status = kRestoreWaiting;
        if (r.status == kDemoting) r.status = kAlternative;
        CLASSIC_TRACE(rs, 201, "file = '%s', copy = %d, status = %d.", r.name, r.copy, r.status);
    }
    return c;
}

int getCopyNumberFromMgmtReleased(RunState& rs) {
    if (rs.highAvailability == 0) {
        CLASSIC_TRACE(rs, 201, "GetCopyNumberFromMgmtReleased() = -1: immediate exit: HP_MODE active");
        return -1;
    }
    if (rs.releasedServer.empty() || rs.releasedClass.empty()) {
        CLASSIC_TRACE(rs, 201,
                      "GetCopyNumberFromMgmtReleased() = -1: immediate exit, no Server/Mgmt yet released.");
        return -1;
    }
    // The caller decides which class list is searched. getNextBackupFiles comes here only for
    // other callers than these two, so its requests search the archive classes.
    const bool backup = rs.caller == kBrbackup || rs.caller == kNoCaller;
    for (const ServConf& s : rs.servers) {
        // A server that is unavailable or not ok is skipped, and one without the released class
        // lets the search go on.
        if (!(s.available && s.ok) || s.name != rs.releasedServer) continue;
        for (const MngmClass& mc : backup ? s.backup : s.archive)
            if (mc.available && mc.name == rs.releasedClass) {
                CLASSIC_TRACE(rs, 201, "GetCopyNumberFromMgmtReleased() = %d", mc.copyNumber);
                return mc.copyNumber;
            }
    }
    CLASSIC_TRACE(rs, 201, "GetCopyNumberFromMgmtReleased() = -1: nothing found");
    return -1;
}

bool sessionAvailableForCopyNumber(RunState& rs, int copy) {
    // In these cases the copy number does not restrict the choice of a session, so the answer is
    // yes without looking at the servers.
    if (copy <= 0 || rs.caller == kBrbackup || rs.caller == kNoCaller ||
        (rs.caller == kBrarchive && rs.redologCopies <= 1))
        return true;
    for (const ServConf& s : rs.servers) {
        if (!(s.available && s.ok)) continue;
        for (const MngmClass& mc : s.archive) {
            if (!mc.available || mc.copyNumber != copy) continue;
            CLASSIC_TRACE(rs, 201,
                          "SessionAvailableForCopyNumber() found server = %s, mgmt = %s, class->copy = %d",
                          s.name, mc.name, mc.copyNumber);
            // One free session is enough: 1 in use of 2 gives true, while 2 of 2 sends the search
            // on to the next class or server with this copy number.
            if (s.inUse < s.usedSessions) {
                CLASSIC_TRACE(rs, 201,
                              "SessionAvailableForCopyNumber() returns TRUE, vorn-server->used=%d, "
                              "vorn_server->sessions=%d",
                              s.inUse, s.usedSessions);
                return true;
            }
        }
    }
    CLASSIC_TRACE(rs, 201, "SessionAvailableForCopyNumber(): returns FALSE, iCopyNumber %d", copy);
    return false;
}

void writeRunReport(RunState& rs) {
    FileList& list = workList(rs);
    std::string t = "\n  Nr.  Object                                             Server\n";
    for (const FileRecord& r : list) {
        // Records still open appear in neither table. The server is taken from the object
        // description in `bid`; when none can be read, the column stays blank.
        if (r.status == kSaved || r.status == kRestored)
            t += cformat("%4d  %-50.50s  %-21s\n", r.xindex, r.name.c_str(),
                         descServer(r.bid).value_or("").c_str());
        else if (r.status == kFailed)
            t += cformat("%4d  %-50.50s  %-21s\n", r.xindex, r.name.c_str(), "ERROR");
    }
    t += "\n  Nr.     Size         Time               Sec    GB/h    Mgmtclass\n";
    // The second table holds only files finished by the run's own function, because failed ones
    // have no meaningful rate.
    const int16_t done = rs.function == kBackup ? kSaved : kRestored;
    for (const FileRecord& r : list) {
        if (r.status != done) continue;
        const long seconds = static_cast<long>(r.eTime - r.sTime);
        // Gigabytes of 2^30 bytes per hour. Times of zero or less count as 0.9 seconds, which
        // avoids a division by zero: 1 GB in 60 seconds gives 60, in 0 seconds 4000.
        const double rate =
            r.size / 1073741824.0 / (seconds > 0 ? static_cast<double>(seconds) : 0.9) * 3600.0;
        t += cformat("%4d  %12s  %18s  %5ld  %6.3f    %-22s\n", r.xindex, sizeText(r.size).c_str(),
                     elapsedText(seconds).c_str(), seconds, rate, descMgmtClass(r.bid).value_or("").c_str());
    }
    writeOut(rs, t);
}

bool exitOnErrorFired(RunState& rs) {
    // Each call counts as one error, so call it once per error and not as a mere query.
    ++rs.errorCount;
    // A limit of 0 or less switches the check off. With a limit of 3, the third call and those
    // after it return true.
    if (rs.exitOnError <= 0 || rs.errorCount < rs.exitOnError) return false;
    // Only files not yet started are failed; those running keep their status until their own
    // result arrives.
    for (FileRecord& r : workList(rs)) {
        if (r.status != kBackupWaiting && r.status != kRestoreWaiting) continue;
        r.status = kFailed;
        r.eTime = now32();
        resultLine(rs, errorLine(r.name));
    }
    return true;
}

int writeSwitchList(RunState& rs, const std::string& file, bool begin) {
    // Opening with "w" would empty a list that is still waiting to be read, so the earlier one
    // must be gone first.
    if (waitWhileExists(rs, rs.switchList, "switch list file '%s' exists --> sleeping.") != 0) return -1;
    FILE* f = std::fopen(rs.switchList.c_str(), "w");
    if (!f) return switchFileError(rs, rs.switchList);
    std::fprintf(f, "%s %s\n", begin ? "#BEGIN" : "#END", file.c_str());
    // Buffered output may reach the file only at fclose, so a full disk can first show here.
    const bool ok = std::fclose(f) == 0;
    CLASSIC_TRACE(rs, 1, begin ? "Setting beginbackup for file '%s'." : "Setting endbackup for file '%s'.",
                  file);
    return ok ? 0 : switchFileError(rs, rs.switchList);
}

int waitSwitchSemaphore(RunState& rs) {
    // The file stays empty: its existence is the request, and its removal by the other side is the
    // answer.
    FILE* f = std::fopen(rs.switchSemaphore.c_str(), "w");
    if (!f) return switchFileError(rs, rs.switchSemaphore);
    std::fclose(f);
    if (waitWhileExists(rs, rs.switchSemaphore, "switch semaphore file '%s' exists  --> sleeping.") != 0)
        return -1;
    CLASSIC_TRACE(rs, 1, "switch semaphore file '%s' deleted --> continuing.", rs.switchSemaphore);
    return 0;
}

int readSwitchLog(RunState& rs) {
    FILE* f = std::fopen(rs.switchLog.c_str(), "r");
    if (!f) return switchFileError(rs, rs.switchLog);
    // A log with neither marker leaves 0 and fails just as #ERROR does. When several markers
    // appear, the last one counts.
    int outcome = 0;  // 1 success, -1 failure
    // fgets takes at most 257 characters, so a longer line arrives in pieces, each handled as a
    // line of its own.
    char buffer[258];
    while (std::fgets(buffer, sizeof buffer, f)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty()) continue;
        CLASSIC_TRACE(rs, 1, "read switchlog file '%s' : '%s'.", rs.switchLog, line);
        if (line == "#SUCCESS") {
            outcome = 1;
        } else if (line == "#ERROR") {
            outcome = -1;
        } else {
            CLASSIC_TRACE(rs, 1, "output line: '%s'.", line);
            writeOut(rs, line + "\n");
        }
    }
    std::fclose(f);
    // The log is removed before its outcome is judged, so that the next switch cannot read an old
    // answer. A failed removal fails the switch even after #SUCCESS.
    if (::unlink(rs.switchLog.c_str()) != 0) return switchFileError(rs, rs.switchLog);
    CLASSIC_TRACE(rs, 1, "deleted switch log file '%s'.", rs.switchLog);
    if (outcome != 1) {
        outMessage(rs, ZUQ1132E);
        return -1;
    }
    return 0;
}

}  // namespace kvz::classic
