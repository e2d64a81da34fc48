// The simulated database's instance: directory files, database folders, their configuration and
// log files, and the lock that keeps one operation at a time on a database.
//
// Instance folder $QX4_HOME/$QX4INSTANCE; "databases" holds "alias name node folder" lines (the
// folder is the rest of the line), "nodes" holds "node host" lines. A database folder holds its
// files, db.cfg (KEY=value lines) and logs/S%07d.LOG. Failures throw Qx4Error with an SQL code.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvz::qx4db {

class Qx4Error : public std::runtime_error {
  public:
    Qx4Error(int32_t sqlcode, const std::string& text, int32_t vendorCode = 0)
        : std::runtime_error(text), sqlcode_(sqlcode), vendorCode_(vendorCode) {}
    int32_t sqlcode() const { return sqlcode_; }
    int32_t vendorCode() const { return vendorCode_; }

  private:
    int32_t sqlcode_;
    int32_t vendorCode_;
};

struct DatabaseEntry {
    std::string alias;
    std::string name;
    int32_t node = 0;
    std::string folder;
};

struct DatabaseConfig {
    int32_t firstActiveLog = 0;     // the number of the log that takes new records
    int64_t logSize = 1024 * 1024;  // a log is closed when it reaches this size
    int32_t archivedThrough = -1;   // the highest closed log handed to the user exit
};

// The instance of the calling thread: the one set for the thread, else QX4INSTANCE; none when
// neither is set.
std::optional<std::string> currentInstance();
// Sets (or, with none, clears) the calling thread's instance; the environment is left alone.
void setThreadInstance(std::optional<std::string> instance);

// The instance folder; throws when QX4_HOME or the calling thread's instance is not set.
std::string instanceFolder();
std::string instanceName();

// Names must stay inside their folders: no "/", no leading ".", no blanks, 1 to 8 characters.
bool validName(const std::string& text);

std::vector<DatabaseEntry> readDirectory();
// The entry of an alias (or, when byName, of a name or alias); none when it is not there.
std::optional<DatabaseEntry> findDatabase(const std::string& aliasOrName, bool byName = false);
// Adds an entry and the node's entry; throws when the alias is there already.
void catalogDatabase(const DatabaseEntry& entry);
// A new database: folder, db.cfg, logs/, and its directory entries.
void createDatabase(const DatabaseEntry& entry, int64_t logSize);

DatabaseConfig readConfig(const std::string& folder);
void writeConfig(const std::string& folder, const DatabaseConfig& config);

// "S%07d.LOG" and the log folder of a database.
std::string logName(int32_t number);
std::string logFolder(const std::string& folder);

// An exclusive hold on a database folder for one operation: -1035 when another holds it and
// wait is false.
class DatabaseLock {
  public:
    DatabaseLock(const std::string& folder, bool wait);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

  private:
    int fd_ = -1;
};

// Appends a record line to the active log; a log that reaches the log size is closed and the
// closed logs are handed to the user exit. Returns the name of the log written.
std::string appendLogRecord(const DatabaseEntry& db, const std::string& text);
// Closes the active log (made empty when there is none) and archives the closed logs; false when
// one could not be archived (it stays for the next try).
bool closeActiveLog(const DatabaseEntry& db);
// Hands closed logs not yet archived to the user exit, oldest first, stopping at a failure.
// Returns false when one could not be archived.
bool archiveClosedLogs(const DatabaseEntry& db, DatabaseConfig& config);

// Runs the user exit for one log file: 0 when it succeeded.
int runUserExit(const std::string& request, const DatabaseEntry& db, const std::string& logDir,
                const std::string& logFile);

}  // namespace kvz::qx4db
