// The profile parameters of one job and the caller's codes, named after the profile
// keywords; filled by the profile parser and the init handler, read by the whole job.
//
// A plain record owned by the job's parameter object; the server entries and trap hosts
// belong to it. It takes no lock: its parameter object decides who may touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/core/vornserver.h"

namespace kestel {

// Caller's codes (0 for any other word).
enum : int32_t {
    DB_BACKINT = 1,
    DB_BLAPI = 2,
    CALLER_BRBACKUP = 1,
    CALLER_BRARCHIVE = 2,
    CALLER_BRRESTORE = 3,
    BACKUP_FULL = 1,
    BACKUP_PARTIAL = 2,
    BACKUP_ARCHIVE = 3,
    REQUEST_NEW = 1,
    REQUEST_OLD = 2,
    TYPE_FILE = 1,
    TYPE_FILE_ONLINE = 2,
    TYPE_VOLUME = 3,
    FUNCTION_BACKUP = 1,
    FUNCTION_RESTORE = 2,
    FUNCTION_INQUIRE = 3,
    FUNCTION_INQUIRE_DETAIL = 4,
    FUNCTION_DELETE = 5,
    FUNCTION_PASSWORD = 6,
    FUNCTION_VERSION = 8,
};

// Level of an SNMP trap host or of the log server.
enum : int32_t { LEVEL_DETAIL = 1, LEVEL_WARN = 2, LEVEL_ERROR = 3 };

// One destination of SNMP traps, in statement order.
struct SnmpTrapHost {
    std::u16string host;  // name or dotted address
    std::u16string community;
    int32_t level = LEVEL_WARN;
};

// A front-end or back-end program with its words.
constexpr int32_t kMaxProgramArgs = 15;

struct Parameter {
    std::u16string bidprefix = u"SAP___";  // prefix of the job's backup ids
    std::u16string bid;                    // backup id of the job
    int32_t max_sessions = -1;             // -1: not given
    int32_t max_arch_sessions = -1;
    int32_t max_back_sessions = -1;
    int32_t max_restore_sessions = -1;
    int32_t retry = 3;  // the library's retry count
    int32_t tcpwait = 1;
    int32_t file_retries = 3;  // retries of a failed object
    int32_t redologs = 1;      // copies of each redo log, 1..9
    int32_t multiplexing = 1;  // objects per storage object, 1..8
    int32_t batch = -1;        // -1: not given
    int32_t report = 0;        // report level
    int32_t exitonerror = 0;   // limit of lost objects
    int32_t buffsize = 32768;  // block size sent to the library
    int32_t rl_compression = 0;
    std::u16string profile;      // profile path
    std::u16string configfile;   // configuration file; derived when empty
    std::u16string in_file;      // input list
    std::u16string out_file;     // output list
    uint8_t manual_sorting = 0;  // a sorting file was given
    std::u16string sortfile;
    uint8_t versioning = 0;    // derived: the job keeps backup versions
    uint8_t new_version = 0;   // derived: the job starts a new version
    int32_t old_version = 0;   // version counter before the job
    int32_t akt_version = 0;   // version counter during the job
    int32_t max_versions = 0;  // versions to keep
    uint8_t log_server_on = 0;
    std::u16string log_server;
    int32_t log_server_level = 0;
    uint8_t perf_connected = 0;
    uint8_t snmptrap_on = 0;
    std::vector<SnmpTrapHost> snmp_hosts;
    int32_t trace = 0;         // trace level; 0: no trace file
    uint8_t trace_append = 0;  // TRACE APPEND: append to an existing trace file
    std::u16string tracefile;
    std::u16string frontend;
    int32_t frontend_argc = 0;
    std::vector<std::u16string> frontend_argv;  // at most kMaxProgramArgs
    std::u16string backend;
    int32_t backend_argc = 0;
    std::vector<std::u16string> backend_argv;
    std::vector<std::unique_ptr<Vornserver>> servers;  // profile order
    int32_t num_servers = 0;
    int32_t bi_caller = 0;
    int32_t bi_backup = 0;
    int32_t bi_request = 0;
    int32_t bi_function = 0;
    int32_t bi_type = 0;
    int32_t db = 0;
    std::u16string sid;
    std::array<uint8_t, 18> zuq_reserved{};  // configuration-file header bytes 89 to 106, kept as read

    // Accepted by the language, steering nothing; kept for the printout.
    int32_t tracemax = 0;
    int32_t diskbuffsize = 32768;
    int32_t vornbuffsize = 32768;
    int32_t fsync = 0;
    int32_t filesoncontr = 0;
    int32_t userprompt = 0;
    int32_t disksorting = 1;
    std::u16string mailprog[2];
};

}  // namespace kestel
