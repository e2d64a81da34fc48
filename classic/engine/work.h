// The run's work: file lists and their counters, disks, agent processes and the monitor
// connection. Plain data, held by RunState; the operations live in file-lists.h, disk-sort.h,
// agents.h, requests.h, work-lists.h and perfmon.h.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/process.h"

namespace kvz::classic {

// Status codes of a file record.
enum FileStatus : int16_t {
    kAsRead = 0,
    kMoved = 1,
    kFailed = 2,
    kAlternative = 3,
    kDemoting = 4,
    kBackupWaiting = 10,
    kBackupRunning = 11,
    kSaved = 12,
    kQueryWaiting = 20,
    kRequestRead = 21,
    kRequested = 22,
    kRestoreWaiting = 30,
    kRestoreRunning = 31,
    kRestored = 32,
    kPromoting = 33,
};

struct FileRecord {
    int16_t status = 0, reported = 0, retry = 0, sparse = 0, index = 0, xindex = 0, copy = 0, ignoreCopy = 0,
            flag = 0, stream = 0, version = 0;
    std::string expDate;  // 64 characters
    int32_t sTime = 0, eTime = 0;
    double size = 0;
    int32_t blocks = 0, disk = 0, type = 0, virtualDevice = 0, fsType = 0, device = 0, rawDevice = 0;
    std::string name, real, host, mount, bid, insDate, server;
    int32_t request = 0;  // the request counter of its last request
};
using FileList = std::list<FileRecord>;

struct DiskEntry {
    std::string name;  // 80 characters
    int32_t number = 0;
    int32_t used = 0;
    int32_t useCount = 0;
    int32_t reserved = -1;
};

struct SortEntry {
    std::string name;  // 256 characters
    int32_t disk = 0;
};

struct ProcEntry {
    int32_t index = 0;
    int fd = -1;       // -1 once the connection has closed
    std::string host;  // 320 characters
    int32_t status = 0;
    bool dead = false;
    // The records of the request out: its result marks them, and they are retried when the
    // connection drops. Records stay in their list for the whole run.
    std::vector<FileRecord*> inFlight;
    // The server and class a backup request out holds a session of; a lost agent's is released.
    std::string server, mgmt;
    bool holdsSession = false;
};

struct Work {
    // Lists and counters.
    FileList input, send, found, restore, deleted;
    std::vector<std::string> hosts;
    std::vector<FileList> hostLists;
    int32_t objects = 0;
    double totalBytes = 0;
    int32_t lowestCopy = 1000000, preferredCopy = 1, highestCopy = 0;
    bool inquireAll = false, copies = false;
    int32_t foundCounter = 1;
    std::string hostName = "localhost";

    // Disks.
    std::vector<DiskEntry> disks;
    std::vector<SortEntry> sortFiles;
    int32_t copyWindow = -1;

    // Agents.
    int listenFd = -1;
    int port = 0;
    std::vector<ProcEntry> procs;
    int connected = 0;  // live connections
    int accepted = 0;   // connections accepted; numbers the agents
    int running = 0;
    std::vector<os::ChildProcess> children;
    int job = 0;             // the job code of the agents started
    int agentLimit = 0;      // agents the function started: a lost one's replacement stays within
    bool loopEnded = false;  // the last wait loop was ended by a handler (a fatal condition)
    bool operatorContinue = false, operatorStop = false;
    int acceptTimeoutMs = 60000;

    // Requests and totals.
    int32_t backupRequests = 0, restoreRequests = 0;
    double bytesDone = 0, bytesSaved = 0, bytesRestored = 0, compressed = 0;
    std::array<double, 6> stageTimes{};
    std::vector<int32_t> bidCounters;  // per server, for deleting backup ids
    int32_t deleteServer = -1;         // the server the delete out is asked of
    std::vector<int8_t> serverMarks;   // per server: still to be asked for a deletion

    // Performance monitor.
    int perfFd = -1;
    bool statSent = false;
};

}  // namespace kvz::classic
