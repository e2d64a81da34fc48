/*
 * Sends a log file to the backup service, or fetches one back, by running datamover as a child
 * process with a list file as input. A request prepares the list and remembers the names in it;
 * sendList runs the child, whose "#" lines become pairs of id and path, and those become recovery
 * log records. A confirmed pair takes its name off remembered_, so a name still there afterwards
 * means failure. The outcome travels in result_ as 0 or 16. A run keeps its own list and copy
 * locked while it uses them, so other runs can tell them from leftovers.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/file-util.h"
#include "platform/os/os-error.h"
#include "platform/os/process.h"
#include "userexit/userexit.h"

namespace uext {

namespace {
// The 2048-byte buffer less its terminating zero. A line of 5000 bytes is cut into pieces of 2047,
// 2047 and 906, and an empty line still counts as one.
constexpr size_t kOutputLine = 2047;
// Reads the list file's lines, at most 2048 characters each; false when it cannot be opened.
bool listLines(const std::string& name, std::vector<std::string>& out) {
    Qx4uext2File f(name, "rb");
    if (!f.isValid()) {
        // Callers build their message from errno, so the open error is put back there.
        errno = f.openError();
        return false;
    }
    for (std::string line; f.ReadLine(line);) out.push_back(line);
    return true;
}
}  // namespace

// The backint child call.

int Qx4uext2ZuqRequest::addResult(const std::string& id, const std::string& path) {
    logctx::traceMessage(id + " " + path, 1);
    // Only the same id with the same path is a duplicate; the same path under a second id is kept
    // as a further result.
    for (const auto& r : results_)
        if (r.first == id && r.second == path) return 0;
    results_.emplace_back(id, path);
    return 0;
}

// An index out of range gives an empty string, which the loops over the results take as their end.
// This works because processOutput stores no empty id: it is "#NULL" or a word from words().
std::string Qx4uext2ZuqRequest::getZuqd(int i) const {
    return i < 0 || i >= static_cast<int>(results_.size()) ? std::string() : results_[i].first;
}
// The path that belongs to the id getZuqd gives for the same index.
std::string Qx4uext2ZuqRequest::getPath(int i) const {
    return i < 0 || i >= static_cast<int>(results_.size()) ? std::string() : results_[i].second;
}

// Sorts the child's lines into results and log text. Lines before the first QZW message are held
// in pre and dropped once such a message comes, though "#" lines among them still count as
// results. For "noise", "QZW1 start", "#SAVED A1 /x" output_ gets the last two lines, the pair A1
// and /x is added, and the answer is 0.
int Qx4uext2ZuqRequest::processOutput(const std::vector<std::string>& lines) {
    int result = 0;
    bool product = false;
    std::string pre;
    for (const std::string& line : lines) {
        const auto w = tools::words(line);
        if (!w.empty()) {
            // A bare "QZW" is not a message: at least one character must follow the prefix.
            if (w[0].size() > 3 && w[0].rfind("QZW", 0) == 0) product = true;
            if (w[0] == "#SAVED" || w[0] == "#RESTORED" || w[0] == "#BACKUP" || w[0] == "#NOTFOUND") {
                const bool notFound = w[0] == "#NOTFOUND";
                // "#NOTFOUND" needs a path, the others an id and a path. "#SAVED A1" has two
                // words, so it is logged and gives 16, but the remaining lines are still read.
                if (w.size() < 2 || (!notFound && w.size() < 3)) {
                    logctx::logMessage(msg(zuq::ZUQ8936E, "datamover", line), 0, 1);
                    result = 16;
                } else if (notFound) {
                    // The path has no id. resultRecords skips "#NULL", so no record is written and
                    // the name stays in remembered_, which fails the run.
                    addResult("#NULL", w[1]);
                } else {
                    addResult(w[1], w[2]);
                }
            }
        }
        (product ? output_ : pre) += line + "\n";
    }
    // Without a QZW message nothing shows that datamover itself spoke, so the held lines are kept
    // for the log and the answer is 16.
    if (!product) {
        output_ += pre;
        result = 16;
    }
    logctx::traceMessage("Qx4uext2ZuqRequest::processOutput(): " + std::to_string(result) + "<==", 2);
    return result;
}

// Reduces the child's exit code to 0 or 16: 0 and 1 give 0, 2 gives 16, and another code such as
// 127 gives 16 with one more message that carries its error text.
int Qx4uext2ZuqRequest::mapRc(int exitCode) {
    logctx::logMessage(msg(zuq::ZUQ8941I, "datamover", exitCode), 0, 1);
    int r = 16;
    if (exitCode == 0 || exitCode == 1)
        r = 0;
    else if (exitCode != 2)
        logctx::logMessage(msg(zuq::ZUQ8940E, "datamover", okr_errno_text(exitCode)), 0, 1);
    logctx::traceMessage(
        "Qx4uext2ZuqRequest::mapRc(" + std::to_string(exitCode) + "): " + std::to_string(r) + "<==", 2);
    return r;
}

// Runs datamover once over input_ and answers 0 or 16. The results stay in this object, so callers
// can read them through getZuqd and getPath even after a 16.
int Qx4uext2ZuqRequest::execute() {
    logctx::traceMessage("Qx4uext2ZuqRequest::execute()", 1);
    int setup = 0;
    // max keeps the worst answer, so a failure of the first setting is not hidden by the success
    // of the last.
    for (const char* a : {"BI_CALLER=BRARCHIVE", "BI_REQUEST=NEW", "BI_BACKUP=FULL"})
        setup = std::max(setup, tools::envSet(a));
    std::vector<std::string> inputLines;
    // The list is read here for the log alone; when that fails, the error is logged and the child
    // is started all the same.
    if (listLines(input_, inputLines)) {
        std::string listed;
        for (const std::string& l : inputLines) listed += "  " + l + "\n";
        if (!listed.empty()) logctx::logMessage(msg(zuq::ZUQ8900X, listed), 0, 1);
    } else {
        logctx::logMessage(msg(zuq::ZUQ8920E, input_, "rb", tools::systemMessage(errno)), 0, 1);
    }
    // Empty also stands for a value too long for envGet; both cases end in 16 without a child.
    const std::string profile = tools::envGet("ZOLT_PROFILE");
    if (profile.empty()) logctx::logMessage(msg(zuq::ZUQ8950E, "ZOLT_PROFILE"), 0, 1);
    // The child's own code, for the trace below; it stays 0 when no child ran, whatever the result
    // is.
    int exitCode = 0;
    int result = 0;
    if (setup != 0 || profile.empty()) {
        result = 16;
    } else {
        kvz::os::ProcessOptions o;
        o.argv = {"datamover", "-p", profile, "-i", input_, "-f", function_, "-m", "data"};
        o.output = kvz::os::ProcessOptions::Output::Pipe;
        o.inputNull = true;
        std::string call;
        // Leaves the last two items out of the trace: with nine items i stops at 6, so the text
        // ends with the function and "-m data" is missing.
        for (size_t i = 0; i + 2 < o.argv.size(); ++i) call += (i ? " " : "") + o.argv[i];
        logctx::traceMessage("\nCalling on " + tools::localeTime(tools::now()) + ":\n" + call + "\n", 1);
        try {
            kvz::os::ChildProcess child = kvz::os::ChildProcess::start(o);
            std::vector<std::string> lines;
            std::string line;
            // The output is read with a line buffer of 2048 bytes: a longer line counts as several.
            while (child.readLine(line))
                for (size_t at = 0; at == 0 || at < line.size(); at += kOutputLine)
                    lines.push_back(line.substr(at, kOutputLine));
            result = processOutput(lines);
            // The wait comes after the output was read to its end: a child blocked on a full pipe
            // would not exit.
            exitCode = child.wait();
            // Empty only when the child wrote nothing at all, since processOutput keeps even
            // output that has no QZW message.
            if (output_.empty()) {
                logctx::logMessage(msg(zuq::ZUQ8942E, "datamover"), 0, 1);
                result = 16;
            } else if (logctx::logMessage(output_, 0, 1) == 0) {
                result = 16;
            }
            // A 16 from the output or the log stands: a good exit code cannot undo it, and mapRc
            // is not asked.
            if (result < 16) result = mapRc(exitCode);
        } catch (const std::exception& e) {
            logctx::logMessage(msg(zuq::ZUQ8940E, "datamover", e.what()), 0, 1);
            logctx::logMessage(msg(zuq::ZUQ8942E, "datamover"), 0, 1);
            result = 16;
        }
    }
    logctx::traceMessage("\nReturn code: " + std::to_string(exitCode), 1);
    return result;
}

// Requests.

Qx4uext2Request::Qx4uext2Request(Qx4uext2Param& p, Qx4uext2CmdLine& c, time_t start)
    : profile_(p), cmd_(c), start_(start) {
    recovery_.backup = std::make_unique<Qx4uext2BackupLog>(c);
    recovery_.restore = std::make_unique<Qx4uext2RestoreLog>(c);
    recovery_.archive = std::make_unique<Qx4uext2ArchiveLog>(c);
    recovery_.retrieve = std::make_unique<Qx4uext2RetrieveLog>(c);
}

// Fills the fields that a run's records share. now_ and result_ must be final by then, which is
// why sendList runs the child and sets the time before it writes the records.
void Qx4uext2Request::initialize(Qx4uext2LogInfo& info) const {
    logctx::traceMessage("Qx4uext2Request::initialize(...)", 1);
    info.backupTime = tools::dateToTimestamp(start_);
    info.writeTime = tools::dateToTimestamp(now_);
    info.sessions = 1;
    info.type = "L";
    info.storage = storage_;
    info.rc = result_;
}

// Both forms come from one clock reading, so the records and the text name the same second.
void Qx4uext2Request::setCurrentTime() {
    now_ = tools::now();
    currentTimeText_ = tools::localeTime(now_);
}

// Logs the names the child did not confirm. A name without an original name is left out, and with
// none left nothing is logged; the callers fail the run in either case.
void Qx4uext2Request::logInList() {
    logctx::traceMessage("Qx4uext2Request::logInList()", 1);
    std::string text;
    for (const std::string& n : remembered_) {
        const std::string o = getOriginalName(n);
        if (!o.empty()) text += o + "\r\n";
    }
    if (!text.empty()) logctx::logMessage(msg(zuq::ZUQ8943E, text), 0, 1);
}

// Makes one record for each object the child confirmed. Ids of "#NULL" and paths with
// "qx4recovery" in them, the recovery logs themselves, are passed over: from A1 /arch/x, #NULL
// /arch/y and A2 /log/qx4recovery only /arch/x gets a record.
template <class Info>
std::vector<Info> Qx4uext2Request::resultRecords(const Qx4uext2ZuqRequest& child) const {
    Info tmpl;
    initialize(tmpl);
    tmpl.directory = directory_;
    std::vector<Info> list;
    for (int i = 0; !child.getZuqd(i).empty(); ++i) {
        const std::string id = child.getZuqd(i), path = child.getPath(i);
        if (id == "#NULL" || path.find("qx4recovery") != std::string::npos) continue;
        Info r = tmpl;
        r.objectName = path;
        r.backupId = id;
        list.push_back(std::move(r));
    }
    return list;
}

// The common end of both requests. With result_ already 16 the child is not run, but the steps
// below still log the remembered names, delete the list and release it.
int Qx4uext2Request::sendList(const std::string& function) {
    Qx4uext2ZuqRequest child(listFile_, function);
    if (result_ != 16) result_ = child.execute();
    setCurrentTime();
    // An answer of 0 means the records step failed; the run then ends with 16 even if the child
    // did its work.
    if (logZuq2RecoveryLog(child) == 0) result_ = 16;
    if (!remembered_.empty()) {
        logInList();
        result_ = 16;
    }
    if (!listFile_.empty()) ::unlink(listFile_.c_str());  // only a list this run created
    // Released after the unlink: while the lock is held, removeLeftovers in another run passes
    // over the file.
    listClaim_.reset();
    return result_;
}

// Deletes the lists of ended runs; those of live runs are locked and stay. An unset QX4_DIAGPATH
// is skipped because removeLeftovers would take an empty folder as the current directory.
void Qx4uext2Request::removeLeftoverLists() const {
    files::removeLeftovers(profile_.getUserExitLogPath(), "archive_in");
    files::removeLeftovers(profile_.getUserExitLogPath(), "retrieve_in");
    const std::string diag = tools::envGet("QX4_DIAGPATH");
    if (!diag.empty()) files::removeLeftovers(diag, "temp_in");
}

namespace {
// Runs a records step: its answer, or 0 after logging what stopped it.
template <class Body>
int guardRecords(const char* where, Body body) {
    // No exception gets past this point, so sendList goes on to delete the list and release its
    // lock.
    try {
        return body();
    } catch (const OKR_Exception& e) {
        logctx::logMessage(exceptionText(e), 0, 1);
    } catch (...) {
        logctx::logMessage(internalError(where, "0"), 0, 1);
    }
    return 0;
}
// Takes out every copy of the name: a, b, a without a leaves b. The retrieve request drops one
// entry per record instead.
void removeAll(std::vector<std::string>& v, const std::string& s) {
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
}
// The list could not be read back: the reason goes to the log, so the run's 16 is explained.
void listUnreadable(Qx4uext2Throwing& request, const std::string& name) {
    // Uses errno as listLines left it, so no call that may change it can come between the two.
    const std::string text = msg(zuq::ZUQ8920E, name, "rb", tools::systemMessage(errno));
    request.addMessage(text);
    logctx::logMessage(text, 0, 1);
}
}  // namespace

// Remembers the first word of each line that is not blank. It runs for the log's list and again
// for the recovery logs' list, so it starts from empty. An unreadable list leaves no names and
// sets result_ to 16.
int Qx4uext2ArchiveRequest::rememberInList() {
    remembered_.clear();
    std::vector<std::string> lines;
    if (!listLines(listFile_, lines)) {
        result_ = 16;
        listUnreadable(*this, listFile_);
    }
    for (const std::string& l : lines) {
        const auto w = tools::words(l);
        if (!w.empty()) remembered_.push_back(w[0]);
    }
    return result_;
}

int Qx4uext2ArchiveRequest::logZuq2RecoveryLog(Qx4uext2ZuqRequest& child) {
    return guardRecords("Qx4uext2ArchiveRequest::logZuqd2RecoveryLog()", [&] {
        const auto list = resultRecords<Qx4uext2ArchiveLogInfo>(child);
        // The records come first. If mWrite throws, the loop below does not run, so the names stay
        // remembered and the objects are not deleted here.
        if (!list.empty()) recovery_.archive->mWrite(list);
        for (const auto& r : list) {
            removeAll(remembered_, r.objectName);
            ::unlink(r.objectName.c_str());
        }
        return 1;
    });
}

// Sends the recovery logs themselves after the log went through. It calls the child directly and
// not through sendList, so this transfer writes no records of its own. The answer is 1 only when
// there was something to send, the child gave 0 and each name was confirmed.
int Qx4uext2ArchiveRequest::saveRecoveryLogs() {
    int answer = 1;
    const std::string names = recovery_.mGetFile();
    if (names.empty()) {
        logctx::traceMessage("No recovery info provided.", 1);
        answer = 0;
    } else {
        // A name of its own: the one of the log's list was removed and may be another run's now.
        listFile_ = files::createUnique(files::addTimestamp(listName(), start_), names + "\n", listClaim_);
        if (listFile_.empty()) {
            logctx::logMessage(msg(zuq::ZUQ8920E, listName(), "wb", tools::systemMessage(errno)), 0, 1);
            answer = 0;
        }
    }
    if (answer == 1) rememberInList();
    // Built even when the answer is already 0: it then has no results and the loop below does
    // nothing.
    Qx4uext2ZuqRequest child(listFile_, "backup");
    if (answer == 1 && child.execute() != 0) answer = 0;
    if (!listFile_.empty()) ::unlink(listFile_.c_str());
    listClaim_.reset();
    // The reverse of the filter in resultRecords: here only paths with "qx4recovery" count as
    // confirmed.
    for (int i = 0; !child.getZuqd(i).empty(); ++i)
        if (child.getZuqd(i) != "#NULL" && child.getPath(i).find("qx4recovery") != std::string::npos)
            removeAll(remembered_, child.getPath(i));
    if (!remembered_.empty()) {
        answer = 0;
        logInList();
    }
    return answer;
}

// The list that runs append to, and also the base of each run's own list name. removeLeftoverLists
// does not match the shared name, since it lacks the time stamp and number.
std::string Qx4uext2ArchiveRequest::listName() const {
    return tools::joinPath(profile_.getUserExitLogPath(), "archive_in");
}

namespace {
// The lock of the runs that share the user-exit log path, held while it lives.
class SharedListLock {
  public:
    // The lock is on a file of its own because the list is renamed away while the lock is held; a
    // lock on the list would move with it.
    explicit SharedListLock(const std::string& shared)
        : fd_(::open((shared + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        // A signal can end the wait early with EINTR; the call is then repeated until the lock is
        // there.
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~SharedListLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time and give up the lock while the first
    // object still lives.
    SharedListLock(const SharedListLock&) = delete;
    SharedListLock& operator=(const SharedListLock&) = delete;

  private:
    int fd_;
};
}  // namespace

// Turns the shared list into this run's own. The caller must hold SharedListLock, or another run
// could append between the steps. Afterwards listFile_ has the new name, or it is empty and
// result_ is 16.
void Qx4uext2ArchiveRequest::takeSharedList(const std::string& shared) {
    // The list is held before it is renamed, so under its new name it is never unheld.
    const int held = ::open(shared.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0) listClaim_ = files::Claim(held);
    if (held >= 0 && ::flock(held, LOCK_EX) != 0) listClaim_.reset();
    // The unique name is taken by exclusive create; the rename then replaces only that file.
    files::Claim placeholder;
    const int fd = files::openUnique(files::addTimestamp(shared, start_), listFile_, 0600);
    if (fd < 0) {
        result_ = 16;
        // The message needs the name tried last, so listFile_ is cleared only after it.
        logctx::logMessage(msg(zuq::ZUQ8920E, listFile_, "wb", tools::systemMessage(errno)), 0, 1);
        listFile_.clear();
    } else {
        // Keeps the empty file locked until the rename replaces it; otherwise another run could
        // clear it away as a leftover.
        placeholder = files::Claim(fd);
        if (::rename(shared.c_str(), listFile_.c_str()) != 0) {
            result_ = 16;
            // Logged before the unlink, which could change errno.
            logctx::logMessage(msg(zuq::ZUQ8922E, shared, listFile_, tools::systemMessage(errno)), 0, 1);
            ::unlink(listFile_.c_str());
            listFile_.clear();
        }
    }
    if (listFile_.empty()) listClaim_.reset();
}

// Copies the log to the archive path, puts the copy's name on the shared list, takes that list
// over, sends it, then sends the recovery logs and deletes the copy. The answer is 0 or 16; a log
// that does not exist gives a warning and 0.
int Qx4uext2ArchiveRequest::execute() {
    logctx::traceMessage("Qx4uext2ArchiveRequest::execute()", 1);
    result_ = 0;
    const std::string logFile = tools::joinPath(cmd_.getLogPath(), cmd_.getLogName());
    if (!files::exists(logFile)) {
        logctx::logMessage(msg(zuq::ZUQ8925W, logFile), 0, 1);
        return 0;
    }
    // The copy's name ends in the 14 digits that the archive search takes back (isArchivedCopyOf).
    const time_t modified = files::getLastModified(logFile);
    const std::string stamp = tools::formatTime(modified);
    // formatTime gives an empty text for a time it cannot convert and 15 digits for a year above
    // 9999; both would break the name's fixed ending.
    if (stamp.size() != 14 || !tools::isDecimal(stamp))
        throw Qx4uext2FileStatusException(
            msg(zuq::ZUQ8919E, logFile,
                "its modification time " + std::to_string(modified) + " gives no 14-digit time stamp"));
    // With archive path /arch, log L7, database DB1 and node N0 the name is /arch/L7.DB1.N0.
    // followed by the 14 digits.
    objectName_ = tools::joinPath(profile_.getArchivePath(), cmd_.getLogName()) + "." + cmd_.getDbName() +
                  "." + cmd_.getNode() + "." + stamp;
    logctx::traceMessage("Qx4uext2Qx4LogArchive::setVrqName(): " + objectName_, 2);
    removeLeftoverLists();
    const std::string shared = listName();
    // The copy is held by this run until it is deleted: a copy nobody holds is a dead run's.
    files::Claim copy;
    try {
        {
            const SharedListLock lock(shared);
            // The lock covers the claim but not the copying, so other runs do not wait while a
            // large log is copied.
            files::claimTarget(objectName_, copy);
        }
        files::copyInto(logFile, objectName_, copy);
    } catch (const OKR_Exception& e) {
        result_ = 16;
        logctx::logMessage(exceptionText(e), 0, 1);
    }
    // Both fields go into the records, so they must be set before sendList.
    storage_ = "VRQ";
    directory_ = cmd_.getLogPath();
    if (result_ == 0) {
        // Runs sharing the directory never send each other's names: the lock spans append and rename.
        const SharedListLock lock(shared);
        // Appending keeps names that are already in the list, so this run also sends what an ended
        // run left there.
        if (!logctx::setLog(shared, logctx::Create::Append, 1, 1) ||
            logctx::logMessage(objectName_, 1, 1) == 0)
            result_ = 16;
        logctx::releaseLog(1);
        if (result_ == 0) takeSharedList(shared);
    }
    if (result_ != 0) {
        logctx::traceMessage("Nothing to be sent to VRQ.", 2);
    } else {
        rememberInList();
        sendList("backup");
        // The recovery logs follow only a log that was sent without error; if they fail, the whole
        // run ends with 16.
        if (result_ == 0 && saveRecoveryLogs() == 0) result_ = 16;
    }
    // False when the records step has already deleted the copy or the copying failed, so a file
    // that is not this run's is not touched. The check needs the claim, hence the reset
    // afterwards.
    if (copy.holds(objectName_)) ::unlink(objectName_.c_str());
    copy.reset();
    logctx::traceMessage(
        "Qx4uext2ArchiveRequest::execute(): " + std::to_string(result_) + "QX4UEXT2_TRACE_END", 2);
    return result_;
}

// Retrieve.

std::pair<std::string, std::string> Qx4uext2RetrieveRequest::chooseCopy() {
    // Finds the object name and backup id to fetch. The restore log gives a backup time, and the
    // backup log gives B for it. If the log lies in B's range, the archive log is searched between
    // the backups around B, otherwise without an interval.
    const std::string logName = cmd_.getLogName();
    Qx4uext2BackupLogInfo L;
    recovery_.restore->mGet(L);
    Qx4uext2BackupLogInfo B;
    B.backupTime = L.backupTime;
    try {
        recovery_.backup->mGet(B);
    } catch (const Qx4uext2Exception& e) {
        logctx::logMessage(e.text(), 0, 1);
        // An empty B makes inRange false, so the search goes on without an interval.
        B = Qx4uext2BackupLogInfo{};
    }
    Qx4uext2ArchiveLogInfo A;
    A.logName = logName;
    // Compared as text with both ends included: L010 lies within L008 to L012. The order is right
    // only for numbers of equal width, since L9 sorts after L10.
    const bool inRange = !B.firstLog.empty() && B.firstLog <= logName && logName <= B.lastLog;
    if (inRange) {
        Qx4uext2BackupLogInfo P;
        try {
            recovery_.restore->mGetPrevious(B, P);
        } catch (const Qx4uext2Exception& e) {
            logctx::logMessage(e.text(), 0, 1);
            // Fourteen zeros sort before any real time stamp, so the interval is open at its lower
            // end.
            P.writeTime = "00000000000000";
        }
        Qx4uext2BackupLogInfo N;
        recovery_.restore->mGet(B, N);
        Qx4uext2LogInfo interval;
        // The two time fields serve as the interval's ends: backupTime is the lower one, writeTime
        // the upper.
        interval.backupTime = P.writeTime;
        interval.writeTime = N.writeTime;
        // An exception from this search is not caught here, unlike in the branch below; run logs
        // it and ends with 16.
        recovery_.archive->mGet(&interval, A);
    } else {
        try {
            recovery_.archive->mGet(nullptr, A);
        } catch (const Qx4uext2Exception& e) {
            logctx::logMessage(e.text(), 0, 1);
            // Nothing was found, so the log is asked for under its own path with "#NULL" as its
            // id. That is not empty, so execute still starts the child.
            A.objectName = tools::joinPath(cmd_.getLogPath(), logName);
            A.backupId = "#NULL";
        }
    }
    logctx::traceMessage("Qx4uext2Qx4LogRetrieve::setVrqName(): " + A.objectName + " " + A.backupId, 2);
    return {A.objectName, A.backupId};
}

int Qx4uext2RetrieveRequest::rememberInList() {
    std::vector<std::string> lines;
    if (!listLines(listFile_, lines)) {
        result_ = 16;
        listUnreadable(*this, listFile_);
    }
    // A "#NULL" line is remembered too: when datamover finds nothing for it ("#NOTFOUND"), no
    // file came back, and the name left over makes the run fail instead of ending 0.
    for (const std::string& l : lines) {
        const auto w = tools::words(l);
        if (w.size() < 2) continue;
        // The second word is the object: "A1 /arch/x /log" remembers /arch/x. The blank line at
        // the list's end has too few words.
        remembered_.push_back(w[1]);
    }
    return result_;
}

int Qx4uext2RetrieveRequest::logZuq2RecoveryLog(Qx4uext2ZuqRequest& child) {
    return guardRecords("Qx4uext2RetrieveRequest::logZuqd2RecoveryLog()", [&] {
        int answer = 1;
        const auto list = resultRecords<Qx4uext2RetrieveLogInfo>(child);
        for (const auto& r : list) {
            // Only the copy asked for becomes the log, under the name asked for; another object
            // the child names stays as it came and its name is left over below.
            if (r.objectName != object_) continue;
            // For object /arch/L7.DB1.N0.stamp and directory /ret the file goes from
            // /ret/L7.DB1.N0.stamp to /ret/L7. An object asked for under the log's own name needs
            // no rename.
            const std::string from = tools::joinPath(directory_, tools::getFileName(r.objectName));
            const std::string to = tools::joinPath(directory_, cmd_.getLogName());
            if (from == to) continue;
            try {
                kvz::os::renameNoReplace(from, to);
            } catch (const kvz::os::OsError& e) {
                logctx::logMessage(msg(zuq::ZUQ8922E, from, to, tools::systemMessage(e.code())), 0, 1);
                answer = 0;
            }
        }
        // Written even after a failed rename, since the child did deliver the object; the answer
        // of 0 still fails the run.
        if (!list.empty()) recovery_.retrieve->mWrite(list);
        for (const auto& r : list) {
            const auto it = std::find(remembered_.begin(), remembered_.end(), r.objectName);
            if (it != remembered_.end()) remembered_.erase(it);
        }
        return answer;
    });
}

int Qx4uext2RetrieveRequest::execute() {
    logctx::traceMessage("Qx4uext2RetrieveRequest::execute()", 1);
    result_ = 0;
    const auto [object, backupId] = chooseCopy();
    // Nothing to fetch is not an error: no list is made and no child runs.
    if (object.empty() || backupId.empty()) return 0;
    object_ = object;
    storage_ = "VRQ";
    directory_ = profile_.getRetrievePath().empty() ? cmd_.getLogPath() : profile_.getRetrievePath();
    // The list is this run's own file, taken by exclusive create; another run's is never read or
    // removed.
    const std::string base =
        files::addTimestamp(tools::joinPath(profile_.getUserExitLogPath(), "retrieve_in"), start_);
    removeLeftoverLists();
    // One line of id, object and target directory, then an empty line; rememberInList reads the
    // object back from it.
    listFile_ = files::createUnique(base, backupId + " " + object + " " + directory_ + "\n\n", listClaim_);
    if (listFile_.empty()) {
        // The run still goes through sendList, which skips the child on 16 but sets the current
        // time and writes the log.
        result_ = 16;
        logctx::logMessage(msg(zuq::ZUQ8920E, base, "wb", tools::systemMessage(errno)), 0, 1);
    } else {
        rememberInList();
    }
    return sendList("restore");
}

// The names must match exactly; another one throws, which run turns into 16. The answer is not
// null.
std::unique_ptr<Qx4uext2Request> createRequest(Qx4uext2Param& p, Qx4uext2CmdLine& c, time_t start) {
    logctx::traceMessage("Qx4uext2RequestFactory::createRequest()", 1);
    if (c.getRequest() == "ARCHIVE") return std::make_unique<Qx4uext2ArchiveRequest>(p, c, start);
    if (c.getRequest() == "RETRIEVE") return std::make_unique<Qx4uext2RetrieveRequest>(p, c, start);
    throw Qx4uext2InternalRequestFException(internalError("Qx4uext2RequestFactory::createReqest", "1"));
}

}  // namespace uext
