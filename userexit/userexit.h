// The log-archive user exit: command line, profile, log channels, file helpers, recovery-log
// records and files, the backint child call and the archive and retrieve requests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/message-format.h"
#include "framework/task/okr-exception.h"

namespace uext {

// Messages: the formatted text of a row, narrow.
template <class... A>
std::string msg(const UserMessage& m, const A&... args) {
    return kvz::toMultibyte(win_msgid_format(m, args...));
}
std::string internalError(const std::string& where, const std::string& detail);
// The banner row of the user exit (its own text beside the service's banner of the same id).
std::string banner();

// Exceptions: narrow texts kept in the OKR_Exception's wide text.
#define UEXT_EXCEPTION(Name, Base)                             \
    class Name : public Base {                                 \
      public:                                                  \
        explicit Name(const std::string& text) : Base(text) {} \
    };
class Qx4uext2Exception : public OKR_Exception {
  public:
    explicit Qx4uext2Exception(const std::string& text) : OKR_Exception(kvz::fromMultibyte(text)) {}
    std::string text() const { return kvz::toMultibyte(getText()); }
};
UEXT_EXCEPTION(Qx4uext2CmdLineException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2CmdLineFormatException, Qx4uext2CmdLineException)
UEXT_EXCEPTION(Qx4uext2CmdLineContentsException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2ProfileException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2ProfileIgnoredException, Qx4uext2ProfileException)
UEXT_EXCEPTION(Qx4uext2ProfileContentsException, Qx4uext2ProfileException)
UEXT_EXCEPTION(Qx4uext2InternalException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2InternalProfileException, Qx4uext2InternalException)
UEXT_EXCEPTION(Qx4uext2InternalLogException, Qx4uext2InternalException)
UEXT_EXCEPTION(Qx4uext2InternalRequestFException, Qx4uext2InternalException)
UEXT_EXCEPTION(Qx4uext2FileException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2FileOpenException, Qx4uext2FileException)
UEXT_EXCEPTION(Qx4uext2FileReadException, Qx4uext2FileException)
UEXT_EXCEPTION(Qx4uext2FileWriteException, Qx4uext2FileException)
UEXT_EXCEPTION(Qx4uext2FileStatusException, Qx4uext2FileException)
UEXT_EXCEPTION(Qx4uext2RecLogException, Qx4uext2Exception)
UEXT_EXCEPTION(Qx4uext2RecLogContentsException, Qx4uext2RecLogException)
UEXT_EXCEPTION(Qx4uext2EnvironmentException, Qx4uext2Exception)
#undef UEXT_EXCEPTION

inline std::string exceptionText(const OKR_Exception& e) {
    return kvz::toMultibyte(e.getText());
}

class Qx4uext2Throwing {
  public:
    static constexpr const char* kDefault =
        "ZUQ9999E Internal System error. Please contact your service representative.";
    void setMessage(const std::string& text) {
        text_ = text;
        pending_ = 1;
    }
    int addMessage(const std::string& text) {
        if (pending_)
            text_ += text;
        else
            setMessage(text);
        return 0;
    }
    std::string getMessage() {
        std::string copy = text_;
        if (pending_) {
            pending_ = 0;
            text_ = kDefault;
        }
        return copy;
    }

  private:
    int pending_ = 0;
    std::string text_ = kDefault;
};

// Tools and environment.
namespace tools {
std::string joinPath(const std::string& dir, const std::string& name);
std::string getFileName(const std::string& path);
time_t now();                           // the wall time of kvz::clock()
std::string dateToTimestamp(time_t t);  // 14 digits, local; 0 gives 13 letters T
std::string formatTime(time_t t);       // year, then month to second with 2 digits each, local
std::string localeTime(time_t t);       // "%c", C locale
bool isDecimal(const std::string& text);
std::string cutAtLineEnd(const std::string& text);
std::string systemMessage(int code);
std::string envGet(const std::string& name);
int envSet(const std::string& assignment);
std::vector<std::string> words(const std::string& line);  // split at blanks, tabs, CR, LF
}  // namespace tools

// File helpers.

// Opens a C stream by name and C mode ("rb", "wb", "ab"; "x" adds an exclusive create); links are
// refused, the descriptor is close-on-exec. Null with errno set on failure.
FILE* openStream(const std::string& name, const std::string& mode, mode_t permissions);

// A named text file opened by name and mode; closed when destroyed. One owner, one thread.
class Qx4uext2File {
  public:
    static constexpr int kLineBuffer = 2049;  // at most 2048 characters a line
    Qx4uext2File(const std::string& name, const std::string& mode, mode_t permissions = 0600);
    ~Qx4uext2File();
    Qx4uext2File(const Qx4uext2File&) = delete;
    Qx4uext2File& operator=(const Qx4uext2File&) = delete;
    bool isValid() const { return stream_ != nullptr; }
    int openError() const { return error_; }  // errno of a failed open
    const std::string& name() const { return name_; }
    // The next line without its line end: at most 2048 characters up to and including the line
    // feed, so a longer line reads as several; a last line without a line feed counts. False at
    // the end of the file; a read error throws ZUQ8927E.
    bool ReadLine(std::string& line);
    // Writes the text as it is (no line end, no flush); ZUQ8921E on failure.
    int Write(const std::string& text);
    int64_t tell() const;
    bool seek(int64_t position);
    int64_t size() const;  // of the open file; ZUQ8919E on failure

