// The run controller: the object through which one run of the library is conducted with the
// service kestel.
//
// It owns the run's settings (stat_info) and counters (dyn_info), the run lists, the control task,
// the control connection (portal) with its dispatcher and request handlers, and the routing log
// context through which, once it is built, every log line of the process goes to the control task.
// A constructor either returns a controller that is connected, has its handlers registered and its
// control task running, or throws and leaves nothing running behind (the control task is joined and
// the log context put back). The destructor ends the connection, joins the request-loop and control
// threads and frees the lists, so a new controller may be built for the next run.
//
// Threads: the connection is read by one thread at a time (the caller during the opening exchange,
// then the loop thread); the senders may be called from any thread, each write being whole under
// sendMutex. The error flag is atomic. The settings are plain fields (see stat-info.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/control/ctrl-exception.h"
#include "engine/control/host-callback.h"
#include "engine/control/request-handler-table.h"
#include "engine/control/stat-info.h"
#include "framework/log/log-context.h"
#include "framework/msg/message-dispatcher.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/trace-connection.h"
#include "framework/task/counted-ptr.h"
#include "framework/task/okr-task.h"
#include "pipeline/service-wait.h"
#include "pipeline/session-controller.h"
#include "platform/os/env.h"
#include "platform/os/socket.h"
#include "storage/run/run-lists.h"

class Control_Session;
class FileElement;
class ObjSetDescr;
class OKR_Object_Description;
class ZOLT_CTRL_Task;
class ZOLT_TrapDestination;

// One handled BackupMessage of a library run: its object set and the position in the set's object
// array for the stream's description.
struct ObjSetEntry {
    ObjSetDescr* set = nullptr;
    int32_t position = 0;
};

// What a test (or an embedding program) may replace; the defaults are the real machine.
struct ZOLT_ControlSetup {
    kvz::os::Env* env = nullptr;  // environment variables; Env::standard() when null
    // The request handlers to register; the library's table when none.
    std::optional<std::span<const ZOLT_RequestHandlerRow>> handlers;
    std::string procRoot = "/proc";  // where the service port's owner is looked up
    // The machine's own name, as gethostname gives it; gethostname's answer when none.
    std::optional<std::string> hostName;
};

class ZOLT_Control : public Session_Controller {
  public:
    static constexpr int32_t ZOLT_NON_OK = 2;
    static constexpr int32_t kOriginator = 9;

    // The backint caller's controller (caller kind 5). Texts are narrow and may be null; arguments
    // 1, 5, 6, 7 and 12 are the entry's own and not used here. `environment` is a list of
    // "name=value" entries ended by a null entry (null: none).
    ZOLT_Control(const char* initText, const char* functionWord, const char* backintType, const char* profile,
                 const char* inputList, const char* outputList, const char* text7, const char* biCaller,
                 const char* biBackup, const char* biRequest, const ZOLT_HostCallback* callbacks,
                 const char* apiOption, const char* const* environment, const ZOLT_ControlSetup& setup = {});
    // The library interface's controller (caller kind 2 until the entry sets 6). Only the block
    // size and the callback table are used here.
    ZOLT_Control(const char* objectName, const void* sessionRecord, int32_t mode, int32_t blockSize,
                 const void* objectRecord, const ZOLT_HostCallback* callbacks,
                 const ZOLT_ControlSetup& setup = {});
    ~ZOLT_Control();
    ZOLT_Control(const ZOLT_Control&) = delete;
    ZOLT_Control& operator=(const ZOLT_Control&) = delete;

    // Set-up (called by the constructors).
    int init();
    void setQueueMark();
    void initvar();
    void setCallbacks(const ZOLT_HostCallback* callbacks) { dyn_info.callbacks = callbacks; }
    int32_t originator() const { return originator_; }

    // The control connection: 0, or an exception (CTRL_Exception 7009, kvz::os::SocketError).
    int kestel_connect();

