// The run status record (ZOLT_StatInfo) and the run's counters (ZOLT_DynInfo), held by the run
// controller for its whole life.
//
// The settings are plain public fields without a lock: the configuration request writes them in
// the dispatching thread before the sessions that read them are built; bytesdone is updated by the
// control task's thread. bytestodo is atomic: every restore request sets it in the dispatching
// thread while the control task's progress handling reads it. The record's own mutex guards only
// `done` with `done_cond`. Fields that only the configuration request sets start at 0 or empty.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ZOLT_HostCallback;
class OKR_Object_Description;

class ZOLT_StatInfo {
  public:
    static constexpr int32_t kDefaultBlockSize = 32768;
    static constexpr int32_t kDefaultHighMark = 524288;  // 512 KiB until setQueueMark
    static constexpr int32_t kDefaultLowMark = 393216;   // 384 KiB

    ZOLT_StatInfo();
    ZOLT_StatInfo(const ZOLT_StatInfo&) = delete;
    ZOLT_StatInfo& operator=(const ZOLT_StatInfo&) = delete;

    int32_t maxSessions = 0;                // parallel sessions of the run
    int32_t multiplexing = 0;               // streams multiplexed into one storage object
    int32_t blocksize = kDefaultBlockSize;  // data block size in bytes
    int32_t compress = 0;                   // non-zero: compress the data
    int32_t database = 0;                   // caller kind: 5 backint, 2 library (6 once the entry ran)
    uint32_t traceflags = 0;                // 0: no trace channel to the service
    int32_t traceHandled = 0;               // 1 once the configuration handled the trace channel
    int32_t filestodo = 0;                  // objects the run will transfer
    int32_t retries = 0;
    int32_t tcpwait = 0;                              // seconds
    std::atomic<double> bytestodo{0.0};               // bytes the run will transfer (estimate)
    double bytesdone = 0.0;                           // bytes transferred so far
    std::u16string frontend;                          // program run before the transfer
    std::u16string backend;                           // program run when the request loop ends
    uint8_t disk_do_nothing = 0;                      // test switch: simulated file stages
    uint8_t vorn_do_nothing = 0;                      // test switch: simulated storage send stage
    int32_t report = 0;                               // report level; above 10 queue statistics are added
    int32_t batch = 0;                                // above 0: no operator prompts
    std::chrono::system_clock::time_point starttime;  // when the record was made
    int32_t redolog = 0;                              // redo-log copies
    std::u16string logserver;                         // storage server that receives the run's log events
    int32_t logserververbosity = 0;
    std::u16string logservernode;
    std::u16string logserverpasswd;
    std::u16string sid;  // database system id
    std::u16string runid;
    std::u16string infile;                       // absolute path of the backint input list
    std::u16string idsfile;                      // backup-id file of a backint run
    std::u16string bitype;                       // backint type word
    std::u16string bicaller;                     // BI_CALLER
    std::u16string bibackup;                     // BI_BACKUP
    std::u16string birequest;                    // BI_REQUEST
    int32_t queue_high_mark = kDefaultHighMark;  // bytes; every stage queue's high water mark
    int32_t queue_low_mark = kDefaultLowMark;    // bytes
    int32_t type = 0;                            // 1 backup, 2 restore, 3 inquire, 4 password, 5 delete,
                                                 // 6 inquire with detail; 0 none
    std::u16string profile;                      // absolute profile path
    std::u16string function;                     // the function word of the command line

    // State of the service dialogue: 1 once connected, then 1 or 0 after the wait for the
    // configuration. Plain store and load, no lock.
    void setStatus(int32_t value) { status_ = value; }
    int32_t status() const { return status_; }
    // Marks the run done and wakes every waiter.
    void signalDone();
    // Waits (without limit) until the run is done; returns the status.
    int32_t waitDone();
    int32_t done() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable done_cond_;
    int32_t done_ = 0;
    std::atomic<int32_t> status_{0};
};

// Counters and queue statistics of the run.
struct ZOLT_DynInfo {
    static constexpr size_t kStageKinds = 6;  // file, compressor, mux in, mux out, storage, control

    int32_t currSessions = 0;                      // session slots handed out
    int32_t objectCount = 0;                       // number of the next object description
    const ZOLT_HostCallback* callbacks = nullptr;  // the caller's table
    std::array<double, kStageKinds> queueBytes{};
    std::array<double, kStageKinds> queueCount{};
    std::array<int32_t, kStageKinds> queueFull{};
    int32_t samples = 0;
    // Object numbers given, by object (file name, restore path and description).
    std::map<std::u16string, int32_t> objectNumbers;

    // The number of the object `od` names ("Object: N of M"): each object is numbered once, and a
    // retry that names it again gets the number it got first; a new object takes objectCount,
    // which then grows. The backup and the restore request number every object here. Called on
    // the thread that dispatches the requests.
    int32_t numberObject(const OKR_Object_Description& od);
    // Forgets the numbers: the next object is `first`.
    void resetObjectNumbers(int32_t first);
};