  private:
    std::string name_;
    FILE* stream_ = nullptr;
    int error_ = 0;
};

// A file for block-wise reading and writing; the constructor throws ZUQ8920E when it cannot be
// opened (ZUQ8926E for an exclusive create onto an existing name).
class Qx4uext2File_s : public Qx4uext2Throwing {
  public:
    Qx4uext2File_s(const std::string& name, const std::string& mode, mode_t permissions = 0600);
    // A stream on a duplicate of an open descriptor; closing it leaves `fd` (and its lock) open.
    Qx4uext2File_s(const std::string& name, int fd, const std::string& mode);
    ~Qx4uext2File_s();
    Qx4uext2File_s(const Qx4uext2File_s&) = delete;
    Qx4uext2File_s& operator=(const Qx4uext2File_s&) = delete;
    size_t Read(void* buffer, size_t size, size_t count);         // ZUQ8927E on error
    size_t Write(const void* buffer, size_t size, size_t count);  // and flush; ZUQ8921E on error
    bool eof() const { return std::feof(stream_) != 0; }
    int fd() const { return ::fileno(stream_); }
    bool close();  // false when closing reported an error

  private:
    std::string name_, mode_;
    FILE* stream_ = nullptr;
};

namespace files {

// A descriptor that holds an exclusive lock (flock) on a file a run created, for as long as the
// run uses the file. The lock ends with the process, so a file of the run's names that nobody
// holds is the leftover of a run that died. Move-only; closes the descriptor when destroyed.
class Claim {
  public:
    Claim() = default;
    explicit Claim(int fd) : fd_(fd) {}
    ~Claim() { reset(); }
    Claim(Claim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    int fd() const { return fd_; }
    bool held() const { return fd_ >= 0; }
    // True when `name` is still the file this claim holds.
    bool holds(const std::string& name) const;
    void reset();

  private:
    int fd_ = -1;
};

std::string addTimestamp(const std::string& name, time_t t);
// Creates the first free name of base.0 to base.99 by exclusive create (links refused) and locks
// it: the open descriptor, which holds the lock, and the name, or -1 with errno set (EEXIST when
// all hundred exist). The name is then the creator's to remove.
int openUnique(const std::string& base, std::string& name, mode_t permissions);
// The same, writing the text into the new file (mode 0600): its name, with `held` holding it, or
// empty with errno set (a name created but not written is removed again).
std::string createUnique(const std::string& base, const std::string& text, Claim& held);
// Removes the file when it is a regular file of ours that no live run holds: true when removed.
bool removeUnheld(const std::string& name);
// Removes the files `prefix`.T<14 digits>.<0 to 99> in the folder that no live run holds.
void removeLeftovers(const std::string& folder, const std::string& prefix);
// The target of a copy, created exclusively and held by `held`. A file of the name that no live
// run holds (the copy of a run that died) is replaced; one that a live run holds gives ZUQ8926E.
void claimTarget(const std::string& name, Claim& held);
// Copies the file into the claimed target `to` (claimTarget), which then gets the source's
// permissions; on failure the target is removed and the claim released.
void copyInto(const std::string& from, const std::string& to, Claim& held);
bool exists(const std::string& name);
// Copies the file; mode 0: the target must not exist; 2: append; other: overwrite. A new target
// gets the source's permissions, at most 0600 until the copy is complete.
int copyFile(const std::string& from, const std::string& to, int mode);
time_t getLastModified(const std::string& name);
int64_t getSize(const std::string& name);
}  // namespace files

// The process-wide log channels: 0 user-exit log, 1 list files, 2 recovery logs, 3 trace.
namespace logctx {
// Unique: `name` is a base; the first free of base.0 to base.99 is created (files::openUnique).
enum class Create { Truncate, Exclusive, Append, AppendOwnRegular, Unique };
int setLog(const std::string& name, Create how, int channel, int level);
std::string channelName(int channel);  // the file name of an open channel
int doLog(const std::string& text, int channel);
bool releaseLog(int channel);
bool isValidLog(int channel);
int logMessage(const std::string& text, int channel, int level);
int traceMessage(const std::string& text, int level);
void closeAll();
}  // namespace logctx

// The values that name files and go into recovery-log records (-DB, -NN, -LP, -LN) hold no blank,
// tab, "|" or line end (status 4): BACKINT lists split at blanks, records at "|" and lines. -NN
// holds no point either, so that no two database and node pairs name the same recovery logs
// (database S.A on node N, S on node A.N); -LN holds no "/".
class Qx4uext2CmdLine : public Qx4uext2Throwing {
  public:
    void parse(int argc, const char* const* argv);
    void doparse(int argc, const char* const* argv);
    void checkRules();
    int checkComplete();
    std::string getAll() const;
    const std::string& getOsType() const { return os_; }
    const std::string& getRelease() const { return release_; }
    const std::string& getRequest() const { return request_; }
    const std::string& getDbName() const { return db_; }
    const std::string& getNode() const { return node_; }
    const std::string& getLogPath() const { return logPath_; }
    const std::string& getLogName() const { return logName_; }
    int32_t getStartPage() const { return startPage_; }
    int32_t getLogSize() const { return logSize_; }
    const std::string& getCallText() const { return callText_; }

