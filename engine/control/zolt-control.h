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
#include "framework/task/counted-ptr.h"
#include "framework/task/okr-task.h"
#include "platform/os/env.h"
#include "platform/os/socket.h"
#include "storage/run/run-lists.h"

class Control_Session;
class FileElement;
class ObjSetDescr;
class OKR_Object_Description;
class ZOLT_CTRL_Task;
class ZOLT_TraceConnection;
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

class ZOLT_Control {
  public:
    static constexpr int32_t ZOLT_NON_OK = 2;
    static constexpr int32_t kOriginator = 9;
    // The opening exchange gives up waiting for the service after this long.
    static constexpr std::chrono::seconds kOpeningWait{600};
    static constexpr int kSendTimeoutSeconds = 300;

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
    std::unique_ptr<InquireSetList> inquire_set_list;  // multiplexed data objects found
    std::unique_ptr<std::vector<ObjSetEntry>> bkp_list;
    std::unique_ptr<std::list<ZOLT_TrapDestination*>> trap_list;
    std::unique_ptr<std::list<FilespaceElement>> fs_list;
    kvz::os::Env& env() const { return *env_; }  // the run's environment variables
    kvz::os::Socket portal;   // the control connection
    std::thread loop_thread;  // the request-loop thread, when one runs
    int32_t stop_value = 0;   // the end value the service's StopMessage gave
    OKR_MessageDispatcher dispatcher;
    std::string service_host;
    uint16_t service_port = 0;
    std::string service_port_name;  // the TCP service registered for the port, if any
    kvz::os::SocketAddress service_address;
    std::string zolt_host = "localhost";  // when the machine's own name cannot be read
    std::string zolt_port = "backint";    // TCP service of the service's port
    int zolt_default_port = 57321;        // when that service is not registered
    int32_t loop_running = 0;
    ZOLT_TraceConnection* traceConnection = nullptr;  // read only while traceChannelOpen is 1
    uint8_t traceChannelOpen = 0;
    uint8_t traceChannelUsed = 0;
    std::unique_ptr<std::list<std::u16string>> pendingTraces;  // trace texts waiting for the channel
    std::mutex inquire_mutex;
    std::condition_variable inquire_cond;
    int32_t inquire_done = 0;

  private:
    enum class SendKind { Checked, Unchecked, StopOk, Error, Info, Progress };

    void construct(const ZOLT_ControlSetup& setup);
    void queueStartTraces(const char* const* environment);
    int receiveOpening(int32_t awaitedType, std::string_view operation, bool yieldHandlerResult);
    void waitForRequest(std::chrono::steady_clock::time_point deadline);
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
