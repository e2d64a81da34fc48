/*
 * Writes, parses and searches the recovery logs, text files with one bar-separated record per line
 * that starts with a letter for its kind. Searches work on byte offsets through the log object's
 * one stream, which reader opens on first use: a helper jumps to an offset, drops the line it
 * lands in, and reads on to the next valid record. The newest entries are found in windows from
 * the end backwards, entries around a time stamp by halving the byte range, which needs the
 * records in time order. The stream position links the helpers, so the order of their calls
 * matters.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/os/file-util.h"
#include "userexit/userexit.h"

namespace uext {

namespace {
constexpr int64_t kArchiveWindow = 5000;
constexpr int64_t kRestoreWindow = 1000;
}  // namespace

// A bar at the very end opens no further field: "A|b|" gives two fields and "A||b" three, the
// middle one empty. An empty line gives one empty field.
std::vector<std::string> splitRecord(const std::string& line) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i <= line.size()) {
        const size_t bar = line.find('|', i);
        if (bar == std::string::npos) {
            if (i < line.size() || f.empty()) f.push_back(line.substr(i));
            break;
        }
        f.push_back(line.substr(i, bar - i));
        i = bar + 1;
        if (i == line.size()) break;
    }
    return f;
}

// Ten fields and decimal numbers in fields 3 and 9 are required, so the searches pass over
// incomplete records and the empty lines that writeRecords can append.
bool isRecordLine(const std::string& line, const std::string& kind) {
    const auto f = splitRecord(line);
    return f.size() == 10 && f[0] == kind && !f[3].empty() && tools::isDecimal(f[3]) && !f[9].empty() &&
           tools::isDecimal(f[9]);
}

namespace {
// Builds fields 0 to 6. Nothing escapes a bar, so the values must not hold one.
std::string common(const std::string& kind, const Qx4uext2LogInfo& i) {
    return kind + "|" + i.backupTime + "|" + i.writeTime + "|" + std::to_string(i.sessions) + "|" + i.type +
           "|" + i.objectName + "|" + i.storage;
}
void parseCommon(const std::vector<std::string>& f, const std::string& kind, Qx4uext2LogInfo& i) {
    if (f.empty() || f[0] != kind) return;
    auto at = [&](size_t n) { return n < f.size() ? f[n] : std::string(); };
    i.backupTime = at(1);
    i.writeTime = at(2);
    // Cutting to nine digits keeps stoi within the range of int; an empty field becomes 0 because
    // stoi would throw on it.
    if (tools::isDecimal(at(3))) i.sessions = at(3).empty() ? 0 : std::stoi(at(3).substr(0, 9));
    i.type = at(4);
    i.objectName = at(5);
    i.storage = at(6);
}
void parseRc(const std::vector<std::string>& f, Qx4uext2LogInfo& i) {
    if (f.size() > 9 && tools::isDecimal(f[9])) i.rc = f[9].empty() ? 0 : std::stoi(f[9].substr(0, 9));
}
}  // namespace

std::string archiveLine(const Qx4uext2ArchiveLogInfo& i) {
    return common("A", i) + "|" + i.backupId + "|" + i.directory + "|" + std::to_string(i.rc);
}
std::string retrieveLine(const Qx4uext2RetrieveLogInfo& i) {
    return common("G", i) + "|" + i.backupId + "|" + i.directory + "|" + std::to_string(i.rc);
}

Qx4uext2ArchiveLogInfo parseArchive(const std::string& line) {
    Qx4uext2ArchiveLogInfo i;
    const auto f = splitRecord(tools::cutAtLineEnd(line));
    parseCommon(f, "A", i);
    if (f.size() > 7) i.backupId = f[7];
    if (f.size() > 8) i.directory = f[8];
    parseRc(f, i);
    // For LOG1.DB.N0. followed by a time stamp, logName becomes LOG1 and the extension the stamp,
    // which mGet compares.
    const std::string original = getOriginalName(i.objectName);
    if (!original.empty()) i.logName = original;
    const auto dot = i.objectName.rfind('.');
    if (dot != std::string::npos && dot + 1 < i.objectName.size()) i.extension = i.objectName.substr(dot + 1);
    return i;
}

Qx4uext2BackupLogInfo parseBackup(const std::string& line, const std::string& kind) {
    Qx4uext2BackupLogInfo i;
    const auto f = splitRecord(tools::cutAtLineEnd(line));
    parseCommon(f, kind, i);
    if (f.size() > 7) i.firstLog = f[7];
    if (f.size() > 8) i.lastLog = f[8];
    parseRc(f, i);
    return i;
}

// Compares from the end, so dots inside the log, database or node name do no harm. With LOG1, DB
// and N0 the tail LOG1.DB.N0. has 11 characters; in /a/LOG1.DB.N0. plus 14 digits, 28 in all, it
// must start at 28 - 14 - 11 = 3, right after a slash.
bool isArchivedCopyOf(const std::string& objectName, const std::string& logName, const std::string& db,
                      const std::string& node) {
    constexpr size_t kStamp = 14;
    const std::string tail = logName + "." + db + "." + node + ".";
    // Without this test the unsigned subtraction below could wrap around.
    if (objectName.size() < tail.size() + kStamp) return false;
    const size_t start = objectName.size() - kStamp - tail.size();
    if (objectName.compare(start, tail.size(), tail) != 0) return false;
    if (start > 0 && objectName[start - 1] != '/') return false;
    for (size_t i = objectName.size() - kStamp; i < objectName.size(); ++i)
        if (objectName[i] < '0' || objectName[i] > '9') return false;
    return true;
}

// Drops up to three suffixes from the file name: LOG1.DB.N0.x becomes LOG1. When the dots run out
// early the whole file name comes back, so a.b stays a.b. Recovery-log names are returned
// untouched, path included.
std::string getOriginalName(const std::string& name) {
    if (name.find("qx4recovery") != std::string::npos) return name;
    const std::string file = tools::getFileName(name);
    std::string r = file;
    for (int round = 0; round < 3 && !r.empty(); ++round) {
        const auto dot = r.rfind('.');
        if (dot == std::string::npos) {
            r = file;
            break;
        }
        if (dot + 1 == r.size()) continue;
        r = r.substr(0, dot);
    }
    logctx::traceMessage("Qx4uext2Request::getOriginalName( " + name + " ) = " + r, 1);
    return r;
}

// Recovery-log files.

Qx4uext2RecoveryLog::Qx4uext2RecoveryLog(const Qx4uext2CmdLine& cmd, const std::string& kind) {
    const std::string dir = tools::envGet("QX4_DIAGPATH");
    if (dir.empty()) throw Qx4uext2EnvironmentException(msg(zuq::ZUQ8950E, "QX4_DIAGPATH"));
    name_ =
        tools::joinPath(dir, "qx4recovery." + cmd.getDbName() + "." + cmd.getNode() + "." + kind + ".log");
    logctx::traceMessage("Qx4uext2RecoveryLog: " + name_, 1);
}

std::string Qx4uext2RecoveryLog::mExistPath() const {
    return files::exists(name_) ? name_ : std::string();
}

void Qx4uext2RecoveryLog::mRetrieveLogFile() {
    logctx::traceMessage("Qx4uext2RecoveryLog::mRetrieveLogFile: " + name_, 1);
    const std::string dir = tools::envGet("QX4_DIAGPATH");
    if (dir.empty()) throw Qx4uext2EnvironmentException(msg(zuq::ZUQ8950E, "QX4_DIAGPATH"));
    // The input list is this run's own: created exclusively, and only then run and removed.
    files::Claim held;
    const std::string input = files::createUnique(
        files::addTimestamp(tools::joinPath(dir, "temp_in"), tools::now()), "#NULL " + name_ + " \n", held);
    if (input.empty()) {
        logctx::logMessage(
            msg(zuq::ZUQ8920E, tools::joinPath(dir, "temp_in"), "wb", tools::systemMessage(errno)), 0, 1);
        return;
    }
    Qx4uext2ZuqRequest child(input, "restore");
    child.execute();
    ::unlink(input.c_str());
}

void Qx4uext2RecoveryLog::openReader() {
    reader_.reset();
    auto file = std::make_unique<Qx4uext2File>(name_, "rb");
    if (!file->isValid())
        throw Qx4uext2FileOpenException(
            msg(zuq::ZUQ8920E, name_, "rb", tools::systemMessage(file->openError())));
    reader_ = std::move(file);
    logctx::traceMessage("Qx4uext2RecoveryLog::mOpenFile successful", 2);
}

void Qx4uext2RecoveryLog::mOpenLogFile() {
    logctx::traceMessage("Qx4uext2RecoveryLog::mOpenLogFile: " + name_, 1);
    reader_.reset();
    if (!files::exists(name_)) mRetrieveLogFile();
    openReader();
}

// Unlike the general version, this does not retrieve a missing file first; a missing restore log
// ends in the open exception.
void Qx4uext2RestoreLog::mOpenLogFile() {
    logctx::traceMessage("Qx4uext2RecoveryLog::mOpenLogFile: " + name_, 1);
    openReader();
}

Qx4uext2File& Qx4uext2RecoveryLog::reader() {
    if (!reader_) mOpenLogFile();
    return *reader_;
}

// limit bounds where a line starts, not where it ends. On success the stream stands at the line
// after the record, which the halving searches take as their new lower bound.
bool Qx4uext2RecoveryLog::nextRecord(int64_t limit, const std::string& kind, std::string& line) {
    Qx4uext2File& f = reader();
    while (f.tell() < limit && f.ReadLine(line))
        if (isRecordLine(line, kind)) return true;
    return false;
}

// The line at the offset is dropped even when the offset is exactly its start, so callers must
// cover it in a range that ends at the returned position.
int64_t Qx4uext2RecoveryLog::afterCutLine(int64_t at) {
    Qx4uext2File& f = reader();
    std::string dropped;
    f.seek(at);
    f.ReadLine(dropped);
    return f.tell();
}

// With end 12000 and window 5000 the cut is at 7000; if the next line starts at 7080, so does the
// window, and the cut line falls into the following one, which ends at 7080. When one line fills
// the window, start becomes 0, so the search cannot stand still.
int64_t Qx4uext2RecoveryLog::windowStart(int64_t end, int64_t window) {
    int64_t start = end - window;
    if (start > 0) {
        start = afterCutLine(start);
        if (start >= end) start = 0;
    }
    if (start < 0) start = 0;
    reader().seek(start);
    return start;
}

// Reads the first record after the middle of the range. With lines at 0 and 60 and a range of 0 to
// 100, the middle 50 leads to the line at 60; with 0 to 60, the middle 30 also leads to 60, which
// is outside, so reading starts at lo. On false there is no record between pos and hi, so callers
// move hi to pos.
bool Qx4uext2RecoveryLog::recordAtMiddle(int64_t lo, int64_t hi, const std::string& kind, int64_t& pos,
                                         std::string& line) {
    pos = afterCutLine((lo + hi) / 2);
    if (pos >= hi) {
        reader().seek(lo);
        pos = lo;
    }
    return nextRecord(hi, kind, line);
}

namespace {
template <class List, class Build>
void writeRecords(const std::string& name, const List& list, Build build) {
    std::string text;
    for (const auto& i : list) text += build(i) + "\n";
    if (list.empty()) text = "\n";  // an empty list appends one empty line
    try {
        kvz::os::appendRecoveryLog(name, text);
    } catch (const std::exception& e) {
        logctx::logMessage(msg(zuq::ZUQ8921E, name, e.what()), 0, 1);
        // The cause has already gone to the log, so the exception carries only a blank.
        throw Qx4uext2FileWriteException(" ");
    }
}
}  // namespace

void Qx4uext2ArchiveLog::mWrite(const std::vector<Qx4uext2ArchiveLogInfo>& list) {
    logctx::traceMessage("Qx4uext2ArchiveLog::mWrite( list )", 1);
    writeRecords(name_, list, archiveLine);
}
void Qx4uext2RetrieveLog::mWrite(const std::vector<Qx4uext2RetrieveLogInfo>& list) {
    logctx::traceMessage("Qx4uext2RetrieveLog::mWrite( list )", 1);
    writeRecords(name_, list, retrieveLine);
}

// log is input and output: its logName is the key, and a hit overwrites the whole of it. The
// interval, when given, includes both of its ends, and stamps are compared as text, which fits
// their fixed 14 digits.
void Qx4uext2ArchiveLog::mGet(const Qx4uext2LogInfo* interval, Qx4uext2ArchiveLogInfo& log) {
    const std::string key = log.logName;
    if (interval)
        logctx::traceMessage("Qx4uext2ArchiveLog::mGet( interval starts: " + interval->backupTime +
                                 ", interval ends: " + interval->writeTime + ", archive: " + key + " )",
                             1);
    else
        logctx::traceMessage("Qx4uext2ArchiveLog::mGet( archive: " + key + " )", 1);
    Qx4uext2File& f = reader();
    bool found = false;
    Qx4uext2ArchiveLogInfo best;
    std::string bestLine;
    // Windows of 5000 bytes from the end backwards, each starting after the line it cuts.
    for (int64_t end = f.size(); end > 0;) {
        const int64_t start = windowStart(end, kArchiveWindow);
        Qx4uext2ArchiveLogInfo current;
        bool any = false;
        std::string line;
        while (nextRecord(end, "A", line)) {
            current = parseArchive(line);
            any = true;
            if (!isArchivedCopyOf(current.objectName, key, db_, node_)) continue;
            if (interval &&
                (interval->backupTime > current.extension || current.extension > interval->writeTime))
                continue;
            if (!found || current.extension >= best.extension) {
                best = current;
                bestLine = line;
                found = true;
            }
        }
        bool goOn;
        // Relies on records being in write-time order. When the window's last record was written
        // before the interval, older windows cannot help. Otherwise the search ends once that
        // record was written before the stamp of the best copy: with stamp 1200, a write time of
        // 1230 leads to one more window and 1150 ends it.
        if (interval && any && current.writeTime < interval->backupTime)
            goOn = false;
        else
            goOn = !found || !any || current.writeTime >= best.extension;
        if (!goOn || start <= 0) break;
        end = start;
    }
    if (!found) {
        logctx::traceMessage("Qx4uext2ArchiveLog::mGet: log not found", 1);
        throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8961E, key, name_));
    }
    log = best;
    logctx::logMessage(msg(zuq::ZUQ8963I, name_, bestLine), 0, 1);
}

void Qx4uext2BackupLog::mGet(Qx4uext2BackupLogInfo& backup) {
    logctx::traceMessage("Qx4uext2BackupLog::mGet( restore: " + backup.backupTime + " )", 1);
    Qx4uext2File& f = reader();
    // The backup log is in the order of the backups' time stamps: halve its byte range.
    int64_t lo = 0, hi = f.size();
    std::string line;
    while (lo < hi) {
        int64_t pos = 0;
        if (!recordAtMiddle(lo, hi, "B", pos, line)) {
            hi = pos;
            continue;
        }
        const Qx4uext2BackupLogInfo b = parseBackup(line, "B");
        if (b.backupTime == backup.backupTime) {
            backup = b;
            logctx::logMessage(msg(zuq::ZUQ8963I, name_, line), 0, 1);
            return;
        }
        if (b.backupTime < backup.backupTime)
            lo = f.tell();
        else
            hi = pos;
    }
    logctx::traceMessage("Qx4uext2BackupLog::mGet(): backup not found", 1);
    throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8960E, backup.backupTime, name_));
}

void Qx4uext2RestoreLog::mGet(Qx4uext2BackupLogInfo& out) {
    Qx4uext2File& f = reader();
    bool found = false;
    Qx4uext2BackupLogInfo kept;
    std::string keptLine;
    // Windows of 1000 bytes from the end backwards; the last record of the first window that
    // holds one is the restore written last. The greatest backup time stamp is not: a database
    // restored from an older backup after a newer one continues from the older one.
    for (int64_t end = f.size(); end > 0 && !found;) {
        const int64_t start = windowStart(end, kRestoreWindow);
        std::string line;
        while (nextRecord(end, "R", line)) {
            kept = parseBackup(line, "R");
            keptLine = line;
            found = true;
        }
        end = start;
    }
    // A last restore with a non-zero rc is treated as not found; the search does not go back to an
    // older one.
    if (!found || kept.rc != 0) throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8962E, name_));
    out = kept;
    logctx::logMessage(msg(zuq::ZUQ8963I, name_, keptLine), 0, 1);
}

namespace {
// Whether the restore was written after the backup: later than its time stamp, or in that same
// second as a restore of that very image. Both searches around a backup decide by this, so a
// restore in the second of the backup's time stamp is the backup's own restore, never the one
// before it.
bool writtenAfter(const Qx4uext2BackupLogInfo& restore, const Qx4uext2BackupLogInfo& backup) {
    return restore.writeTime > backup.backupTime ||
           (restore.writeTime == backup.backupTime && restore.backupTime == backup.backupTime);
}
}  // namespace

void Qx4uext2RestoreLog::mGet(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out) {
    Qx4uext2File& f = reader();
    // The restore log is in write-time order: halve it for the first restore written after the
    // backup.
    int64_t lo = 0, hi = f.size();
    std::string line;
    while (lo < hi) {
        int64_t pos = 0;
        if (!recordAtMiddle(lo, hi, "R", pos, line)) {
            hi = pos;
            continue;
        }
        const Qx4uext2BackupLogInfo r = parseBackup(line, "R");
        if (writtenAfter(r, backup)) {
            // At offset 0 no record comes before this one, so it is the first restore after the
            // backup. Elsewhere an earlier one may exist, and hi moves down.
            if (pos == 0) {
                out = r;
                logctx::logMessage(msg(zuq::ZUQ8963I, name_, line), 0, 1);
                return;
            }
            hi = pos;
            continue;
        }
        // Written before the backup: the answer is the next record when it was written after it.
        const int64_t next = f.tell();
        // The limit is lifted because the answer may lie at or beyond hi: with an older restore A
        // and a newer one B, probing B moves hi to B's start, and then B is read as the successor
        // of A.
        if (!nextRecord(std::numeric_limits<int64_t>::max(), "R", line))
            throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8960E, backup.backupTime, name_));
        const Qx4uext2BackupLogInfo r2 = parseBackup(line, "R");
        if (writtenAfter(r2, backup)) {
            out = r2;
            logctx::logMessage(msg(zuq::ZUQ8963I, name_, line), 0, 1);
            return;
        }
        lo = std::max(next, lo + 1);
    }
    throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8962E, name_));
}

void Qx4uext2RestoreLog::mGetPrevious(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out) {
    Qx4uext2File& f = reader();
    bool found = false;
    std::string candidateLine, line;
    int64_t lo = 0, hi = f.size();
    while (lo < hi) {
        int64_t pos = 0;
        if (!recordAtMiddle(lo, hi, "R", pos, line)) {
            hi = pos;
            continue;
        }
        const Qx4uext2BackupLogInfo r = parseBackup(line, "R");
        if (writtenAfter(r, backup)) {
            hi = pos;
            continue;
        }
        // A hit is only a candidate, since a later restore may still precede the backup; the
        // search goes on behind it until the range is empty.
        if (!found || out.writeTime < r.writeTime) {
            out = r;
            candidateLine = line;
            found = true;
        }
        lo = f.tell();
    }
    // out is written only with a candidate, so it is unchanged when this throws.
    if (!found) throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8964W, backup.backupTime, name_));
    logctx::logMessage(msg(zuq::ZUQ8963I, name_, candidateLine), 0, 1);
}

// Returns the paths of the existing logs, separated by line feeds without one at the end; null
// logs and absent files are skipped.
std::string Qx4uext2Recovery::mGetFile() const {
    std::string r;
    auto add = [&](const Qx4uext2RecoveryLog* l) {
        if (!l) return;
        const std::string p = l->mExistPath();
        if (p.empty()) return;
        if (!r.empty()) r += "\n";
        r += p;
    };
    add(backup.get());
    add(restore.get());
    add(archive.get());
    return r;
}

}  // namespace uext