    // The request loop: 0 when a StopMessage ended it, 2 after a failure.
    int registerMessages();
    int run();
    // The opening exchange: 0 once the ConfigMessage is handled; -1 otherwise.
    int recvConfigMessage();
    // The handler's non-negative result (the bkp_list position) once the BackupMessage is handled;
    // -1 otherwise.
    int recvBackupMessage();
    // 0 resets the flag (run start); 1 and 2 only raise it.
    void setError(int32_t errorFlag);
    int32_t geterror() const { return errorFlag_.load(); }

    // Messages to the service: 0 sent, -1 not sent (the error flag then holds 2).
    int sendInitMessage(InitMessage message);
    int sendConfigOkMessage();
    int sendBackup_OK_Message(Backup_OK_Message message);
    int sendRestore_OK_Message(Restore_OK_Message message);
    int sendErrorMessage(ErrorMessage message);
    int sendBackupErrMessage(Backup_Err_Message message);
    int sendRestoreErrMessage(Restore_Err_Message message);
    int sendStopOkMessage();
    int sendInfoMessage(InfoMessage& message);  // always 0
    void sendProgressMessage(ProgressMessage& message);

    // The session pool, the library stream set-up, the job hand-over and the loop thread.
    // pool_mutex is held around every pool operation and every walk over `sessions` (from any
    // thread but a stage's); it is recursive, so an operation may call another.
    static constexpr int32_t kMaxPoolSessions = 256;  // a slot index fits the task id's top byte
    std::recursive_mutex pool_mutex;
    int32_t pool_slots = 0;  // slots of the `sessions` array
    // The stream entry of a new or reused session (none when there is none); `session`, when
    // given, receives the session.
    OKR_Task* kickOffOneSession(Control_Session** session = nullptr);
    // Every session of a backint backup at once: 0, or -1 when one could not be built (the slots
    // are counted all the same, so every built session is taken down later).
    int kickOffAllThreads();
    // The head of the first free session with the current settings (backint caller).
    OKR_Task* getNextFreeZUQTask();
    // A free stream entry of an existing session (library caller), marked taken.
    OKR_Task* getNextFreeBLAPITask(Control_Session** session);
    // The session in the slot built anew with the current settings: 0, or 2 after a failure.
    int reinitSession(int session_id);
    // The session in the slot taken down, the slot left empty: 0, or 2 after a failure.
    int deleteSession(int session_id);
    // Every session taken down and the array released: 0, or -1 when one failed.
    int terminateAllThreads();
    // Backup stream of the library caller: its head into *head: 0, or -1.
    int initBlapiStream(OKR_Task** head);
    // Restore stream of the library caller: the read stage linked behind a session's last stage
    // and recorded in its io_mod_: 0, or -1.
    int blapiHelper(OKR_Task* task);
    // The request loop's own thread: 0 started, -1 not.
    int thread_run();
    // Ends a running loop thread (it leaves its wait and ends; no BACKEND): 0, or -1.
    int thread_stop();
    // Library backup: the session description to the first free session's storage stage.
    // 0, or -1 (error flag 2) when no session is free; a block no stage took is freed.
    int sendJobToNextFreeVorn(OKR_MB_Handle sd);
    // Backint backup and every restore: the description to the storage stage, then the object set
    // to the head of a free session with the current settings (the same management class
    // preferred on a backup), rebuilding one free session when none matches. 0, or -1.
    int sendJobToNextFreeSessionHead(OKR_MB_Handle osd, OKR_MB_Handle sd);
    OKR_Task* getNextFreeSessionHead(OKR_MB_Handle block);
    OKR_Task* claimAllFreeSessions();
    // signalError on every session.
    void signalAllSessions();
    // The loop thread's stop request, checked between the loop's waits, and its end.
    std::atomic<bool> loop_stop{false};
    std::atomic<bool> loop_ended{false};
    // Waits until a request can be read, in rounds: Request, or Stop when a stop request came
    // first, or Silent when the service stayed silent past its wait (service_wait).
    enum class LoopWait { Request, Stop, Silent };
    LoopWait loopStopRequested();

