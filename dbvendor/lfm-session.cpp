// The log-file vendor session: open, close, message texts, and what the other functions share.
#include "dbvendor/lfm-session.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "blapi/blapi.h"
#include "blapi/local-log.h"
#include "dbvendor/trace-dump.h"
#include "platform/os/env.h"

LfmVndControl LfmVndCB;

namespace lfm {
namespace {

constexpr size_t kMessageBytes = 1024;

// The front end's local log: made by the first open, kept until the process ends. Before it goes,
// the current log context is set back if it still points to it.
struct LocalLogHolder {
    std::unique_ptr<BLAPI_LogLocal_Cmd> log;
    ~LocalLogHolder() {
        // The body runs before the member is destroyed, so the log still exists while the two
        // pointers are compared.
        if (log && okr_log_context.get() == log.get()) okr_log_context = nullptr;
    }
};

LocalLogHolder& localLog() {
    static LocalLogHolder holder;
    return holder;
}

// <QX4_DIAGPATH, or /tmp when unset or empty> + the last part of the default name + ".archive".
std::string localLogName() {
    std::string dir = kvz::os::Env::standard().environmentValue("QX4_DIAGPATH").value_or("");
    if (dir.empty()) dir = "/tmp";
    // The separator stays in the part taken: "/tmp/kvzqx4_log" yields "/kvzqx4_log", so a
    // directory "/var/diag" gives "/var/diag/kvzqx4_log.archive".
    const std::string base = kDefaultLogName;
    return dir + base.substr(base.find_last_of("/\\")) + ".archive";
}

// A bounded copy in which a missing text counts as empty.
char* copyText(char* dst, const char* src, size_t n) {
    return kvzvendor::SafeStrCopy(dst, src ? src : "", n);
}

// Runs under lfmLock(), taken by LfmVndSessionOpen(). The log context comes first, then the
// control block, then okrinit(), whose return code alone decides between 0 and 67. A second open
// is not refused: it fills the same block again and hands out 42 again.
int open(const char* dbInstance, const char* databaseName, const char* sapSid, LfmVndProperty* openData,
         int traceLevel, void* traceHandle, int* session) {
    vendorApiActive = 1;
    LocalLogHolder& holder = localLog();
    // The environment is read for the name only at the first open; a later change of QX4_DIAGPATH
    // does not move the log.
    if (!holder.log) holder.log = std::make_unique<BLAPI_LogLocal_Cmd>(100, localLogName());
    // This has to precede the function trace and tracing(), because both use the context and
    // tracing() dereferences it.
    okr_log_context = holder.log.get();
    static constexpr const char* kFunction = "LfmVndSessionOpen()";
    OKR_FUNCTION_TRACE(ctx(), kFunction);
    if (tracing()) {
        std::string t;
        LFM_TRACE(kFunction, kvzvendor::TraceString(t, 0, "dbInstance", dbInstance));
        // The buffer is emptied before each further line so that no line can carry the text of the
        // one before.
        LFM_TRACE(kFunction, kvzvendor::TraceString(t = {}, 0, "databaseName", databaseName));
        LFM_TRACE(kFunction, kvzvendor::TraceString(t = {}, 0, "sapSid", sapSid));
        LFM_TRACE(kFunction, kvzvendor::TraceLfmVndProperty(t = {}, 0, "openData", openData));
        LFM_TRACE(kFunction,
                  kvzvendor::TraceUnsigned(t = {}, 0, "traceLevel", static_cast<uint32_t>(traceLevel)));
        LFM_TRACE(kFunction, kvzvendor::TracePointer(t = {}, 0, "traceHandle", traceHandle));
        LFM_TRACE(kFunction, kvzvendor::TracePointer(t = {}, 0, "session", session));
    }
    int ownHandle = 0;
    if (!session) session = &ownHandle;  // nowhere to hand the handle back: keep going all the same
    *session = 0;
    kvzvendor::TraceEnvironment();
    // With *session set to 0 just before, this call turns it into 42 and returns the block. A
    // negative value left in the caller's variable would otherwise select null, and the copies
    // below would write through it.
    LfmVndControl* cb = LfmVndControlBlock(session);
    // The texts are copied into the block, so the caller's strings need to last only for this
    // call; traceHandle is kept as the bare pointer.
    copyText(cb->name, "LfmVndCB", sizeof cb->name);
    copyText(cb->dbInstance, dbInstance, sizeof cb->dbInstance);
    copyText(cb->databaseName, databaseName, sizeof cb->databaseName);
    copyText(cb->sapSid, sapSid, sizeof cb->sapSid);
    cb->traceLevel = traceLevel;
    cb->traceHandle = traceHandle;

    char traceFile[64];
    copyText(traceFile, kDefaultLogName, sizeof traceFile);
    OkrInitInput in{};
    in.trace_file = traceFile;
    in.prompt_lvl = 0;
    in.num_sessions = 1;
    in.useExistingTrace = 1;
    OkrCallback callback{3, nullptr};
    OkrInitOutput out{};
    if (tracing()) {
        std::string t;
        LFM_TRACE(kFunction, "Call okrinit(");
        LFM_TRACE(kFunction, kvzvendor::TraceOkrInitInput(t, 0, "in", &in));
    }
    // okr_err lies in the control block, not on the stack, because message() reads its desc in a
    // later call.
    const int rc = okrinit(&cb->okr_err, in, &callback, &out, nullptr);
    int result = kOk;
    if (tracing()) {
        std::string t;
        LFM_TRACE(kFunction, kvzvendor::TraceOkrReturn(t, 0, "okr_err", &cb->okr_err));
        LFM_TRACE(kFunction, kvzvendor::TraceOkrInitOutput(t = {}, 0, "out", &out));
        LFM_TRACE(kFunction, ")=" + std::to_string(rc));
    }
    // A failure does not take the handle back: *session stays 42, so LfmVndGetMsg() can still
    // reach the storage text in okr_err.
    if (rc != 0) {
        LFM_TRACE(kFunction, "okrinit() failed");
        result = kInitFailed;
    }
    LFM_TRACE(kFunction, "session=" + std::to_string(*session));
    LFM_TRACE(kFunction, "return " + std::to_string(result));
    return result;
}

// Works on a local copy only and ignores what both lookups return; the control block keeps its
// contents. A session of 42 passes the first lookup unchanged, becomes -42 and ends as 0 in the
// copy.
int close(int session) {
    static constexpr const char* kFunction = "LfmVndSessionClose()";
    OKR_FUNCTION_TRACE(ctx(), kFunction);
    int copy = session;
    LfmVndControlBlock(&copy);
    LFM_TRACE(kFunction, "session=" + std::to_string(session));
    // The first lookup has already turned a negative value into 0, so this negation cannot
    // overflow.
    copy = -copy;
    LfmVndControlBlock(&copy);
    LFM_TRACE(kFunction, "return 0");
    return kOk;
}

// Joins number, table text and last storage text: 71 starts with "71: Command not supported: ",
// followed by desc. A negative session selects no block and so gets no storage text.
int message(int session, int messageId, char* message) {
    static constexpr const char* kFunction = "LfmVndGetMsg()";
    OKR_FUNCTION_TRACE(ctx(), kFunction);
    int copy = session;
    const LfmVndControl* cb = LfmVndControlBlock(&copy);
    std::string text = std::to_string(messageId) + ": " + codeText(messageId);
    if (cb) {
        text += ": ";
        // The length is bounded by the array, so a desc that fills it without a terminating zero
        // is not read past its end.
        text.append(cb->okr_err.desc, ::strnlen(cb->okr_err.desc, sizeof cb->okr_err.desc));
    }
    // The caller passes no buffer length, so the bound is the agreed 1024 bytes. With a null
    // message the text is still traced.
    if (message) copyText(message, text.c_str(), kMessageBytes);
    if (tracing()) {
        std::string t;
        LFM_TRACE(kFunction, kvzvendor::TraceUnsigned(t, 0, "session", static_cast<uint32_t>(session)));
        LFM_TRACE(kFunction,
                  kvzvendor::TraceUnsigned(t = {}, 0, "messageId", static_cast<uint32_t>(messageId)));
        LFM_TRACE(kFunction, kvzvendor::TraceString(t = {}, 0, "message", text.c_str()));
        LFM_TRACE(kFunction, "return 0");
    }
    return kOk;
}

}  // namespace

// The mutex is not recursive: the exports take it, and functions they call, such as open() or
// FileSize(), must not take it again.
std::mutex& lfmLock() {
    static std::mutex m;
    return m;
}

// Any positive value selects the block and is left as it is, not only 42. The caller must check
// for null if its handle can be negative.
LfmVndControl* LfmVndControlBlock(int* session) {
    if (*session < 0) {
        *session = 0;
        return nullptr;
    }
    if (*session == 0) {
        *session = kSessionHandle;
        LFM_TRACE("LfmVndControlBlock()", "session=" + std::to_string(*session));
    }
    return &LfmVndCB;
}

const char* codeText(int code) {
    switch (code) {
        case 0:
            return "Operation returned ok";
        case 32:
            return "General KVZ LfmVnd library warning";
        case 64:
            return "General KVZ LfmVnd library error";
        case 71:
            return "Command not supported";
        case 257:
            return "File write to disk suspect";
        case 258:
            return "The size of one retrieved file does not match the expectations";
        case 513:
            return "File write to disk failed";
        case 514:
            return "Archive type not supported";
        case 515:
            return "Memory allocation failed";
        default:
            break;
    }
    // Codes without a text of their own are sorted by range: 67 and 600 are errors, 35 and 259
    // warnings, while 20 or a negative code falls through to the last line.
    if ((code >= 64 && code <= 255) || code >= 512) return "Anonymous error code";
    if ((code >= 32 && code <= 63) || (code >= 256 && code <= 511)) return "Anonymous warning code";
    return "Anonymous message code";
}

// Of 5 files given, 3 OK and 2 with warnings answer 32, but 3 OK and 1 warning answer 64. An empty
// list with cleared counters answers 0. The sum is taken in 64 bits so that two large counters
// cannot overflow.
int listResult(const LfmVndFileList& files) {
    if (files.number_given == files.number_OK[0]) return kOk;
    if (static_cast<int64_t>(files.number_given) ==
        static_cast<int64_t>(files.number_OK[0]) + files.number_warnings[0])
        return kWarning;
    return kError;
}

void clearCounters(LfmVndFileList& files) {
    // Each array decays to a pointer into the record, so the zeros land in the caller's list;
    // number_given is left alone.
    for (int32_t* pair : {files.number_processed, files.number_OK, files.number_warnings})
        pair[0] = pair[1] = 0;
}

bool BuildFilePath(const char* directory, const char* filename, std::string& path) {
    if (!filename) return false;
    // An empty directory is not the same as a null one: "" and "log1" give "/log1", null and
    // "log1" give "log1".
    std::string joined = directory ? std::string(directory) + "/" + filename : std::string(filename);
    // The check is on the local string, before path is touched; 255 characters pass and 256 fail.
    if (joined.size() > kPathLimit) return false;
    path = std::move(joined);
    return true;
}

int64_t FileSize(const std::string& filename) {
    static constexpr const char* kFunction = "FileSize()";
    OKR_FUNCTION_TRACE(ctx(), kFunction);
    struct stat st {};
    const int64_t size =
        kvz::os::Env::standard().fileStatus(filename, st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (tracing()) {
        std::string t;
        LFM_TRACE(kFunction, kvzvendor::TraceString(t, 0, "filename", filename.c_str()));
        LFM_TRACE(kFunction, "return " + std::to_string(size));
    }
    return size;
}

// The items hold pointers into cb, file and path without copying. The path must therefore not be
// changed or resized while the array is in use. The casts only fit the item type.
FileObject::FileObject(const LfmVndControl& cb, const LfmVndFileInfo& file, std::string& path)
    : items{{5, const_cast<char*>(cb.dbInstance)},
            {16, const_cast<char*>(cb.databaseName)},
            {48, const_cast<char*>(file.nodename)},
            {32, path.data()},
            {1, nullptr}} {}

}  // namespace lfm

extern "C" {

int LfmVndSessionOpen(const char* dbInstance, const char* databaseName, const char* sapSid,
                      LfmVndProperty* openData, int traceLevel, void* traceHandle, int* session) {
    try {
        std::lock_guard lock(lfm::lfmLock());
        return lfm::open(dbInstance, databaseName, sapSid, openData, traceLevel, traceHandle, session);
    } catch (...) {
        // Reached when the lock, an allocation or a trace throws; no exception may leave through
        // the C interface.
        return lfm::kInitFailed;
    }
}

int LfmVndSessionClose(int session) {
    try {
        std::lock_guard lock(lfm::lfmLock());
        return lfm::close(session);
    } catch (...) {
        return lfm::kOk;
    }
}

int LfmVndGetMsg(int session, int messageId, char* message) {
    try {
        std::lock_guard lock(lfm::lfmLock());
        return lfm::message(session, messageId, message);
    } catch (...) {
        // The answer is 0 here too, although the message buffer may not have been written.
        return lfm::kOk;
    }
}

}  // extern "C"
