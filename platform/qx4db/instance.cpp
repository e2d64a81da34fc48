/*
 * Keeps the instance's catalog of databases, each database's configuration and its numbered logs
 * in plain files, with file locks against concurrent use. The instance, taken from the thread's
 * override or else the environment, decides which folder the catalog is in. Appending a record or
 * closing the active log can move firstActiveLog on; the logs below it are closed and go to the
 * user exit program in number order. archivedThrough records how far that has come, so a later
 * call resumes there.
 */
#include "platform/qx4db/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/env.h"
#include "platform/os/file-util.h"
#include "platform/os/process.h"
#include "platform/qx4db/qx4app.h"

namespace fs = std::filesystem;

namespace kvz::qx4db {

namespace {

std::string env(const char* name) {
    return kvz::os::Env::standard().environmentValue(name).value_or("");
}

// Kept per thread because the environment is shared by the whole process; threads can thus work
// for different instances at once.
thread_local std::optional<std::string> threadInstance;

std::string directoryFile(const char* name) {
    return instanceFolder() + "/" + name;
}

// A file that cannot be opened gives no lines, so a new instance simply has an empty directory.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        kvz::os::stripLineEnd(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Reads the whole file and replaces it, so two callers at once could lose a line; call it with the
// DirectoryLock held.
void appendLine(const std::string& path, const std::string& line) {
    const std::string existing = kvz::os::readWholeFile(path).value_or("");
    kvz::os::replaceFile(path, existing + line + "\n", 0644);
}

// Holds the instance's directory files for one change.
class DirectoryLock {
  public:
    // Waits until any other holder is done. The lock belongs to the open descriptor, so closing it
    // in the destructor releases it.
    DirectoryLock() {
        fs::create_directories(instanceFolder());
        fd_ = ::open(directoryFile(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
            throw Qx4Error(QX4_SQL_IO,
                           "the instance's directory cannot be locked: " + std::string(std::strerror(errno)));
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_ = -1;
};

}  // namespace

std::optional<std::string> currentInstance() {
    if (threadInstance) return threadInstance;
    return kvz::os::Env::standard().environmentValue("QX4INSTANCE");
}

// An empty optional returns the thread to the environment's instance.
void setThreadInstance(std::optional<std::string> instance) {
    threadInstance = std::move(instance);
}

// The name becomes a folder name below QX4_HOME, so validName also keeps slashes and dots out of
// the path.
std::string instanceName() {
    const std::string name = currentInstance().value_or("");
    if (name.empty() || !validName(name))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "QX4INSTANCE is not set or not valid");
    return name;
}

std::string instanceFolder() {
    const std::string home = env("QX4_HOME");
    if (home.empty()) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "QX4_HOME is not set");
    return home + "/" + instanceName();
}

bool validName(const std::string& text) {
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// A line holds alias, name, node and folder. The folder comes last and is read to the end of the
// line, so it may contain spaces.
std::vector<DatabaseEntry> readDirectory() {
    std::vector<DatabaseEntry> entries;
    for (const std::string& line : readLines(directoryFile("databases"))) {
        std::istringstream in(line);
        DatabaseEntry e;
        in >> e.alias >> e.name >> e.node;
        std::getline(in >> std::ws, e.folder);
        if (!in.fail() || !e.folder.empty()) entries.push_back(e);
    }
    return entries;
}

// Compares without regard to case and returns the first entry that fits. With byName, an earlier
// entry's name wins over a later entry's alias.
std::optional<DatabaseEntry> findDatabase(const std::string& key, bool byName) {
    for (const DatabaseEntry& e : readDirectory()) {
        if (strcasecmp(e.alias.c_str(), key.c_str()) == 0) return e;
        if (byName && strcasecmp(e.name.c_str(), key.c_str()) == 0) return e;
    }
    return std::nullopt;
}

void catalogDatabase(const DatabaseEntry& entry) {
    if (!validName(entry.alias) || !validName(entry.name))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "alias and name are 1 to 8 letters, digits or underscores");
    if (entry.node < 0 || entry.node > 999) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the node is 0 to 999");
    if (entry.folder.empty() || entry.folder[0] != '/')
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the folder must be an absolute path");
    // Taken before the lookup, so that the check for a duplicate alias and the addition are one
    // step for other processes.
    DirectoryLock lock;
    if (findDatabase(entry.alias))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the alias " + entry.alias + " is cataloged already");
    appendLine(directoryFile("databases"),
               entry.alias + " " + entry.name + " " + std::to_string(entry.node) + " " + entry.folder);
    // Each node number gets one line in the nodes file; atoi reads just the leading number, so "3
    // localhost" counts as node 3.
    bool nodeKnown = false;
    for (const std::string& line : readLines(directoryFile("nodes")))
        if (std::atoi(line.c_str()) == entry.node) nodeKnown = true;
    if (!nodeKnown) appendLine(directoryFile("nodes"), std::to_string(entry.node) + " localhost");
}

void createDatabase(const DatabaseEntry& entry, int64_t logSize) {
    if (logSize <= 0) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the log size must be positive");
    // Refuses a known alias before the folder is touched; catalogDatabase checks again under the
    // lock.
    if (findDatabase(entry.alias))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the alias " + entry.alias + " is cataloged already");
    std::error_code ec;
    if (fs::exists(entry.folder, ec) && !fs::is_empty(entry.folder, ec))
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the folder " + entry.folder + " is not empty");
    fs::create_directories(logFolder(entry.folder));
    DatabaseConfig config;
    config.logSize = logSize;
    writeConfig(entry.folder, config);
    // Comes last, so the catalog names the database only once its log folder and configuration
    // exist.
    catalogDatabase(entry);
}

// Lines without "=" and unknown keys are ignored, and a missing key keeps the default of
// DatabaseConfig.
DatabaseConfig readConfig(const std::string& folder) {
    const auto text = kvz::os::readWholeFile(folder + "/db.cfg");
    if (!text) throw Qx4Error(QX4_SQL_IO, "the configuration " + folder + "/db.cfg is missing");
    DatabaseConfig c;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        kvz::os::stripLineEnd(line);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // The value is a log name; skipping its first letter lets atoi read the number, so
        // S0000012.LOG gives 12.
        if (key == "FIRST_ACTIVE_LOG" && value.size() > 1) c.firstActiveLog = std::atoi(value.c_str() + 1);
        if (key == "LOG_SIZE") c.logSize = std::atoll(value.c_str());
        if (key == "ARCHIVED_THROUGH") c.archivedThrough = std::atoi(value.c_str());
    }
    // A size of 0 or less would make appendLogRecord close the log after every record.
    if (c.logSize <= 0) c.logSize = 1024 * 1024;
    return c;
}

void writeConfig(const std::string& folder, const DatabaseConfig& c) {
    kvz::os::replaceFile(folder + "/db.cfg",
                         "FIRST_ACTIVE_LOG=" + logName(c.firstActiveLog) +
                             "\nLOG_SIZE=" + std::to_string(c.logSize) +
                             "\nARCHIVED_THROUGH=" + std::to_string(c.archivedThrough) + "\n",
                         0644);
}

// Pads with zeros to seven digits, so that names sort in number order up to 9999999.
std::string logName(int32_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "S%07d.LOG", number);
    return text;
}

