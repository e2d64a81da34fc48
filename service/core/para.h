// The state of one job of the service: the caller's parameters, the profile parameters
// (Parameter), the job's state, its trace file and its connection.
//
// The connection loop makes one Para per accepted connection and deletes it when the
// connection ends (the destructor may wait 2 s on the process clock for the trace receiver); the
// configuration-tool handlers make short-lived ones to read a profile. A Para is used by its job thread. Its
// trace file is shared with the job's log context and its trace receiver through the file's own lock; the
// trace receiver is stopped and joined before the file is closed. Operations that must not interleave with
// the other connections of the same run hold job_mutex (make_description does); joinJob enters the
// object in the process's job table, which hands out that mutex, and the destructor leaves it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "framework/log/log-context.h"
#include "framework/log/message-format.h"
#include "framework/msg/message.h"
#include "framework/msg/trace-connection.h"
#include "platform/os/socket.h"
#include "service/core/drive-map.h"
#include "service/core/fileinfo.h"
#include "service/core/job-log.h"
#include "service/core/job-table.h"
#include "service/core/parameter.h"
#include "service/core/trace-file.h"
#include "service/core/trace-receiver.h"

namespace kestel {

// One message of the job, with the job's return-code rule applied by Para::report.
struct ParaMessage {
    enum class Kind {
        Info,     // job log only
        Warning,  // raises the return code to 1 (a 2 stays)
        Syntax,   // a syntax error of the profile: return code 2, job log
        Error,    // an error that does not stop the job: return code 2
        Stop,     // an error that stops the job
    };
    Kind kind;
    std::string id;       // "ZUQ1002E"
    int32_t catalog = 0;  // catalog number
    std::u16string text;  // the message from its built-in format
};

// A message of the job with its text in the identified form ("<prefix>1002E: ...", or the
// catalog's text when one is loaded).
template <class... A>
ParaMessage jobMessage(ParaMessage::Kind kind, const UserMessage& m, const A&... args) {
    return {kind, kvz::narrow(m.id), m.number, win_msgid_format(m, args...)};
}

// Objects in one RestoreMessage at most: getNextRestoreFiles takes no more.
inline constexpr int32_t kMaxObjectsPerRequest = 8;

// The storage-manager client API's version as it reports it.
struct ApiVersion {
    int32_t version = 0, release = 0, level = 0, sublevel = 0;
};

class Para {
  public:
    // Job form: keeps the accepted connection.
    explicit Para(kvz::os::Socket connection);
    // Configuration-tool form: `profile` stays empty until the profile is read.
    explicit Para(std::u16string profilePath);
    ~Para();
    Para(const Para&) = delete;
    Para& operator=(const Para&) = delete;

    // Resets the fields to their defaults; the members built by the constructor and the
    // fields a later InitMessage relies on keep their values.
    void init();
    // Deletes the server entries and trap hosts.
    void cleanup();

    // Caller's words to codes (exact comparison; other words give 0).
    void set_db(std::u16string word);
    void set_bi_caller(std::u16string word);
    void set_bi_backup(std::u16string word);
    void set_bi_request(std::u16string word);
    void set_bi_type(std::u16string word);
    void set_bi_function(std::u16string word);
    // An empty text keeps the previous description.
    void set_description(std::u16string text);

    std::u16string getVlqiDir() const { return vlqi_dir; }
    std::u16string getVlqiConfig() const { return vlqi_config; }
    std::u16string getVlqiLog() const { return vlqi_log; }
    int32_t getsessions() const { return sessions; }

    // Reads the profile into Parameter: 0 when read without errors (then the derived
    // parameters and the default configuration file are applied), -1 when it cannot be
    // opened (ZUQ1013E), 2 when it has errors (ZUQ1001E). The caller holds parserLock().
    int32_t readProfile(std::u16string path);
    void applyDerivedParameters();
    void setDefaultConfigFile();

    // Trace file.
    void set_tracefile(std::u16string name);
    void closeTraceFile();
    void dumpFileToTrace(std::u16string name);

    // Job table: enters this object under the run key and gives it the run's job mutex;
    // true when the run was known already (never for a BLAPI job).
    bool joinJob(int32_t runKey);
    // This object when the run key is in the table, else null.
    Para* findJob(int32_t runKey);
    // Removes this object's entries and drops its job mutex.
    void leaveJob();

    // One line into the trace file, unfolded and without prefix; nothing when tracing is
    // off or the file is not open.
    void writeTrace(const std::string& text);
    void writeTrace(const std::u16string& text);
    // One received trace frame as a line; safe from the trace receiver's thread.
    void writeTraceFrame(const char* text);
    // The port the library is to send its trace to; 0 when tracing is off.
    int32_t getTracePort() const;
    // Copies the input list, the profile, every server's option file and the storage
    // API's error log into the trace file.
    void dumpErrorLog();
    // Starts the thread that writes the trace channel's frames into the trace file;
    // false (and no thread) when tracing is off, the file is not open or the channel
    // does not listen.
    bool traceReceiver();