    // Session_Controller
    int32_t sessionFunction() const override { return stat_info.type; }
    int32_t sessionCallerKind() const override { return stat_info.database; }
    int32_t sessionBlockSize() const override { return stat_info.blocksize; }
    bool sessionDiskTest() const override { return stat_info.disk_do_nothing != 0; }
    bool sessionStorageTest() const override { return stat_info.vorn_do_nothing != 0; }
    OKR_Task* sessionControlTask() const override;
    void sessionError(int32_t flag) override { setError(flag); }
    void registerSessionSerial(uint16_t serial) override;
    void releaseSessionSerial(uint16_t serial) override;
    std::vector<OKR_Task*> libraryReadStages() const override;
    Service_Wait* sessionServiceWait() override { return &service_wait; }

    // Every wait of the run on the service: the opening, the inquiry, the close after the last
    // object and the request loop of a library run. Its time-out sets the error flag 2.
    Service_Wait service_wait{kOriginator, [this] { setError(2); }};

    // Members in declared order.
    Control_Session** sessions = nullptr;  // the session pool
    ZOLT_StatInfo stat_info;
    ZOLT_DynInfo dyn_info;
    OKR_Log_Context* original_LOG_context_;  // in force before the controller routed logging
    int32_t original_verbosity;
    OKR_Log_Context active_LOG_context_;                        // the control task's own context
    std::unique_ptr<OKR_Task::Log_Context> active_LOG_context;  // routes every line to ctrl_task
    OKR_CountedPtr<ZOLT_CTRL_Task> ctrl_task;
    // A storage server whose file-space update the run has started; equal by server and node.
    struct FilespaceElement {
        std::u16string node;
        std::u16string password;
        std::u16string server;
        bool operator==(const FilespaceElement& o) const { return server == o.server && node == o.node; }
    };
    std::unique_ptr<InquireList> inquire_list;        // stubs the run's queries found
    std::unique_ptr<FileList> file_list;              // the run's requested files
    std::unique_ptr<FileList> notfound_list;          // requested files without a stored version
    std::unique_ptr<std::list<OKR_Task*>> task_list;  // the caller's read tasks of library restores
    // The object arrays the restore's completed sets point into; they live as long as the run.
    std::vector<std::unique_ptr<OKR_Object_Description*[]>> set_object_arrays;
    // The restore's requests' sets, each a copy of the stored set it reads.
    std::vector<std::unique_ptr<ObjSetDescr>> request_sets;
    std::unique_ptr<InquireSetList> inquire_set_list;  // multiplexed data objects found
    std::unique_ptr<std::vector<ObjSetEntry>> bkp_list;
    std::unique_ptr<std::list<ZOLT_TrapDestination*>> trap_list;
    std::unique_ptr<std::list<FilespaceElement>> fs_list;
    kvz::os::Env& env() const { return *env_; }  // the run's environment variables
    kvz::os::Socket portal;                      // the control connection
    std::thread loop_thread;                     // the request-loop thread, when one runs
    int32_t stop_value = 0;                      // the end value the service's StopMessage gave
    // A failure the service's stop value does not count (files the classic engine handled).
    std::atomic<bool> run_failed{false};
    // The request loop ended because the connection to the service was lost (closed, broken or
    // silent) before its Stop.
    std::atomic<bool> service_lost{false};
    // Every result line the host is given ("#SAVED", "#RESTORED", "#ERROR", "#NOTFOUND") answers
    // the entry of the file it names (noted by callHostOutput).
    void noteResultLine(const std::u16string& text) const;
    // After a backint backup or restore whose service was lost: ZUQ2004E, then "#ERROR <file>"
    // for each entry of the input list that no result line has answered, one line each.
    void answerUnansweredEntries();
    OKR_MessageDispatcher dispatcher;
    mutable std::mutex answered_mutex_;
    mutable std::set<std::u16string> answered_files_;  // files named by a result line
    std::string service_host;
    uint16_t service_port = 0;
    std::string service_port_name;  // the TCP service registered for the port, if any
    kvz::os::SocketAddress service_address;
    std::string zolt_host = "localhost";  // when the machine's own name cannot be read
    std::string zolt_port = "backint";    // TCP service of the service's port
    int zolt_default_port = 57321;        // when that service is not registered
    int32_t loop_running = 0;
    // The trace channel, the library inquiry's wait, the idle-session end, the run's shutdown, the
    // queue statistics and the backint parameter file. The trace fields are guarded by sendMutex.
    std::unique_ptr<ZOLT_TraceConnection> trace_channel;  // the open trace channel, or none
    bool trace_open = false;                              // trace_channel may be written
    bool trace_started = false;  // a channel was opened in this controller's life; never cleared
    bool trace_off = false;      // the run traces nothing: texts are dropped until a channel opens
    std::unique_ptr<std::list<std::u16string>> trace_backlog;  // texts waiting for the first channel
    std::mutex inquire_mutex;
    std::condition_variable inquire_cond;
    int32_t inquire_done = 0;  // 1 once the inquiry's Stop was handled, 2 when the loop failed

