// The state of one run of the earlier generation's engine: every setting with its default, the
// server, class and trap destination records the profile creates, and the run's streams.
//
// backint_main makes one RunState per call, so nothing of a run reaches the next. A run ends early
// by throwing RunEnd, which only backint_main catches. Single-threaded: the run's own thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "classic/engine/work.h"

namespace kvz::classic {

// Ends the run with this status; caught by backint_main only.
struct RunEnd {
    int status;
};

enum Function : int32_t {
    kBackup = 0,
    kRestore = 1,
    kInquire = 2,
    kInquireDetail = 3,
    kDelete = 4,
    kPassword = 5,
    kVersion = 7,
    kUnknownFunction = 8,
};
enum BackupType : int32_t { kTypeFile = 0, kTypeFileOnline = 1, kTypeVolume = 2 };
enum Caller : int16_t { kNoCaller = 0, kBrbackup = 1, kBrarchive = 2, kBrrestore = 3 };

inline constexpr const char* kDefaultServerName = "DEFAULT_VORN_SERVER";
inline constexpr size_t kMaxArguments = 15;  // FRONTEND and BACKEND arguments
inline constexpr size_t kPathMax = 255;      // paths and names of the engine

struct MngmClass {
    int16_t available = 0;
    int16_t useCount = 0;
    int16_t second = 0;  // must be 1 for the class to be chosen
    std::string name;    // 30 characters
    int16_t classNumber = 0;
    int16_t copyNumber = 0;
    int16_t retentionDays = 0;
};

struct ServConf {
    int16_t sessions = 0;      // configured
    int16_t usedSessions = 1;  // this run may open
    int16_t available = 0;
    int16_t ok = 0;
    int16_t inUse = 0;
    int32_t number = 0;
    std::array<int32_t, 7> weekdays{1, 1, 1, 1, 1, 1, 1};  // Sunday first
    std::string name;                                      // 64 characters
    std::string password;                                  // 64 characters
    uint32_t passwordTime = 0;
    std::string node;  // 64 characters
    int16_t passwordRequired = 1;
    int16_t passwordGenerate = 0;
    int32_t configuredBackup = 0, availableBackup = 0;
    std::vector<MngmClass> backup;
    size_t backupCursor = 0;
    int32_t configuredArchive = 0, availableArchive = 0;
    std::vector<MngmClass> archive;
    size_t archiveCursor = 0;
    int32_t version = 0, release = 0, level = 0, sublevel = 0;
    int32_t compression = 0;      // 1 client must, 2 client must not, 3 client decides
    int32_t archiveDeletion = 0;  // 1 allowed, 2 not allowed
    int32_t backupDeletion = 0;
    std::string signIn, hostAddress, hostName, type;
};

struct SnmpConf {
    std::string host;       // 321 characters
    std::string community;  // 64 characters
    int32_t level = 2;      // 1 DETAIL, 2 WARNING, 3 ERROR
    uint32_t address = 0;   // IPv4, network order
};

struct Program {
    std::string program;
    std::vector<std::string> arguments;  // at most kMaxArguments
};

struct RunState {
    // Command line and run marks.
    int32_t function = kBackup;
    int32_t backupType = kTypeFile;
    std::string profile;
    bool profileGiven = false, prefixGiven = false, inputOpened = false, outputOpened = false;
    std::string userId, commandPassword, longBidOption;
    std::string inputName, outputName;

    // Profile settings.
    std::string configFile;
    int32_t sortFileFlag = 0;
    std::string sortFile;
    std::string traceFile = "stderr";
    uint32_t traceFlags = 0;
    std::string traceMode = "w";
    int32_t traceMax = 102400;
    int16_t reportLevel = 0;
    int16_t batch = -1;
    int16_t multiplex = 1;
    int16_t filesPerControl = 0;
    int32_t diskBuffer = 32768, vornBuffer = 131072;
    int32_t rlCompression = 0;
    int32_t fsyncCount = 0;
    int16_t fileRetries = 3;
    int16_t exitOnError = 0;
    int32_t errorCount = 0;
    int16_t userPrompt = 0;
    int16_t defaultPasswordRequired = 1, defaultPasswordGenerate = 0;
    int32_t dataPort = 2323;
    int32_t switchWait = 0;
    int16_t caller = kNoCaller, biBackup = 0, biRequest = 0, firstRequest = 0;
    int32_t sessions = -1, archSessions = -1, backSessions = -1, restoreSessions = -1;
    int32_t agentSessions = 0;
    std::string prefix = "SAP___";
    std::string runBid, longBid;
    int startSecond = 0;
    std::string sid = "<unknown>";
    std::string agentProgram = "backagent";
    Program frontend, backend;
    std::string mailProgram, mailArgument;
    int32_t redologCopies = 1;
    int32_t oldRedologRestore = 0;
    int16_t versioning = 0, deleteOldVersions = 0, versionDeletionAllowed = 1;
    int32_t currentVersion = 1, versionCounter = 0, versionsToKeep = 0;
    int16_t snmpFlag = 0;
    bool snmpChecked = false;   // addresses known (traps are sent only then)
    uint32_t agentAddress = 0;  // the local host's IPv4 address for the traps
    std::vector<SnmpConf> snmp;
    int32_t logServerFlag = 0;
    std::string logServerName;
    int32_t logLevel = 0;
    int32_t perfState = 0;
    std::string perfHost;
    int32_t perfPort = 0;
    int32_t retries = 3, tcpWait = 1;
    std::string switchList, switchSemaphore, switchLog;
    std::array<int32_t, 3> perfTest{0, 0, 0};
    int32_t randomContent = 0, timeoutMillisec = 1000;
    int32_t highAvailability = 0;
    std::vector<ServConf> servers;

    // The configuration file's kept header bytes.
    std::array<uint8_t, 18> zuqReserved{};

    // Storage checks.
    int32_t apiVersion = 0, apiRelease = 0, apiLevel = 0;
    uint32_t logSession = 0;
    bool logSessionOpen = false;
    int32_t usableServers = 0, totalSessions = 0;
    int16_t classNumber = 1, backupCopyNumber = 1;
    std::string releasedServer, releasedClass;

    // Exit code (raised only) and streams.
    int exitCode = 0;
    FILE* out = stdout;
    FILE* trace = stderr;
    uint32_t traceLevel = 0;
    FILE* input = stdin;
    std::vector<std::string> environment;  // the caller's envp entries

    // Times.
    time_t startOfRun = 0, endOfRun = 0, transferStart = 0, transferEnd = 0;
    double startSeconds = 0;  // monotonic start, for trap time stamps
    std::string startText, endText;

    // Lists, disks, agents and the monitor connection of the run.
    Work work;

    void raise(int code) {
        if (code > exitCode) exitCode = code;
    }
};

// The text cut to at most n characters.
inline std::string cut(const std::string& text, size_t n) {
    return text.size() > n ? text.substr(0, n) : text;
}

}  // namespace kvz::classic