    // The description of an object stored for this job (plain form for copy 0; stream
    // index -1 takes default_request_index).
    std::u16string make_description(const std::u16string& server, const std::u16string& mgmtclass,
                                    int32_t copy, int32_t streamIndex);

    // Set-up checks and the configuration file.

    // Reads the profile (readProfile), tests the configuration file for reading and writing
    // (ZUQ1012E, -1) and loads it: 0, -1, 2 or the loader's result. The caller holds parserLock().
    int32_t parse(std::u16string profile);
    // Checks every server of the profile, in order, with a pause of 2 s after each; the outcome is
    // servers_ok and each server's state. The caller holds jobInitLock(). Always 0.
    int32_t vorn_init();
    // Sessions, shares, HA or HP mode, class counts and copy numbers: 0 when the job may go on,
    // -1 when a stop was reported.
    int32_t check_setup();
    // Reads the configuration file: passwords, version counter, kept header bytes. 0 when read
    // (or of an unknown layout, then nothing is taken), -1 after ZUQ1012E or ZUQ1211E.
    int32_t loadzuqfile();
    // Replaces the configuration file, unless error is not 0 or the job is a BRARCHIVE or BLAPI
    // one. -1 (ZUQ1012E reported, the old file kept) when it cannot be written, else 0. Takes
    // job_mutex and the file's own lock for the write: the caller holds neither.
    int32_t savezuqfile(int32_t error);
    // The password or node of the first server of exactly that name; empty when none.
    std::u16string getVornPassword(const std::u16string& name) const;
    std::u16string getVornNodename(const std::u16string& name) const;
    // Sets the password of every server of exactly that name.
    void setVornPassword(const std::u16string& name, const std::u16string& password);
    // The FRONTEND / BACKEND program and its words, joined by blanks; empty when not given.
    std::u16string getFrontend() const;
    std::u16string getBackend() const;

    // Applies the return-code rule of the message's kind and sends it to the library:
    // Info and Syntax as a log line, Warning through warning, Error and Stop through
    // abortJob (code 2; Stop also ends the job). Then hands it to messageSink.
    void report(ParaMessage message);

    // Sees every reported message (the job's own log); unset: nothing.
    std::function<void(const ParaMessage&)> messageSink;
    // Reports the storage API's version for the trace file's header.
    static void setApiVersionQuery(std::function<ApiVersion()> query);

    uint8_t parsed = 0;
    uint8_t connected = 0;
    uint8_t stop_sent = 0;
    uint8_t final_sent = 0;
    int32_t job_no = 0;
    int32_t default_request_index = 0;
    int32_t num_objects = 0;
    double total_bytes = 0;
    int32_t sessions = 0;
    int32_t rc = 0;
    int32_t errors = 0;
    int32_t failed_restore_requests = 0;      // restore requests that lost objects for good
    std::set<int32_t> lost_restore_requests;  // their indexes: each counts once
    int32_t servers_ok = 0;
    int32_t mode = 0;
    std::time_t start_time = 0;
    std::time_t end_time = 0;
    kvz::os::Socket portal;              // the job's connection to the library
    kvz::os::Socket perf_socket;         // connection to the performance receiver
    TraceFile trace_file;                // the open trace file with its trace_lock
    ZOLT_TraceConnection trace_channel;  // the job's trace channel, listening
    TraceReceiver trace_receiver;        // writes the channel's frames; stopped before the file closes
    // The job's log context, made by the constructor; it writes into trace_file once the
    // file is attached to it, and is destroyed before the file.
    std::unique_ptr<Kestel_Log_Cmd> log;
    std::u16string released_server;
    std::u16string released_mgmtclass;
    int32_t max_copy = 0;
    int32_t min_copy = 1000000;
    std::u16string workdir;
    std::u16string description;
    int32_t init_int1 = 0;
    int32_t init_int2 = 0;
    std::u16string vlqi_dir, vlqi_config, vlqi_log;
    Parameter parameter;
    std::shared_ptr<JobMutex> job_mutex;  // the run's mutex, from the job table

    // ---- Object records, input lists, disks and scheduling ----
    // The object list holds a backup's objects or the requested entries of an inquiry, restore
    // or deletion; the inquired list the objects the library reported (the newest backup of
    // each name); the restore list the entries to restore, by sort key. Scheduling and the
    // sorting list are changed under job_mutex; the rest runs on the job's thread.