  private:
    int setOption(const std::string& option, const std::string& value);
    std::string os_, release_, request_, db_, node_, logPath_, logName_;
    int32_t startPage_ = 0, logSize_ = 0;
    std::string program_, callText_;
};

class Qx4uext2Param : public Qx4uext2Throwing {
  public:
    explicit Qx4uext2Param(const Qx4uext2CmdLine& cmd) : cmd_(cmd) {}
    void parse(const std::string& profile);
    std::string getSummary() const;
    static std::string getDefaultLogDir();
    const std::string& getProfileName() const { return profile_; }
    const std::string& getRetrievePath() const { return retrieve_; }
    const std::string& getArchivePath() const { return archive_; }
    const std::string& getUserExitLogPath() const { return logPath_; }
    int32_t getTraceLevel() const { return trace_; }
    std::string getTraceText() const;

  private:
    int setPath(std::string& field, int32_t& line, const char* keyword, const std::string& value);
    int setTrace(const std::string& value);
    int checkRequired();
    int checkPath(const char* keyword, const std::string& path, int mode);
    int checkLogPath();
    const Qx4uext2CmdLine& cmd_;
    bool parsed_ = false;
    std::string profile_, retrieve_, archive_, logPath_;
    int32_t retrieveLine_ = 0, archiveLine_ = 0, logPathLine_ = 0, trace_ = 0, traceLine_ = 0, line_ = 0;
};

int openUserExitLog(const std::string& logPath, time_t start);
int startTrace(const Qx4uext2Param& profile, time_t start);

// Recovery-log records.
struct Qx4uext2LogInfo {
    std::string backupTime, writeTime;
    int32_t sessions = 0;
    std::string type, objectName, storage;
    int32_t rc = 0;
};
struct Qx4uext2ArchiveLogInfo : Qx4uext2LogInfo {
    std::string backupId, directory, logName, extension;
};
struct Qx4uext2RetrieveLogInfo : Qx4uext2LogInfo {
    std::string backupId, directory;
};
struct Qx4uext2BackupLogInfo : Qx4uext2LogInfo {
    std::string firstLog, lastLog;
};

std::vector<std::string> splitRecord(const std::string& line);
// A line counts as a record of the kind: ten fields, the kind, fields 4 and 10 decimal.
bool isRecordLine(const std::string& line, const std::string& kind);
std::string archiveLine(const Qx4uext2ArchiveLogInfo& info);
std::string retrieveLine(const Qx4uext2RetrieveLogInfo& info);
Qx4uext2ArchiveLogInfo parseArchive(const std::string& line);
Qx4uext2BackupLogInfo parseBackup(const std::string& line, const std::string& kind);
std::string getOriginalName(const std::string& name);
// Whether `objectName` (an archive record's stored name) is an archived copy of the log
// `logName` of database `db` on node `node`: the whole name, after the archive folder and "/",
// is "<logName>.<db>.<node>.<14 digits>", compared byte for byte with the request's parts, so
// database and node names with dots, names that hold one another ("LOG" and "LOG.S", "S" and
// "S.A"), and bytes above 127 match only their own copies. A stored name without a folder is
// the bare form. The log name holds no "/", and none of the three a blank (the command line
// refuses them).
bool isArchivedCopyOf(const std::string& objectName, const std::string& logName, const std::string& db,
                      const std::string& node);

// Recovery-log files in QX4_DIAGPATH. A search opens the file on first use and keeps it open;
// each search seeks before it reads, so only the part of the file it needs is read.
class Qx4uext2RecoveryLog {
  public:
    Qx4uext2RecoveryLog(const Qx4uext2CmdLine& cmd, const std::string& kind);
    virtual ~Qx4uext2RecoveryLog() = default;
    const std::string& fileName() const { return name_; }
    std::string mExistPath() const;
    // Opens the file for reading, fetching a missing one first; ZUQ8920E when it cannot be opened.
    virtual void mOpenLogFile();

