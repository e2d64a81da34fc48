#include <fcntl.h>
#include <unistd.h>

#include "platform/os/file-util.h"
#include "userexit/userexit.h"

namespace uext {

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

bool isRecordLine(const std::string& line, const std::string& kind) {
    const auto f = splitRecord(line);
    return f.size() == 10 && f[0] == kind && !f[3].empty() && tools::isDecimal(f[3]) && !f[9].empty() &&
           tools::isDecimal(f[9]);
}

namespace {
std::string common(const std::string& kind, const Qx4uext2LogInfo& i) {
    return kind + "|" + i.backupTime + "|" + i.writeTime + "|" + std::to_string(i.sessions) + "|" + i.type +
           "|" + i.objectName + "|" + i.storage;
}
void parseCommon(const std::vector<std::string>& f, const std::string& kind, Qx4uext2LogInfo& i) {
    if (f.empty() || f[0] != kind) return;
    auto at = [&](size_t n) { return n < f.size() ? f[n] : std::string(); };
    i.backupTime = at(1);
    i.writeTime = at(2);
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

std::vector<RecordLine> completeLines(const std::string& data, int64_t from, int64_t to) {
    std::vector<RecordLine> out;
    int64_t pos = from;
    while (pos < to) {
        const auto lf = data.find('\n', pos);
        if (lf == std::string::npos) break;  // a torn tail is no line
        RecordLine l;
        l.begin = pos;
        l.end = static_cast<int64_t>(lf) + 1;
        l.text = tools::cutAtLineEnd(data.substr(pos, lf - pos));
        out.push_back(std::move(l));
        pos = l.end;
    }
    return out;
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
    const std::string input =
        files::makeUnique(files::addTimestamp(tools::joinPath(dir, "temp_in"), tools::now()));
    if (files::writeNewFile(input, "#NULL " + name_ + " \n")) {
        Qx4uext2ZuqRequest child(input, "restore");
        child.execute();
    }
    ::unlink(input.c_str());
}

std::string Qx4uext2RecoveryLog::readAll(bool fetch) {
    logctx::traceMessage("Qx4uext2RecoveryLog::mOpenLogFile: " + name_, 1);
    if (fetch && !files::exists(name_)) mRetrieveLogFile();
    const int fd = ::open(name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Qx4uext2FileOpenException(msg(zuq::ZUQ8920E, name_, "rb", tools::systemMessage(errno)));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw Qx4uext2FileReadException(msg(zuq::ZUQ8927E, name_, tools::systemMessage(e)));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    ::close(fd);
    return data;
}

namespace {
template <class List, class Build>
void writeRecords(const std::string& name, const List& list, Build build) {
    std::string text;
    for (const auto& i : list) text += build(i) + "\n";
    try {
        kvz::os::appendRecoveryLog(name, text);
    } catch (const std::exception& e) {
        logctx::logMessage(msg(zuq::ZUQ8921E, name, e.what()), 0, 1);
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

void Qx4uext2ArchiveLog::mGet(const Qx4uext2LogInfo* interval, Qx4uext2ArchiveLogInfo& log) {
    const std::string key = log.logName;
    const std::string data = readAll(true);
    const int64_t size = static_cast<int64_t>(data.size());
    bool found = false;
    Qx4uext2ArchiveLogInfo best;
    std::string bestLine;
    int64_t end = size;
    while (end > 0) {
        int64_t start = end - 5000;
        if (start > 0) {
            // Drop the line the window cuts: start after the first line feed at or after start - 1.
            const auto lf = data.find('\n', start - 1);
            start = lf == std::string::npos || static_cast<int64_t>(lf) + 1 >= end
                        ? 0
                        : static_cast<int64_t>(lf) + 1;
        } else {
            start = 0;
        }
        Qx4uext2ArchiveLogInfo current;
        bool any = false;
        for (const RecordLine& l : completeLines(data, start, end)) {
            if (!isRecordLine(l.text, "A")) continue;
            current = parseArchive(l.text);
            any = true;
            if (current.objectName.find(key) == std::string::npos) continue;
            if (interval &&
                (interval->backupTime > current.extension || current.extension > interval->writeTime))
                continue;
            if (!found || current.extension >= best.extension) {
                best = current;
                bestLine = l.text;
                found = true;
            }
        }
        bool goOn;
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

namespace {
// The first record line of the kind starting at or after pos and before limit.
const RecordLine* nextRecord(const std::vector<RecordLine>& lines, int64_t pos, int64_t limit,
                             const std::string& kind) {
    for (const RecordLine& l : lines)
        if (l.begin >= pos && l.begin < limit && isRecordLine(l.text, kind)) return &l;
    return nullptr;
}
// Position after the line that a seek to mid cuts (mid itself when at a line start).
int64_t afterCut(const std::vector<RecordLine>& lines, int64_t mid) {
    for (const RecordLine& l : lines)
        if (l.end > mid) return l.begin == mid && mid == 0 ? 0 : l.end;
    return mid;
}
}  // namespace

void Qx4uext2BackupLog::mGet(Qx4uext2BackupLogInfo& backup) {
    logctx::traceMessage("Qx4uext2BackupLog::mGet( restore: " + backup.backupTime + " )", 1);
    const std::string data = readAll(true);
    const auto lines = completeLines(data, 0, static_cast<int64_t>(data.size()));
    int64_t lo = 0, hi = static_cast<int64_t>(data.size());
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        int64_t pos = afterCut(lines, mid);
        if (pos >= hi) pos = lo;
        const RecordLine* r = nextRecord(lines, pos, hi, "B");
        if (!r) {
            hi = pos;
            continue;
        }
        const Qx4uext2BackupLogInfo b = parseBackup(r->text, "B");
        if (b.backupTime == backup.backupTime) {
            backup = b;
            logctx::logMessage(msg(zuq::ZUQ8963I, name_, r->text), 0, 1);
            return;
        }
        if (b.backupTime < backup.backupTime)
            lo = r->end;
        else
            hi = pos == r->begin ? r->begin : pos;
    }
    logctx::traceMessage("Qx4uext2BackupLog::mGet(): backup not found", 1);
    throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8960E, backup.backupTime, name_));
}

void Qx4uext2RestoreLog::mGet(Qx4uext2BackupLogInfo& out) {
    const std::string data = readAll(false);
    int64_t end = static_cast<int64_t>(data.size());
    bool found = false;
    Qx4uext2BackupLogInfo kept;
    std::string keptLine;
    while (end > 0 && !found) {
        int64_t start = end - 1000;
        if (start > 0) {
            const auto lf = data.find('\n', start - 1);
            start = lf == std::string::npos || static_cast<int64_t>(lf) + 1 >= end
                        ? 0
                        : static_cast<int64_t>(lf) + 1;
        } else {
            start = 0;  // a window from the start of the file drops no line
        }
        for (const RecordLine& l : completeLines(data, start, end)) {
            if (!isRecordLine(l.text, "R")) continue;
            const Qx4uext2BackupLogInfo r = parseBackup(l.text, "R");
            if (!found || r.backupTime >= kept.backupTime) {
                kept = r;
                keptLine = l.text;
                found = true;
            }
        }
        end = start;
    }
    if (!found || kept.rc != 0) throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8962E, name_));
    out = kept;
    logctx::logMessage(msg(zuq::ZUQ8963I, name_, keptLine), 0, 1);
}

void Qx4uext2RestoreLog::mGet(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out) {
    const std::string data = readAll(false);
    bool first = true, any = false;
    for (const RecordLine& l : completeLines(data, 0, static_cast<int64_t>(data.size()))) {
        if (!isRecordLine(l.text, "R")) continue;
        any = true;
        const Qx4uext2BackupLogInfo r = parseBackup(l.text, "R");
        // The restore log is in write-time order: the first restore written after the backup.
        if (r.writeTime > backup.backupTime || (first && r.writeTime == backup.backupTime)) {
            out = r;
            logctx::logMessage(msg(zuq::ZUQ8963I, name_, l.text), 0, 1);
            return;
        }
        first = false;
    }
    if (any) throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8960E, backup.backupTime, name_));
    throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8962E, name_));
}

void Qx4uext2RestoreLog::mGetPrevious(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out) {
    const std::string data = readAll(false);
    bool found = false;
    std::string line;
    for (const RecordLine& l : completeLines(data, 0, static_cast<int64_t>(data.size()))) {
        if (!isRecordLine(l.text, "R")) continue;
        const Qx4uext2BackupLogInfo R = parseBackup(l.text, "R");
        if (R.writeTime > backup.backupTime) continue;
        if (!found || out.writeTime < R.writeTime) {
            out = R;
            line = l.text;
            found = true;
        }
    }
    if (!found) throw Qx4uext2RecLogContentsException(msg(zuq::ZUQ8964W, backup.backupTime, name_));
    logctx::logMessage(msg(zuq::ZUQ8963I, name_, line), 0, 1);
}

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
