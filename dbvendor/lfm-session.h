// The state that the log-file vendor functions share: the one control block of the process, the
// lock that runs the functions one after the other, the result-code table, the list rule and the
// local paths of the files.
//
// Every LfmVnd export holds lfmLock() for its whole call, so LfmVndCB (and the Return record in it
// that every backup-library call fills) is used by one call at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "blapi/okr.h"
#include "dbvendor/lfm-vendor.h"
#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"

struct LfmVndControl {
    char name[64];
    char dbInstance[17];
    char databaseName[25];
    char sapSid[25];
    int32_t traceLevel;
    void* traceHandle;
    Return okr_err;  // filled by every backup-library call; desc is the last storage text
};

// The one control block of the process, zero at load.
extern LfmVndControl LfmVndCB;

namespace lfm {

inline constexpr int kSessionHandle = 42;
inline constexpr size_t kTransferBytes = 131072;
inline constexpr size_t kPathLimit = 255;  // characters of a joined local path
inline constexpr const char* kDefaultLogName = "/tmp/kvzqx4_log";

// Result codes.
inline constexpr int kOk = 0;
inline constexpr int kWarning = 32;
inline constexpr int kError = 64;
inline constexpr int kInitFailed = 67;
inline constexpr int kNotSupported = 71;
inline constexpr int kRetrieveOpenFailed = 85;
inline constexpr int kTransferFailed = 86;
inline constexpr int kDeleteFailed = 87;
inline constexpr int kFileNotFound = 35;
inline constexpr int kSizeMismatch = 258;
inline constexpr int kCloseFailed = 259;
inline constexpr int kWriteFailed = 513;
inline constexpr int kBadArchiveType = 514;
inline constexpr int kNoMemory = 515;
inline constexpr int kTakenUp = 600;

std::mutex& lfmLock();

// The control block for a handle: a negative one is set to 0 and selects none, 0 becomes 42.
LfmVndControl* LfmVndControlBlock(int* session);

// The text of a result code, without number or suffix.
const char* codeText(int code);

// 0 when every given file ended 0, 32 when the rest ended with warnings, else 64.
int listResult(const LfmVndFileList& files);

// Clears both words of the three counters.
void clearCounters(LfmVndFileList& files);

// directory + "/" + filename, or filename alone when directory is null; false (path untouched)
// when filename is null or the joined path is longer than kPathLimit.
bool BuildFilePath(const char* directory, const char* filename, std::string& path);

// The size of a file as stat reports it, -1 when it cannot be taken.
int64_t FileSize(const std::string& filename);

// The five-item description of one file's object; the texts must outlive the array.
struct FileObject {
    bkObj items[5];
    FileObject(const LfmVndControl& cb, const LfmVndFileInfo& file, std::string& path);
};

// The current log context and whether its lines of `level` are made.
inline OKR_Log_Context* ctx() {
    return okr_log_context.get();
}
inline bool tracing(int32_t level = LOG__VERBOSE) {
    return ctx()->verbosity() >= level;
}

}  // namespace lfm

#define LFM_TRACE(function, text)                                                     \
    do {                                                                              \
        if (lfm::tracing()) OKR_TRACE_LINE(LOG__VERBOSE, lfm::ctx(), function, text); \
    } while (0)