  protected:
    std::string name_;
    std::unique_ptr<Qx4uext2File> reader_;
    void mRetrieveLogFile();
    void openReader();
    Qx4uext2File& reader();  // the open reader, opened by mOpenLogFile when there is none
    // The next line before `limit` that is a record of the kind, read from the current position:
    // true with its text, or false at `limit` or at the end of the file.
    bool nextRecord(int64_t limit, const std::string& kind, std::string& line);
    // Seeks to `at` and drops the rest of the line there: the position after it.
    int64_t afterCutLine(int64_t at);
    // A window of a backwards search ending at `end`: its start after the line it cuts (0 when
    // the window reaches the file's start or lies inside one line); the reader is placed there.
    int64_t windowStart(int64_t end, int64_t window);
    // A step of a halving search over [lo, hi): `pos` after the line cut at the middle (lo when
    // that reaches hi), then the first record of the kind from there before hi.
    bool recordAtMiddle(int64_t lo, int64_t hi, const std::string& kind, int64_t& pos, std::string& line);
};

// The archive search finds the log itself: a record matches when its object name is an archived
// copy of the log of this database and node (isArchivedCopyOf: its file name is the log name asked
// for, the database, the node and a 14-digit time stamp, joined by points), byte for byte, never
// when its name merely holds the log name. Domain: every log name the command line takes with -LN,
// as bytes (ASCII, Latin-1 bytes, UTF-8, any byte but blanks, "|", line ends and "/"), against
// every record of the archive log, also records of names that contain the asked name or are
// contained in it, with and without an interval.
class Qx4uext2ArchiveLog : public Qx4uext2RecoveryLog {
  public:
    explicit Qx4uext2ArchiveLog(const Qx4uext2CmdLine& c)
        : Qx4uext2RecoveryLog(c, "archive"), db_(c.getDbName()), node_(c.getNode()) {}
    // The newest archived copy of the log `log.logName` of this database and node
    // (isArchivedCopyOf), within the interval when one is given. Interval: start in backupTime,
    // end in writeTime; null for none.
    void mGet(const Qx4uext2LogInfo* interval, Qx4uext2ArchiveLogInfo& log);
    void mWrite(const std::vector<Qx4uext2ArchiveLogInfo>& list);