    // Input lists. Readers return the number of objects, or -1 when the list cannot be opened
    // (ZUQ1210E, the job stops) or a backup list names a directory (ZUQ1207E).
    int32_t readbackupfile(const std::u16string& name);
    int32_t readrestorefile(const std::u16string& name);        // inquire list
    int32_t readrestoretargetfile(const std::u16string& name);  // restore list
    int32_t readdeletefile(const std::u16string& name);
    // Appends the record unless an equal one is listed (then the record is dropped).
    bool addFileinfo(std::unique_ptr<Fileinfo> record);
    // The one object of a backup or restore through the library's backup interface.
    void gendummybackupfile();
    void gendummyrestorefile();
    std::u16string getWorkingDir() const { return workdir; }

    // Manual sorting file and disk list.
    int32_t readsortfile();
    void addDiskGroup(DiskRecord record);
    int32_t findSortGroup(const std::u16string& name);
    void applySortFile();
    void markUsedDisks();
    void sortObjectsBySize(int32_t first, int32_t last);
    int32_t getDiskReaders(int32_t number) const;
    int32_t addDiskReader(int32_t number);
    int32_t removeDiskReader(int32_t number);

    // Request shape.
    int32_t getParallelSessions() const;
    int32_t getMultiplexedFiles() const;
    int32_t getRLCompression() const;
    std::u16string getBID();
    std::u16string getBackupIdPrefix() const { return parameter.bidprefix; }

    // Backup scheduling. Slots are the request's records; at most slots.size() are filled.
    // index -1 takes stream_index. Nothing is handed out once stop_sent is set.
    int32_t getNextFiles(std::span<Fileinfo> slots, const std::u16string& server,
                         const std::u16string& mgmtclass, int32_t session, int32_t index);
    Fileinfo* GetNextFileOnIdleDisk();
    Fileinfo* GetNextFileOnAnyDisk();
    Fileinfo* GetNextFileWithCopyNumber(int32_t copy);
    Fileinfo* GetNextFile();
    bool isCopyNumberAvailable(int32_t copy) const;
    int32_t getCopyNumberFromMgmtReleased();
    // Puts the records of a request that found no server back into their state before it and
    // lowers their disks' reader counts.
    void returnFiles(std::span<const Fileinfo> slots, int32_t count);

    // Servers and classes.
    bool getServerAndMgmtclass(std::u16string& server, std::u16string& mgmtclass, int32_t copy);
    void assignServerAndMgmtclass(std::span<const Fileinfo> slots, int32_t count, int32_t session,
                                  const std::u16string& server, const std::u16string& mgmtclass);
    std::u16string getMgmtclass(const std::u16string& server, int32_t ignoreUsed, int32_t copy);
    int32_t releaseMgmtclass(const std::u16string& server, const std::u16string& mgmtclass);
    std::u16string getFreeServer(bool takeAll);
    int32_t releaseSession(const std::u16string& server);
    int32_t resetServerSessions();
    Vornserver* findServer(const std::u16string& name) const;

    // Inquiry, restore and deletion.
    int32_t getInquireList(std::vector<Fileinfo>& slots) const;
    int32_t getDeleteList(std::vector<Fileinfo>& slots) const;
    bool addInquiredObject(std::unique_ptr<Fileinfo> record);
    int32_t genrestorelist();
    void addRestoreinfo(std::unique_ptr<Fileinfo> record);
    int32_t getNextRestoreFiles(std::span<Fileinfo> slots, std::u16string& server, int32_t session,
                                int32_t index);
    int32_t getInactiveRedolog(const Fileinfo& lost);
    int32_t getDelVersion() const;

    // Deletes every record of the three lists and the sorting and disk lists (the drive map
    // stays) and closes the copy window. clearObjectLists deletes the records of the three lists
    // only when no record of the function's list is in work.
    void cleanupObjectLists();
    void clearObjectLists();

    std::vector<std::unique_ptr<Fileinfo>> backup_list;   // the object list
    std::vector<std::unique_ptr<Fileinfo>> inquire_list;  // inquired objects
    std::vector<std::unique_ptr<Fileinfo>> restore_list;  // by sort key
    std::vector<SortEntry> sort_list;
    std::vector<DiskRecord> group_list;  // disks of the map, or groups of the sorting file
    DriveMap drive_map;
    int32_t stream_index = 0;  // the request counter: index of the next request
    int32_t copy_window = 0;   // highest redo-log copy handed out now; 0 until first used

    // ---- end of object records, input lists, disks and scheduling ----

    // ---- Job messages, retries, job end, reports and performance records ----
    // Messages go to the library on `portal` (nothing when the portal is not open); a
    // failed send throws OKR_MessageStreamException to the caller.

    double progress_bytes = 0;  // bytes the library's progress reports have reported done
    double transfer_total = 0;  // running byte total of the BLAPI dyn records

