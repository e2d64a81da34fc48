// One session pipeline: the chain of stages that moves the data of one storage session.
//
// The constructor builds the stages the run's function, caller kind, stream count (mux) and
// compression flag call for, gives each its name, the control task as parent, the verbosity of
// LOG_context_, its task id (session index << 24 | creation number << 16 | serial) and the block
// size, links them, starts their threads (storage stage first, file stage last) and registers the
// serial with the control task. A failed step is reported as ZUQ9001E (originator 9) and sets the
// run's error state 2; construction goes on where the rest can still be built, and when it cannot
// (no storage stage, a missing compressor) what was built is taken down before the constructor
// throws. shutDown() (and the destructor, when it was not called) releases the serial, then stops
// and releases every stage in the order the data flows; only shutDown() tells of a step that raised.
//
// Modules: vorn_mod_ the storage stage; cmpr_mod_ the (de)compressor of each stream; mux_in_mod_
// the multiplexor input of each stream (backup) or the one demultiplexor input (restore);
// mux_out_mod_ the one multiplexor output (backup) or the demultiplexor output of each stream
// (restore); io_mod_ the file stage of a backint session, or the library caller's read stage.
//
// Threads: the session is a monitor over its close and stop flags (waitToClose, signalClose,
// gotStopMessage, signalError). The state, the index and the modules' taken flags are atomics.
// end_operation and end_stream take no lock; the destructor runs when no other thread uses the
// session and blocks until every stage thread has ended.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "pipeline/control-module.h"
#include "pipeline/session-controller.h"

class Control_Session {
  public:
    static constexpr int32_t kLogTaskId = 9;
    static constexpr int32_t kMaxMux = 8;

    Control_Session(Session_Controller* control, int sess_id, int mux, int compr);
    // shutDown(), its result dropped.
    ~Control_Session();
    Control_Session(const Control_Session&) = delete;
    Control_Session& operator=(const Control_Session&) = delete;

    // The next session serial: 1, 2, ..., 8, 10, ..., 65535, 0, 1, ... (9 is never handed out).
    static uint16_t newSessionSerial();
    // The originator of the session's own messages.
    static int32_t logTaskId() { return kLogTaskId; }

    // END_OPERATION into the head and once to the session's end (the io_mod_ stages, else the
    // controller's library read stages); only the first call sends. -1 (errno ENOMEM) when no block
    // could be made, else the last put's result.
    int end_operation();
    // EOS into the head; 0 with no head.
    int end_stream();
    // Blocks until the session is closed and stopped. Once closed, the wait for the stop is one on
    // the service (service-wait.h): after its time-out the wait ends with the run's error flag 2.
    void waitToClose();
    void signalClose();
    // END_SESSION into the storage stage, then marks the session stopped.
    void gotStopMessage();
    // Marks the session closed and stopped at once.
    void signalError();
    // Releases the serial, then stops and releases every stage; a step that raises does not keep
    // the others from running. False when one raised; a later call does nothing and gives true.
    bool shutDown();
    // Closed again, so that waitToClose waits for the next done notice.
    void clearClose();

    // 0 new, 1 busy, 2 idle. A busy session is work of the run for its wait on the service.
    int getState() const { return state_.load(); }
    void setState(int state);
    // Changes the state from `from` to `to` in one step: true when it did.
    bool changeState(int from, int to);
    int getCompression() const { return compr_; }
    int getMux() const { return mux_; }
    OKR_Task* getHead() const { return head_; }
    uint16_t getSerial() const { return serial_; }
    int getSessionId() const { return sess_id_; }
    int getFunction() const { return function_; }
    // The index of the object set last handed to the session.
    void setIndex(int32_t index) { index_.store(index); }
    int32_t getIndex() const { return index_.load(); }
    bool isClosed() const;
    bool isStopped() const;

    Control_Module_List vorn_mod_;
    Control_Module_List cmpr_mod_;
    Control_Module_List mux_in_mod_;
    Control_Module_List mux_out_mod_;
    Control_Module_List io_mod_;

  private:
    void buildBackup();
    void buildRestore();
    void startStages();
    // Stops and releases every stage in data-flow order.
    void takeDown();
    // ZUQ9001E with the session's location prefix, then error state 2.
    void report(std::string_view phrase, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    uint32_t nextTaskId() const;
    void add(Control_Module_List& module, OKR_Task* stage);
    // The run's work begins when the session turns busy and ends when it stops being busy.
    void stateChanged(int from, int to);
    // Puts a new size-0 block of `kind`; -2 when none could be made (errno ENOMEM).
    static int putMessage(OKR_Task* stage, int32_t kind);

    const uint16_t serial_;
    const int sess_id_;
    Session_Controller* const control_;
    std::atomic<int> state_{0};
    std::mutex stateMutex_;  // orders the state's changes with the run's work they begin and end
    bool working_ = false;   // the busy state counts as work of the run
    const int compr_;
    const int mux_;
    const int function_;
    OKR_Task* head_ = nullptr;
    mutable std::mutex monitor_;
    int closed_ = 0;
    int stopped_ = 0;
    std::condition_variable close_cond_;
    std::condition_variable stop_cond_;
    std::atomic<int> ended_{0};
    bool shutDown_ = false;
    std::atomic<int32_t> index_{0};
    uint32_t k_ = 1;
    int32_t verbosity_ = 50;
    // Entry i: the stage that follows per-file reader i; the stage tables of the fan-out and
    // demultiplexor input point here for the session's life.
    std::array<OKR_Task*, kMaxMux> i_tsk_{};
    std::array<OKR_Task*, kMaxMux> streams_{};
    OKR_Task** fileTasks_ = nullptr;  // the restore fan-out's per-file stages, when it exists
};
