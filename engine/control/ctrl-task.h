// The run controller's own pipeline stage: the supervisor of every stage of every session.
//
// Stages put their log, done and progress blocks into its queue; its one thread turns them into
// lines for the calling host, messages to the service, activity-log events and traps, and reacts to
// session errors. Its own queue keeps fixed water marks, while the marks it gives to the stages
// built under it are the controller's configured ones. The controller owns it and stops it before
// it goes away.
//
// Threads: put() may be called from any thread; a block put from the task's own thread (a line it
// logs while it handles a block) is never waited for: it is handled right after the current block.
// The session-id table has its own lock; everything else runs on the task's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/control/run-ops.h"
#include "framework/msg/file-outcome.h"
#include "framework/task/supervisor-task.h"

class ZOLT_Control;
namespace OKR_Vorn {
class Session;
class Session_Description;
}  // namespace OKR_Vorn

class ZOLT_CTRL_Task : public OKR_Supervisor_Task {
  public:
    // The id that the control task and a session's own log messages carry.
    static constexpr int32_t kTaskId = 9;
    static constexpr size_t kOwnHighMark = 262144;
    static constexpr size_t kOwnLowMark = 131072;
    static constexpr size_t kSessionIdBuckets = 64;

    ZOLT_CTRL_Task(const std::string& name, OKR_Log_Context* log, ZOLT_Control* control);
    ~ZOLT_CTRL_Task() override;

    // The controller's queue marks (stat_info.queue_high_mark and queue_low_mark), for the stages.
    size_t high_water_mark() override;
    size_t low_water_mark() override;

    // From the task's own thread the block is kept for after the current one (never waits).
    int put(ACE_Message_Block* mb, ACE_Time_Value* timeout = nullptr) override;
    using OKR_Task::put;
    // The thread loop: 0 after EOS; -1 after an exception, which is reported to the host and
    // answered with an empty ErrorMessage and error flag 2.
    int svc() override;

    // Trace lines go to the trace channel, user messages to handle_native; false.
    bool handle_log(std::unique_ptr<LOG_Message> message) override;
    bool handle_done(const OKR_DoneRecord& record) override { return handle_DoneMessage(record); }
    // Every record to the service; the run's done bytes and the host's progress line count each
    // object (by its name in file_list) once, at its first complete record, also when a retry
    // or a second request transfers it again, so the done bytes never pass the total.
    void handle_progress(OKR_MB_Handle mb) override;

    // Waits until every block put before the call has been handled (with the blocks the task put
    // itself meanwhile), the task's loop has ended, or `deadline` on kvz::clock() has passed; true
    // when everything was handled. Not from the task's own thread.
    bool drain(std::chrono::steady_clock::time_point deadline);

    // The log fan-out of one user message (owned; gone afterwards). A line of a session rebuilt
    // since is dropped, but for the target failure of a stage whose file was given up: that line
    // goes out (host, service's info, record) with no reaction.
    void handle_native(std::unique_ptr<ZOLT_LOG_Message> message);
    // A finished object (a backup set or one restored object); false.
    bool handle_DoneMessage(const OKR_DoneRecord& record);

    // The table of live session serials (duplicates kept).
    void registerSessionId(uint16_t serial);
    bool releaseSessionId(uint16_t serial);
    // True for 0, 9 and every registered serial.
    bool isKnownSession(uint16_t serial) const;

    // Library runs only: signals every session's error and hands the message to the task's
    // error-message handler.
    void signalBLAPIErr(ZOLT_LOG_Message* errMsg);
    // 0 continue, 1 stop. Batch runs, and hosts without a reply function, answer 0 at once
    // without a prompt.
    int askOperator(int32_t session);

    // Hands a backup's or restore's job (the object set, a copy of the session description) to a
    // free session; the storage session description alone to a free session's storage stage. The
    // controller's result: 0, or -1 when no session was free.
    int sendDescription(ObjSetDescr* osd, OKR_Vorn::Session_Description* sd);
    int sendSessionDesc(OKR_Vorn::Session_Description* sd);

    // What the task does to the sessions; null restores the controller's.
    void setRunOps(ZOLT_RunOps* ops);
    ZOLT_RunOps& runOps() const { return *ops_; }
    ZOLT_Control* control() const { return control_; }

  private:
    struct SerialHash {
        size_t operator()(uint16_t serial) const { return serial; }
    };

    bool onOwnThread() const;
    void handleDeferred();
    // `reacts` false: the line goes out and to the service's info, nothing reacts to it.
    void fanOut(ZOLT_LOG_Message& message, bool reacts = true);
    void activityLog(const ZOLT_LOG_Message& message, const std::u16string& text);
    void sendTrap(int32_t priority, const std::u16string& text);
    void react(int32_t number, int32_t session, ZOLT_LOG_Message& message, const std::u16string& text);
    void doneBackup(OKR_Object_Description* od, int32_t session);
    void doneRestore(OKR_Object_Description* od, int32_t session);
    // True when the request of `od` has no result line yet; it has one from then on.
    bool restoredLineDue(const OKR_Object_Description& od);
    // True when some request of `file` has no result line yet; one of them has one from then on.
    bool restoreErrorDue(const std::u16string& file);
    bool libraryRun() const;
    // ZUQ9001E "Internal error: %s\n" written where the controller's own failures go.
    void reportInternal(const std::string& text);
    void sendError();
    void sendInfo(const std::u16string& text);
    // A Backup_Err or Restore_Err for the request `index`, the one the failure belongs to; `mark`
    // is what it means for the named file (framework/msg/file-outcome.h).
    void sendFailure(bool backup, int32_t index, const std::u16string& fileName,
                     int32_t mark = kvz::outcome::kPlainFailure);

    ZOLT_Control* control_;
    ZOLT_ControlRunOps ownOps_;
    ZOLT_RunOps* ops_;
    // The activity-log session, only while one message is handled.
    std::unique_ptr<OKR_Vorn::Session> logsrv;
    mutable std::mutex sessionIdMutex_;
    std::unordered_multiset<uint16_t, SerialHash> session_ids{kSessionIdBuckets};
    std::atomic<std::thread::id> loopThread_{};
    std::mutex deferredMutex_;
    std::deque<ACE_Message_Block*> deferred_;
    // Blocks taken into the queue and, of them, handled by the loop; a block is counted before it
    // is queued, so the handled count never passes one still waiting.
    std::mutex drainMutex_;
    std::condition_variable drained_;
    uint64_t queued_ = 0;
    uint64_t handled_ = 0;
    // Objects of a restore set still outstanding, from its first done notice on.
    std::unordered_map<const ObjSetDescr*, int32_t> restoreOutstanding_;
    // Files of a backup with their result line given: "#SAVED" or "#ERROR", never both.
    std::unordered_set<std::u16string> savedFiles_;
    std::unordered_set<std::u16string> failedFiles_;
    // Requests of a restore with their result line given: file, restore path and backup id.
    std::set<std::tuple<std::u16string, std::u16string, std::u16string>> restoreAnswered_;
    // Of them, the requests whose stage finished: a failure of their set leaves them as they are.
    std::set<std::tuple<std::u16string, std::u16string, std::u16string>> restoreFinished_;
    // Task ids of the per-file stages of rebuilt sessions whose file a failure of its set gave up
    // before the stage's own line was heard: that line (ZUQ4001E, ZUQ4002E) still goes out, once.
    std::unordered_set<int32_t> givenUpStages_;
};

// The local date and time of the result and progress lines: the locale's date, a blank, its time.
std::string zolt_localDateTime(std::chrono::system_clock::time_point t);
