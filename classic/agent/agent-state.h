// Process-wide state of an agent process: its storage session, its connection to the parent and
// its trace level, with the trace lines and error reports every part of the library sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/store-answer.h"

namespace kvz::classic::agent {

// Error classes of an error report.
enum ErrorClass : int32_t {
    kStorageError = 0,
    kInternalError = 2,
    kSystemError = 3,
    kBackintError = 5,
    kBadData = 6
};

struct AgentState {
    uint32_t handle = 0;  // 0: no session
    std::string server;
    vlqSessInfo sessInfo{};
    int32_t id = 0;
    int fd = -1;  // the parent's connection; -1: reports go to the standard error stream
    int32_t traceLevel = 0;
    // The code of the last storage error reported, from any thread of the request.
    std::atomic<int32_t> reportedRc{0};
    // What the last refusal of the store of the current try means (storage/wrapper/store-answer.h),
    // from any thread of the request; Goes while nothing was refused.
    std::atomic<OKR_Vorn::StoreAnswer> answer{OKR_Vorn::StoreAnswer::Goes};
};
AgentState& state();

// The lock every message to the parent is sent under.
std::mutex& socketMutex();

// A trace line of the given level, sent as an agent text when the trace level reaches it.
void trace(int level, const char* file, int line, const std::string& text);
// An error report to the parent (held back while a HeldReports lives).
void sendError(int32_t rc, int32_t exitClass, int32_t sysErr, const std::string& text);
// A storage-API error report with the reason code the API gave (0: none).
void sendStorageError(int32_t rc, int32_t reason, const std::string& text);

// While one lives, error reports of every thread are held back instead of sent: a try that is
// asked again reports nothing of its own (drop()); what is held when it ends goes to the parent
// in its order. One inside another holds nothing of its own.
class HeldReports {
  public:
    HeldReports();
    ~HeldReports();
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;
    // Forgets what the current try reported.
    void drop();

  private:
    bool outer_;
};
// A progress message of a file.
void sendProgress(int32_t stream, double percent, const std::string& name, int32_t copy);

// printf-style text.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvz::classic::agent

#define AGENT_TRACE(level, ...) \
    ::kvz::classic::agent::trace(level, __FILE__, __LINE__, ::kvz::classic::agent::format(__VA_ARGS__))