    // A LogMessage with the text and catalog number while connected; else nothing.
    void logMessage(const std::u16string& text, int32_t number);
    void logMessage(const char* text, int32_t number);
    // Raises the return code to 1 (a 2 stays), then logMessage.
    void warning(const std::u16string& text, int32_t number);
    void warning(const char* text, int32_t number);
    // The message of a row of the user-message table.
    template <class... A>
    void logMessage(const UserMessage& row, const A&... args) {
        logMessage(win_msgid_format(row, args...), row.number);
    }
    template <class... A>
    void warning(const UserMessage& row, const A&... args) {
        warning(win_msgid_format(row, args...), row.number);
    }
    // An info record to the performance receiver, then (while connected) an ErrorPMessage
    // and, with stop, sendStop(2); the end time; the configuration file unless code is 2.
    void abortJob(const std::u16string& text, int32_t code, bool stop);
    void abortJob(const char* text, int32_t code, bool stop);

    // Marks the records of a finished backup request that are in work (state 6) with the
    // new state (5: failed, retried or lost); out values from the first of them. The count.
    // A failure's `mark` for the named `file` decides each record's fate by the rule of
    // framework/msg/file-outcome.h (given up alone, counted, or again without a try counted).
    int32_t retryFile(int32_t index, int32_t state, std::u16string& server, std::u16string& mgmtclass,
                      int32_t& session, int32_t mark = 0, const std::u16string& file = {});
    // The same for a restore request (records in state 12; 11: failed), the mark alike.
    int32_t retryRestoreFile(int32_t index, int32_t state, int32_t& session, int32_t mark = 0,
                             const std::u16string& file = {});
    // The object `file` of a restore request whose stage finished before its set failed: restored,
    // never tried again. False when no such record is in work or waiting.
    bool keepFinishedFile(int32_t index, const std::u16string& file, int32_t& session);
    // The object `file` of a restore request whose target the library gave up (refused where a
    // restore may write, or not to be created for a lasting cause of its own; the rule is stated in
    // pipeline/file-receive-task.h): lost at once, without a retry or another copy. Its session
    // goes to `session`; false when no such record is in work or waiting.
    bool giveUpRefusedTarget(int32_t index, const std::u16string& file, int32_t& session);
    // A restore request that lost an object for good counts once against EXITONERROR, however
    // many of its objects are lost and by which road (given-up targets, retries used up, in one
    // failure or in several); past the limit the job stops (sendStop(2)). Every loss of a restore
    // object goes through here.
    void countLostRestoreRequest(int32_t index);
    // Per restore request index: the objects whose Restore_Err replies of a failure already
    // counted are still to come (the library answers a failed request once per object).
    std::map<int32_t, std::vector<std::u16string>> restore_replies_due;
    // Records in the state: of the restore list for a restore, else of the object list.
    int32_t countFilesInState(int32_t state);
    // Progress of an object by name.
    void updateFile(const std::u16string& name, double bytes);
    int32_t getFileSession(const std::u16string& name);
    void setFileStartTime(const std::u16string& name, std::time_t when);
    void setFileEndTime(const std::u16string& name, std::time_t when);
    // Ends the job once: unfinished objects named, the report, the summary, the StopMessage.
    void sendStop(int32_t code);
    // Marks the record lost and names it to the library, once per record: each record is one
    // request of the job's list and gets one result line.
    void nameLost(Fileinfo& record);

    // The parameter printout and the job report (BACKINT jobs only).
    void printParameters();
    void send_report();

    // Performance records to the receiver on the tools host: 0 sent or nothing to send,
    // 1 failed (the connection is then closed for the rest of the job).
    int32_t init_perf_mon_socket();
    int32_t send_perf_stat();
    int32_t send_perf_dyn();
    int32_t send_perf_agentinfostart(int32_t session, const std::u16string& server,
                                     const std::vector<const Fileinfo*>& objects);
    int32_t send_perf_agentinfostop(int32_t session);
    int32_t send_perf_agent(int32_t session, const std::u16string& name, double amount1, double amount2);
    int32_t send_perf_info(int32_t code, const std::string& text);
    int32_t send_perf_info(int32_t code, const std::u16string& text);
    int32_t send_perf_fin();

  private:
    void sendToLibrary(OKR_Message& message);
    // abortJob after its performance record (perfResult: that record's result).
    void finishAbort(const std::u16string& text, int32_t perfResult, int32_t code, bool stop);
    int32_t sendPerfRecord(const char* kind, const std::string& record, bool close = false);
    std::vector<std::unique_ptr<Fileinfo>>& jobList();
    // ---- end of job messages, retries, job end, reports and performance records ----

  public:
    // ---- Job dialogue ----
    // The byte count of each object's last progress report, by name; progress_bytes grows by
    // the increase over it.
    std::map<std::u16string, double> progress_reported;
    // ---- end of job dialogue ----

  private:
    void stopTraceReceiver();
};

}  // namespace kestel