std::string logFolder(const std::string& folder) {
    return folder + "/logs";
}

// Holds the database for the object's lifetime through a lock file in its folder. Without wait, a
// database that is held elsewhere fails at once with QX4_SQL_IN_USE.
DatabaseLock::DatabaseLock(const std::string& folder, bool wait) {
    fd_ = ::open((folder + "/.qx4.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw Qx4Error(QX4_SQL_IO,
                       "the database folder " + folder + " cannot be used: " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw Qx4Error(QX4_SQL_IN_USE, "the database is in use by another operation");
    }
}

DatabaseLock::~DatabaseLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits for the program and returns its result, where callers take 0 as success. A program that
// cannot be started gives 127 instead of an exception, so callers have one failure path.
int runUserExit(const std::string& request, const DatabaseEntry& db, const std::string& logDir,
                const std::string& logFile) {
    std::string program = env("QX4_USEREXIT");
    if (program.empty()) program = "qx4uext2";
    char node[16];
    // Node 7 becomes NODE0007.
    std::snprintf(node, sizeof node, "NODE%04d", db.node);
    kvz::os::ProcessOptions options;
    options.argv = {program,
                    "-OSLINUX",
                    "-RL0301",
                    "-RQ" + request,
                    "-DB" + db.name,
                    std::string("-NN") + node,
                    "-LP" + logDir + "/",
                    "-LN" + logFile};
    options.inputNull = true;
    options.output = kvz::os::ProcessOptions::Output::Null;
    // The user exit runs in the operation's instance.
    if (const auto instance = currentInstance()) options.environment = {"QX4INSTANCE=" + *instance};
    try {
        return kvz::os::ChildProcess::start(options).wait();
    } catch (const std::exception&) {
        return 127;
    }
}

// Stops at the first failure, so archivedThrough never passes a log that was not handed over. With
// archivedThrough 3 and first active log 6, it offers 4 and 5; if 5 fails, archivedThrough is 4
// and the next call starts at 5. Only config in memory changes, so the caller must write it.
bool archiveClosedLogs(const DatabaseEntry& db, DatabaseConfig& config) {
    const std::string dir = logFolder(db.folder);
    for (int32_t n = config.archivedThrough + 1; n < config.firstActiveLog; ++n) {
        if (!fs::exists(dir + "/" + logName(n))) {
            config.archivedThrough = n;  // nothing left to hand over
            continue;
        }
        if (runUserExit("ARCHIVE", db, dir, logName(n)) != 0) return false;
        config.archivedThrough = n;
    }
    return true;
}

// Returns the name of the log that took the record, even if this record closed it.
std::string appendLogRecord(const DatabaseEntry& db, const std::string& text) {
    DatabaseConfig config = readConfig(db.folder);
    const std::string name = logName(config.firstActiveLog);
    const std::string path = logFolder(db.folder) + "/" + name;
    fs::create_directories(logFolder(db.folder));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw Qx4Error(QX4_SQL_IO, "the log " + path + " cannot be written: " + std::strerror(errno));
    const std::string line = text + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    if (!ok) throw Qx4Error(QX4_SQL_IO, "the log " + path + " cannot be written");
    // Tested after the write, so a record is not split over two logs and a log may exceed its
    // size: with a limit of 100, a log of 95 bytes still takes a line of 10 and is then closed.
    if (st.st_size >= config.logSize) {
        config.firstActiveLog += 1;
        // Saved before the user exit runs, so the new active log is on disk however long that
        // takes or if the process ends meanwhile. The second write records what was archived.
        writeConfig(db.folder, config);
        archiveClosedLogs(db, config);
        writeConfig(db.folder, config);
    }
    return name;
}

// Moves to the next log even when the active one has no records. False means that a closed log
// still waits for the user exit.
bool closeActiveLog(const DatabaseEntry& db) {
    DatabaseConfig config = readConfig(db.folder);
    const std::string path = logFolder(db.folder) + "/" + logName(config.firstActiveLog);
    fs::create_directories(logFolder(db.folder));
    // Creates the file if no record was written yet; otherwise archiveClosedLogs would pass over
    // this number as missing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) ::close(fd);
    config.firstActiveLog += 1;
    writeConfig(db.folder, config);
    const bool archived = archiveClosedLogs(db, config);
    writeConfig(db.folder, config);
    return archived;
}

}  // namespace kvz::qx4db