  private:
    std::string db_, node_;
};
class Qx4uext2RetrieveLog : public Qx4uext2RecoveryLog {
  public:
    explicit Qx4uext2RetrieveLog(const Qx4uext2CmdLine& c) : Qx4uext2RecoveryLog(c, "retrieve") {}
    void mWrite(const std::vector<Qx4uext2RetrieveLogInfo>& list);
};
class Qx4uext2BackupLog : public Qx4uext2RecoveryLog {
  public:
    explicit Qx4uext2BackupLog(const Qx4uext2CmdLine& c) : Qx4uext2RecoveryLog(c, "backup") {}
    void mGet(Qx4uext2BackupLogInfo& backup);
};
class Qx4uext2RestoreLog : public Qx4uext2RecoveryLog {
  public:
    explicit Qx4uext2RestoreLog(const Qx4uext2CmdLine& c) : Qx4uext2RecoveryLog(c, "restore") {}
    void mOpenLogFile() override;  // a missing restore log is not fetched
    // The latest restore: the last restore record of the file (the one restored last).
    void mGet(Qx4uext2BackupLogInfo& out);
    void mGet(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out);
    void mGetPrevious(const Qx4uext2BackupLogInfo& backup, Qx4uext2BackupLogInfo& out);
};
struct Qx4uext2Recovery {
    std::unique_ptr<Qx4uext2BackupLog> backup;
    std::unique_ptr<Qx4uext2RestoreLog> restore;
    std::unique_ptr<Qx4uext2ArchiveLog> archive;
    std::unique_ptr<Qx4uext2RetrieveLog> retrieve;
    std::string mGetFile() const;
};

// One run of datamover.
class Qx4uext2ZuqRequest : public Qx4uext2Throwing {
  public:
    Qx4uext2ZuqRequest(std::string inputFile, std::string function)
        : input_(std::move(inputFile)), function_(std::move(function)) {}
    int execute();
    std::string getZuqd(int i) const;
    std::string getPath(int i) const;
    // Reads the child's output lines; 0 or 16.
    int processOutput(const std::vector<std::string>& lines);
    int mapRc(int exitCode);
    const std::string& output() const { return output_; }

  private:
    int addResult(const std::string& id, const std::string& path);
    std::string input_, function_, output_;
    std::vector<std::pair<std::string, std::string>> results_;
};

class Qx4uext2Request : public Qx4uext2Throwing {
  public:
    Qx4uext2Request(Qx4uext2Param& p, Qx4uext2CmdLine& c, time_t start);
    virtual ~Qx4uext2Request() = default;
    virtual int execute() = 0;
    const std::string& getCurrentTimeText() const { return currentTimeText_; }

  protected:
    // Records of the child's results, each pair but "#NULL" ones and recovery-log files.
    template <class Info>
    std::vector<Info> resultRecords(const Qx4uext2ZuqRequest& child) const;
    // Runs datamover over the list file, records its results, reports names left, deletes the list.
    int sendList(const std::string& function);
    virtual int logZuq2RecoveryLog(Qx4uext2ZuqRequest& child) = 0;
    void initialize(Qx4uext2LogInfo& info) const;
    void logInList();
    void setCurrentTime();
    // Removes the list files of runs that died ("archive_in", "retrieve_in", "temp_in" names).
    void removeLeftoverLists() const;
    Qx4uext2Param& profile_;
    Qx4uext2CmdLine& cmd_;
    time_t start_;
    Qx4uext2Recovery recovery_;
    std::string listFile_;
    files::Claim listClaim_;  // holds listFile_ while the run uses it
    time_t now_ = 0;
    std::string currentTimeText_;
    std::string storage_;
    std::string directory_;
    std::vector<std::string> remembered_;
    int result_ = 0;
};

class Qx4uext2ArchiveRequest : public Qx4uext2Request {
  public:
    using Qx4uext2Request::Qx4uext2Request;
    int execute() override;

  private:
    int rememberInList();
    int logZuq2RecoveryLog(Qx4uext2ZuqRequest& child) override;
    int saveRecoveryLogs();
    std::string listName() const;  // the shared list "archive_in" that runs append to
    // Renames the shared list to this run's unique list file and holds it (under the shared lock).
    void takeSharedList(const std::string& shared);
    std::string objectName_;
};

// A retrieve brings back the log it was asked for or fails: the copy is the one the archive search
// finds for the -LN name (its rule above), the restored file is renamed to exactly that name in
// the target folder, and a run whose child restored nothing for that copy ends 16 (ZUQ8943E), never
// 0 with another log in its place. Domain: every -LN name as bytes, with or without an archive record
// of its own, beside records of names that contain it or that it contains.
class Qx4uext2RetrieveRequest : public Qx4uext2Request {
  public:
    using Qx4uext2Request::Qx4uext2Request;
    int execute() override;
    // The stored copy to fetch for the log: object name and backup id.
    std::pair<std::string, std::string> chooseCopy();

  private:
    int rememberInList();
    int logZuq2RecoveryLog(Qx4uext2ZuqRequest& child) override;
    std::string object_;  // the stored copy in the list
};

std::unique_ptr<Qx4uext2Request> createRequest(Qx4uext2Param& p, Qx4uext2CmdLine& c, time_t start);

// The whole run: exit code.
int run(int argc, const char* const* argv);

}  // namespace uext