    // Hands the text to the trace channel, or keeps it until the first channel opens; 0, or -1
    // when an exception was caught (error flag 1). Called from the control task's thread.
    int sendTraceMessage(TraceMessage& message);
    // Opens the trace channel to the service's trace port when the run's trace flags ask for it
    // (with flags 0 the backlog is dropped); 0, or -1 when the channel could not be opened.
    int openTraceChannel(int32_t port);
    // Marks the inquiry complete (outcome 1) or its loop failed (2) and wakes the waiter.
    int setInquireCond(int32_t outcome = 1);
    // Waits until setInquireCond or the service's silence ends the wait (service_wait): 0 after the
    // inquiry's Stop once the control task has handled everything queued before it; 2 when the
    // loop failed, the service stayed silent or the control task did not catch up (the error flag
    // then holds 2).
    int waitForInquire();
    // Ends the storage session of the first idle session (state 2) and makes the session free.
    int endIdleSession(std::u16string text);
    // Ends the run: drains the log, takes the sessions and the control task down, frees the run
    // lists, closes the trace channel, sends Stop_OK and releases the storage API. 0, or 2 when
    // an exception cut the steps short. Afterwards the controller serves no further run: a second
    // call does nothing.
    int shutdown();
    std::atomic<bool> run_shut_down{false};
    // Adds one sample of the session queues' fill to dyn_info; always 0.
    int queueStatistics();
    // Writes the backint call's parameters and a copy of its input list into stat_info.idsfile;
    // 0, or 1 when a file could not be opened.
    int readBackintFiles();

    // The control task's side of the run. file_list, notfound_list and trap_list are read, marked
    // and changed only under run_list_mutex (the control task and the request handlers alike).
    std::mutex run_list_mutex;

  private:
    enum class SendKind { Checked, Unchecked, StopOk, Error, Info, Progress };

    void construct(const ZOLT_ControlSetup& setup);
    void queueStartTraces(const char* const* environment);
    int receiveOpening(int32_t awaitedType, std::string_view operation, bool yieldHandlerResult);
    void waitForRequest(Service_Wait::TimePoint since, std::string_view operation);
    // One dispatch of a read request: the service was heard, and the handling is the run's work.
    int32_t dispatchHeard();
    void runBackend();
    // Call points of the run-level operations that other parts of the engine supply.
    void printInquiryListing();
    void signalInquiryWait();
    void endRestoreOperations();
    int sendToService(OKR_Message& message, SendKind kind, std::string_view sender, int line);
    void reportSendFailure(std::string_view sender, int line, std::string_view context);
    static std::string singleHandlerContext(SendKind kind);
    void restoreLogging();
    void stopControlTask();

    kvz::os::Env* env_ = nullptr;
    std::span<const ZOLT_RequestHandlerRow> handlerRows_;
    std::string procRoot_;
    std::optional<std::string> hostName_;
    std::atomic<int32_t> errorFlag_{0};
    std::atomic<bool> connectionDown_{false};  // a write failed: later sends write nothing
    int32_t originator_ = kOriginator;
};
