/*
 * Gives the database its C entry points for backup and restore sessions and carries them out with
 * the okr calls. sqluvint checks the request, sets up the log, runs okrinit and okropen and hands
 * out a VendorCB. sqluvput and sqluvget move data through that block's handle, and sqluvend closes
 * it, writes the recovery record and releases the block. A restore session also holds a place in
 * the shared restore record from start to end; one that is not to deliver the image goes through
 * the same calls without a handle. All sessions of the process share one log and the list of ended
 * blocks.
 */
#include "dbvendor/qx4-sqluv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "blapi/blapi.h"
#include "blapi/local-log.h"
#include "blapi/okr.h"
#include "dbvendor/qx4-restore-sessions.h"
#include "dbvendor/trace-dump.h"
#include "framework/log/function-trace.h"

namespace kvzvendor {

namespace {

// Guards sessionLog() and sessionLogName(), which are set together. It is not the mutex that puts
// session starts in a row; a start holds that one first and takes this one briefly inside it.
std::mutex& startMutex() {
    static std::mutex m;
    return m;
}

// The session log: made by the first session start, kept until the process ends (the library
// stays loaded).
BLAPI_LogLocal_Cmd*& sessionLog() {
    static BLAPI_LogLocal_Cmd* log = nullptr;
    return log;
}
std::string& sessionLogName() {
    static std::string name;
    return name;
}

// Overwritten by each start that gets as far as building its object name, before okropen runs, so
// it also names an object whose open failed or one that a session without a handle never opened.
char g_objectName[512];

// The blocks the database ended lately: a second end of one of them is refused without touching
// it (it was released). A block given out again at the same address leaves the list.
struct EndedBlocks {
    // Guards both containers, which must hold the same addresses: the set answers whether a block
    // was ended, the deque knows which entry is the oldest. Whatever changes one has to change the
    // other under the same lock.
    std::mutex mutex;
    std::set<const void*> ended;
    std::deque<const void*> order;  // oldest first, at most kMost
    static constexpr size_t kMost = 1024;
};
EndedBlocks& endedBlocks() {
    static EndedBlocks b;
    return b;
}
void forgetEnded(const void* cb) {
    EndedBlocks& b = endedBlocks();
    std::lock_guard lock(b.mutex);
    // The deque is searched only when the set held the address, so find() cannot return end() here
    // and erase() gets a valid position.
    if (b.ended.erase(cb) == 1) b.order.erase(std::find(b.order.begin(), b.order.end(), cb));
}
// False when the block was ended already.
bool takeBackBlock(const void* cb) {
    EndedBlocks& b = endedBlocks();
    std::lock_guard lock(b.mutex);
    // Test and mark are one step under the lock: when two threads end the same block, one insert
    // succeeds and the other caller gets false. Only the address is compared; the block itself is
    // not read.
    if (!b.ended.insert(cb).second) return false;
    b.order.push_back(cb);
    // Bounds the memory kept for ended blocks: the 1025th address pushes out the oldest, from both
    // containers.
    if (b.order.size() > EndedBlocks::kMost) {
        b.ended.erase(b.order.front());
        b.order.pop_front();
    }
    return true;
}

bool verbose() {
    return okr_log_context->verbosity() >= LOG__VERBOSE;
}

// The line names the caller's position.
void trace(const char* function, const std::string& text, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    okr_trace_line(LOG__VERBOSE, file, line, okr_log_context, function, text);
}

// Runs `make` only at the verbose level, so the formatting costs nothing otherwise. The file and
// line defaults are taken where dump() is called and passed on; without that the trace would name
// this helper instead.
template <class F>
void dump(const char* function, F&& make, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (!verbose()) return;
    std::string t;
    make(t);
    trace(function, t, file, line);
}

void clearReturn(ReturnCode* rc) {
    rc->return_code = 0;
    std::memset(rc->description, 0, sizeof rc->description);
    rc->reserve = nullptr;
}

// Hands the code back so that a caller can fill in the answer and return in one statement. A null
// text becomes an empty description.
int32_t setReturn(ReturnCode* rc, int32_t code, const char* text) {
    rc->return_code = code;
    SafeStrCopy(rc->description, text ? text : "", sizeof rc->description);
    return code;
}

// Compares the whole text, so "0" and "0x10" stay distinct. "3" and "4" share a letter; a null or
// other type gives an empty text, not an error.
const char* typeLetterOf(const char* type) {
    if (!type) return "";
    if (std::strcmp(type, "0") == 0) return "D";
    if (std::strcmp(type, "3") == 0 || std::strcmp(type, "4") == 0) return "P";
    if (std::strcmp(type, "0x10") == 0) return "I";
    if (std::strcmp(type, "0x30") == 0) return "L";
    return "";
}

// Reads digits up to the first other character: "12a" gives 12, while null, "" and "-1" give 0.
// The loop stops once the value reaches 0x7fffffff, so the 64-bit sum cannot overflow:
// "99999999999" stops at 9999999999 after ten digits and is cut to 2147483647.
int32_t leadingNumber(const char* text) {
    int64_t v = 0;
    for (const char* p = text; p && *p >= '0' && *p <= '9' && v < 0x7fffffff; ++p) v = v * 10 + (*p - '0');
    return static_cast<int32_t>(v > 0x7fffffff ? 0x7fffffff : v);
}

// A restore-state file that is there but cannot be used fails the session start: code 11 with the
// file's name (a full path would not fit the description), the path and the reason in the trace.
int32_t unusableRestoreState(const char* function, VendorCB* cb, const std::string& why, ReturnCode* rc) {
    // Copied first because the text lives in the block, which is deleted before the name is used.
    // A path without a slash is given whole: rfind() returns npos, and npos + 1 is 0.
    const std::string path = cb->restoreStatePath;
    trace(function, "restore state file " + path + " " + why);
    delete cb;
    return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, path.substr(path.rfind('/') + 1).c_str());
}

// A session kept out by a restore of the database that has not ended fails its start: code 11 with
// what to do (ZUQ1226E in the session log names the whole path and the restore in progress).
int32_t keptOutRestore(VendorCB* cb, const std::string& text, ReturnCode* rc) {
    // Takes over the block: the caller must return at once and not touch it again. The text must
    // not point into the block, as it is read after the delete.
    delete cb;
    return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, text.c_str());
}

}  // namespace

// Has to run before the database gets the address. The allocator may hand out the address of a
// block ended earlier, and while it is still listed the new session's end would be refused as a
// second one.
void VendorBlockGiven(const VendorCB* cb) {
    forgetEnded(cb);
}

const char* lastObjectName() {
    return g_objectName;
}

// Returns a copy made under the lock, empty before the first session start. The mutex is not
// recursive, so a caller must not hold startMutex().
std::string SessionLogName() {
    std::lock_guard lock(startMutex());
    return sessionLogName();
}

// Called only after okropen failed, so each value, the default too, must be a failure code; an
// unlisted code becomes 3.
int32_t OpenCode(int32_t rc) {
    switch (rc) {
        case 7000:
            return 6;
        case 7001:
            return 7;
        case 7002:
            return 4;
        case 7003:
            return 10;
        case 7004:
            return 5;
        case 7005:
            return 18;
        case 7006:
            return 5;
        case 7007:
            return 18;
        case 7008:
            return 25;
        case 7009:
            return 11;
        case 7010:
            return 9;
        case 7011:
        case 7012:
            return 2;
        default:
            return 3;
    }
}

// Besides the codes okrwrite reports, vendorPut passes 7040 itself for a session without a handle,
// which gives 12.
int32_t WriteCode(int32_t rc) {
    switch (rc) {
        case 7040:
            return 12;
        case 7041:
            return 23;
        case 7042:
            return 25;
        case 7043:
            return 18;
        case 7044:
            return 4;
        default:
            return 2;
    }
}

// For 7061 and 7062 the answer depends on the bytes that came with the condition: 23 when the
// buffer holds some, 22 when it holds none. vendorGet reports 7061 with 0 bytes for a restore
// session that reads nothing, so that session gets 22 on its first read.
int32_t ReadCode(int32_t rc, int32_t bytesRead) {
    switch (rc) {
        case 7060:
            return 12;
        case 7061:
        case 7062:
            return bytesRead != 0 ? 23 : 22;
        case 7063:
            return 25;
        case 7064:
            return 13;
        case 7065:
            return 4;
        default:
            return 2;
    }
}

}  // namespace kvzvendor

using namespace kvzvendor;

// The work of sqluvint, in an order that matters: arguments, log, control block, okrinit, place in
// the restore, okropen, and only then the outputs. What has to be undone on failure grows along
// the way, so a new step needs the same clean-up as its neighbours.
static int vendorSessionStart(SessionInitInput* in, SessionInitOutput* out, ReturnCode* rc) {
    static const char* const F = "sqluvint()";
    vendorApiActive = 1;
    QX4SessionInfo* info = in ? in->QX4_session : nullptr;
    // Without all three pointers only the bare code is returned, since there may be no ReturnCode
    // to fill. `info` was read with a null check above because this test comes after it.
    if (!in || !out || !rc) return QX4_VENDOR_INVALID;
    // Texts that name files must stay inside their directories.
    if (!info || !SafeNamePart(info->alias) || !SafeNamePart(info->dbname) ||
        !SafeNamePart(info->qx4instance) || !SafeNamePart(info->timestamp, true))
        return setReturn(rc, QX4_VENDOR_INVALID, "Invalid argument");
    // Session starts of one process run one at a time: the library's start of a run is not made
    // for parallel callers.
    static std::mutex serial;
    std::lock_guard serialStart(serial);
    const std::string statePath = RestoreStatePath(info->qx4instance, info->alias);
    const std::string diag = DiagnosticsDirectory();
    // Judged here but acted on only after restoreKey exists, so that the failure can still be
    // counted in the restore. A directory that does not come from the environment is not checked
    // at this point.
    const bool diagOk = !DiagPathFromEnvironment() || CheckDiagPath(diag) == 0;
    const std::string logName = diag + "/kvzqx4_log." + (info->timestamp ? info->timestamp : "");
    {
        // This scope must close before SessionLogName() is called further down: it locks the same
        // mutex, and the start would block itself.
        std::lock_guard lock(startMutex());
        // Only the first start names the log. Later starts write to the same one, even when their
        // image has another timestamp and so another logName.
        if (!sessionLog()) {
            sessionLog() = new BLAPI_LogLocal_Cmd(LOG__VERBOSE, logName);
            sessionLogName() = logName;
        }
        okr_log_context = sessionLog();
    }
    OKR_FUNCTION_TRACE(okr_log_context, F);
    dump(F, [&](std::string& t) { TraceSessionInitInput(t, 0, "initinp", in); });
    trace(F, "Set up vendor control block.");

    // Belongs to this function until out->pVendorCB receives it; each failure return below first
    // deletes it, directly or through keptOutRestore() or unusableRestoreState().
    auto* cb = new (std::nothrow) VendorCB{};
    if (!cb) {
        trace(F, "VendorCB allocation failed");
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, "Out of memory");
    }
    SafeStrCopy(cb->firstLog, "N/A", sizeof cb->firstLog);
    SafeStrCopy(cb->lastLog, "N/A", sizeof cb->lastLog);
    const char action = info->action ? info->action[0] : '\0';
    // Taken before any data moves; vendorEnd fills lastLog after okrclose. A restore keeps "N/A"
    // in both.
    if (action == 'W') GetLogHead(info->dbname, cb->firstLog, "");
    // The restore this session is part of; a start that fails before it took its place there
    // still counts as the end of a session of it.
    const RestoreKey restoreKey{info->timestamp ? info->timestamp : "", in->num_sessions,
                                static_cast<uint32_t>(leadingNumber(info->sequence))};
    // Strictly less, to leave room for the terminating zero. It is worked out this early because
    // failedRestoreStart needs it; the failure itself is reported further down.
    const bool pathFits = statePath.size() < sizeof cb->restoreStatePath;
    // Serves the failures before restoreCount.open(); after that the destructor of restoreCount
    // does this work. It uses statePath and restoreKey, not the block, so it may run after the
    // block is deleted.
    auto failedRestoreStart = [&] {
        if (action == 'R' && pathFits) RestoreSessionCount::failedStart(statePath, restoreKey, F);
    };
    if (!diagOk) {
        delete cb;
        failedRestoreStart();
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, "QX4DIAGPATH set but not valid!");
    }
    // Without its state file every session of a restore would take itself for the first one.
    if (action == 'R' && CheckDiagPath(TemporaryDirectory()) != 0) {
        // No failed start is recorded on this way out, because the directory that would hold the
        // record is the one that failed.
        trace(F, "no restore state file can be made in " + TemporaryDirectory());
        delete cb;
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, "TEMP set but not valid!");
    }
    // Cleared before the remaining steps, so a start that fails below gives the caller null
    // pointers and not whatever the structure held before.
    out->vendor_session = nullptr;
    out->pVendorCB = nullptr;
    out->reserve = nullptr;
    clearReturn(rc);
    TraceEnvironment();

    cb->number = 1;
    std::snprintf(cb->name, sizeof cb->name, "%s %d", "VendorCB", cb->number);
    cb->vendorInfo.version = cb->versionText;
    cb->vendorInfo.release = cb->releaseText;
    cb->vendorInfo.level = cb->levelText;
    cb->vendorInfo.max_bytes_per_txn = info->max_bytes_per_txn;
    cb->vendorInfo.num_objects_in_backup = 1;
    cb->vendorInfo.reserve = nullptr;
    cb->okr_th = -1;
    if (action == 'R') SafeStrCopy(cb->action, "R", sizeof cb->action);
    // A backup arrives as 'W' but is kept as "B". vendorEnd tells the two apart by comparing this
    // field with "R", so the letter for a restore must stay as it is.
    if (action == 'W') SafeStrCopy(cb->action, "B", sizeof cb->action);
    SafeStrCopy(cb->typeLetter, typeLetterOf(info->type), sizeof cb->typeLetter);
    SafeStrCopy(cb->instance, info->qx4instance, sizeof cb->instance);
    SafeStrCopy(cb->alias, info->alias, sizeof cb->alias);
    SafeStrCopy(cb->dbname, info->dbname, sizeof cb->dbname);
    cb->nodeNum = info->nodeNum;
    SafeStrCopy(cb->timestamp, info->timestamp ? info->timestamp : "", sizeof cb->timestamp);
    cb->sequence = leadingNumber(info->sequence);
    cb->num_sessions = in->num_sessions;
    // The cast comes before the shift so that the high half moves within 64 bits: high 1 and low 0
    // give 4294967296.
    cb->okr_filsizest = (static_cast<uint64_t>(in->size_HI_order) << 32) | in->size_LOW_order;
    cb->okr_tpblksiz = 0;
    cb->reserved = 0;
    if (!pathFits) {
        delete cb;
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, "Path too long");
    }
    SafeStrCopy(cb->restoreStatePath, statePath.c_str(), sizeof cb->restoreStatePath);
    if (verbose()) {
        std::string t;
        TraceString(t, 0, "new*vendorCB", cb->name, 64);
        t += " okr_th=" + std::to_string(cb->okr_th) + " action=" + cb->action + " type=" + cb->typeLetter +
             " instance=" + cb->instance + " alias=" + cb->alias + " dbname=" + cb->dbname +
             " nodeNum=" + std::to_string(cb->nodeNum) + " timestamp=" + cb->timestamp +
             " sequence=" + std::to_string(cb->sequence) +
             " num_sessions=" + std::to_string(cb->num_sessions) +
             " okr_filsizest=" + std::to_string(cb->okr_filsizest) + " firstLog=" + cb->firstLog;
        trace(F, t);
    }

    trace(F, "Prepare input for okrinit().");
    trace(F, "Tracefile successfully generated.");
    Return okr_err{};
    OkrInitInput initIn{};
    // A local copy, because okrinit takes a pointer to writable characters; it has to live until
    // that call returns.
    std::string traceFile = sessionLogName();
    initIn.trace_file = traceFile.data();
    initIn.prompt_lvl = 0;
    initIn.num_sessions = in->num_sessions;
    initIn.useExistingTrace = 1;
    OkrCallback callback{3, nullptr};
    OkrInitOutput initOut{};
    dump(F, [&](std::string& t) {
        t += "Call okrinit(\n";
        TraceOkrInitInput(t, 1, "&okr_initin", &initIn) += "\n";
        TraceOkrCallback(t, 1, "okr_cb_func", &callback) += "\n";
        TraceOkrSignalHandler(t, 1, "okr_sig_Hndl", nullptr);
    });
    const int initResult = okrinit(&okr_err, initIn, &callback, &initOut, nullptr);
    dump(F, [&](std::string& t) {
        TraceOkrInitOutput(t, 1, "&okr_initout", &initOut) += "\n";
        TraceOkrReturn(t, 1, "&okr_err", &okr_err) += "\n)=" + std::to_string(initResult);
    });
    if (initResult != 0) {
        trace(F, "okrinit() failed");
        delete cb;
        failedRestoreStart();
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, okr_err.desc);
    }
    trace(F, "Evaluate output of okrinit()");
    cb->vendorInfo.vendor_id = initOut.vendor_id;
    cb->vendorInfo.server_id = initOut.server_id;
    std::snprintf(cb->versionText, sizeof cb->versionText, "%d", initOut.version);
    std::snprintf(cb->releaseText, sizeof cb->releaseText, "%d", initOut.release);
    std::snprintf(cb->levelText, sizeof cb->levelText, "%d", initOut.level);

    trace(F, "Prepare input for okrinfo()");
    char nodeText[16];
    std::snprintf(nodeText, sizeof nodeText, "%d", cb->nodeNum);
    bkObj objects[] = {{5, cb->instance}, {16, cb->alias}, {37, nodeText}, {1, nullptr}};

    // A place in a restore from here on; every way out of this start but success ends it as a failed start.
    RestoreSessionCount restoreCount;
    // A restore start has three outcomes here. With cb->active set the session opens the object;
    // with a result of 0 and cb->active clear the start succeeds without a handle; any other
    // result fails the start with the text in `why`.
    if (action == 'R') {
        std::string why;
        // Without the shared record every session of the restore would take itself for the first.
        const int opened = restoreCount.open(cb->restoreStatePath, restoreKey, F, cb->active, why);
        if (opened == kRestoreKeptOut) return keptOutRestore(cb, why, rc);
        if (opened != 0) return unusableRestoreState(F, cb, why, rc);
        cb->vendorInfo.num_objects_in_backup = 1;
    } else if (action == 'W') {
        cb->active = true;
    } else {
        trace(F, "Action is neither read nor write!");
        delete cb;
        return setReturn(rc, QX4_VENDOR_INVALID, "Invalid argument");
    }

    trace(F, "Prepare input for okropen()");
    int mode = 0;
    std::string name;
    if (action == 'R') {
        // The last part is always "1", whatever number this session has, because the image was
        // written by session 1 of the backup.
        mode = 1;
        // From the caller's full texts, as the backup named the object: the block holds copies cut
        // to 8 characters.
        name = BuildObjectName(info->qx4instance, info->alias, info->nodeNum, info->timestamp, "1");
    } else {
        mode = 2;
        name = BuildObjectNameFromInfo(*info);
    }
    if (name.empty()) {
        delete cb;
        return setReturn(rc, QX4_VENDOR_OUT_OF_RESOURCES, "Object name too long");
    }
    SafeStrCopy(cb->objectName, name.c_str(), sizeof cb->objectName);
    SafeStrCopy(g_objectName, name.c_str(), sizeof g_objectName);
    dump(F, [&](std::string& t) {
        t += "Call okropen(\n";
        TraceString(t, 1, "okr_bkfilnam", cb->objectName) += "\n";
        TraceUnsigned(t, 1, "okr_mode", static_cast<int32_t>(mode)) += "\n";
        TraceUnsigned(t, 1, "okr_filsizest", cb->okr_filsizest) += "\n";
        TraceUnsigned(t, 1, "okr_tpblksiz", cb->okr_tpblksiz) += "\n";
        TraceOkrInfoArray(t, 1, "okr_bkobject", objects, 7);
    });
    int handle = -1;
    if (cb->active) {
        // okropen takes the size as an int, so a larger estimate is cut: 4294967296 is passed as
        // 2147483647.
        const int estimate =
            static_cast<int>(cb->okr_filsizest > 0x7fffffffu ? 0x7fffffff : cb->okr_filsizest);
        handle = okropen(&okr_err, cb->objectName, mode, estimate, cb->okr_tpblksiz, objects, "BRBACKUP",
                         "FULL", "NEW");
    }
    dump(F, [&](std::string& t) {
        TraceOkrReturn(t, 1, "&okr_err", &okr_err) += "\n)=" + std::to_string(handle);
    });
    // A handle of -1 is an error only for an active session; one that reads nothing never called
    // okropen. On this return restoreCount is destroyed with its place still held, which records a
    // failed start, so a later start of the same image and count can begin a new restore.
    if (cb->active && handle < 0) {
        trace(F, "okropen() failed");
        delete cb;
        std::string text = std::string("int(open):") + okr_err.desc;
        return setReturn(rc, OpenCode(okr_err.rc), text.c_str());
    }
    cb->okr_th = cb->active ? handle : -1;
    restoreCount.handOver(*cb);  // the session's sqluvend ends it
    VendorBlockGiven(cb);
    out->vendor_session = &cb->vendorInfo;
    out->pVendorCB = cb;
    rc->return_code = 0;
    dump(F, [&](std::string& t) {
        TraceSessionInitOutput(t, 0, "initoutp", out) += "\n";
        TraceReturnCode(t, 0, "retc", rc);
    });
    trace(F, "return 0");
    return 0;
}

// The result is whatever rc->return_code holds at the end: 0 from clearReturn, or the code set
// when okrwrite failed. An empty buffer counts as written even in a session without a handle.
static int vendorPut(void* pVendorCB, DataBuffer* data, ReturnCode* rc) {
    static const char* const F = "sqluvput()";
    OKR_FUNCTION_TRACE(okr_log_context, F);
    auto* cb = static_cast<VendorCB*>(pVendorCB);
    clearReturn(rc);
    dump(F, [&](std::string& t) { TraceDataBuffer(t, 0, "data", data); });
    if (data->buff_size == 0) {
        trace(F, "Zero buffer size -> no write");
        return 0;
    }
    if (!cb->active) return setReturn(rc, WriteCode(7040), "No storage session");
    Return okr_err{};
    trace(F, "Call okrwrite(");
    if (okrwrite(&okr_err, cb->okr_th, data->dataptr, data->buff_size) != 0) {
        trace(F, "okrwrite() failed");
        dump(F, [&](std::string& t) { TraceOkrReturn(t, 1, "&okr_err", &okr_err); });
        setReturn(rc, WriteCode(okr_err.rc), okr_err.desc);
    }
    trace(F, "return " + std::to_string(rc->return_code));
    return rc->return_code;
}

// Fills the buffer from the session's handle and turns each condition of okrread into a return
// code. A condition can come with data, so actual_buff_size is set before the result is looked at
// and ReadCode takes it into account.
static int vendorGet(void* pVendorCB, DataBuffer* data, ReturnCode* rc) {
    static const char* const F = "sqluvget()";
    OKR_FUNCTION_TRACE(okr_log_context, F);
    auto* cb = static_cast<VendorCB*>(pVendorCB);
    data->actual_buff_size = 0;
    clearReturn(rc);
    if (data->buff_size == 0) {
        trace(F, "Zero buffer size -> no read");
        return 0;
    }
    Return okr_err{};
    int result = -1;
    if (cb->active) {
        int got = 0;
        trace(F, "Call okrread(");
        result = okrread(&okr_err, cb->okr_th, data->dataptr, static_cast<unsigned>(data->buff_size), &got);
        data->actual_buff_size = got;
    } else {
        // Stands in for okrread in a session without a handle: `result` stays -1 and no bytes are
        // counted, so the code below answers 22.
        data->dataptr = nullptr;
        okr_err.rc = 7061;
        okr_err.desc[0] = '\0';
    }
    if (result == 0) {
        // Clears the rest of a buffer that was only partly filled: with 4096 bytes of room and
        // 1000 read, the last 3096 become 0, so nothing from an earlier use is left behind the
        // data.
        if (data->actual_buff_size < data->buff_size)
            std::memset(data->dataptr + data->actual_buff_size, 0, data->buff_size - data->actual_buff_size);
    } else {
        trace(F, "okrread() condition");
        setReturn(rc, ReadCode(okr_err.rc, data->actual_buff_size), okr_err.desc);
    }
    dump(F, [&](std::string& t) { TraceDataBuffer(t, 0, "data", data); });
    trace(F, "return " + std::to_string(rc->return_code));
    return rc->return_code;
}

// Ends a session once. The block's address is checked against the ended blocks before anything in
// the block is read, because a second end may name memory that was already released.
static int vendorEnd(int32_t action, void* pVendorCB, SessionInitOutput* out, ReturnCode* rc) {
    static const char* const F = "sqluvend()";
    OKR_FUNCTION_TRACE(okr_log_context, F);
    auto* cb = static_cast<VendorCB*>(pVendorCB);
    if (!cb || !takeBackBlock(cb)) {
        trace(F, cb ? "the vendor control block was ended already" : "no vendor control block");
        return rc ? setReturn(rc, QX4_VENDOR_INVALID, "Invalid argument") : QX4_VENDOR_INVALID;
    }
    if (out) {
        out->vendor_session = nullptr;
        out->pVendorCB = nullptr;
        out->reserve = nullptr;
    }
    clearReturn(rc);
    if (verbose()) trace(F, "action=" + std::to_string(action));
    const bool restore = std::strcmp(cb->action, "R") == 0;
    // The session is ended and its block released on every way out, an exception too.
    RestoreSessionCount restoreCount = restore ? RestoreSessionCount::adopt(*cb, F) : RestoreSessionCount();
    const std::unique_ptr<VendorCB> block(cb);
    std::string path = DiagnosticsDirectory();
    Return okr_err{};
    int closeResult = 0;
    bool logFailed = false;
    if (cb->active) {
        trace(F, "Call okrclose(");
        closeResult = okrclose(&okr_err, cb->okr_th);
        char now[15];
        GetTimestamp(now);
        if (!restore) GetLogHead(cb->dbname, cb->lastLog, cb->action);
        std::string line;
        // A failed close and an aborted backup are recorded as 1: readers of the record take only
        // digits, so a "-1" there would read as success.
        const int recorded = closeResult != 0 || (action == 1 && !restore) ? 1 : 0;
        // Written after okrclose because the entry carries its result. When it cannot be written,
        // the end reports a failed commit, whatever the close gave.
        if (WriteRecoveryLog(line, now, cb->objectName, recorded, path, *cb) != 0) {
            trace(F, "Recovery Log File could not be written!");
            rc->return_code = QX4_VENDOR_COMMIT_FAILED;
            logFailed = true;
        }
    }
    // Comes after okrclose, so the record cannot show this session as ended while it still has the
    // object open. For a backup the object holds no place and the call does nothing.
    restoreCount.end();
    // Keeps the code set for an unwritten recovery record: a failed close or an abort would
    // otherwise replace it.
    if (!logFailed) {
        if (closeResult != 0) {
            trace(F, "okrclose() failed");
            setReturn(rc, action == 1 ? QX4_VENDOR_ABORT_FAILED : QX4_VENDOR_COMMIT_FAILED, okr_err.desc);
        } else if (action == 1 && !restore) {
            // An aborted backup returns a failure even though its close succeeded, matching the 1
            // in its recovery entry. An aborted restore whose close succeeded returns 0.
            trace(F, "Abort not implemented");
            setReturn(rc, QX4_VENDOR_ABORT_FAILED, "Abort not implemented");
        }
    }
    dump(F, [&](std::string& t) { TraceReturnCode(t, 0, "retc", rc); });
    trace(F, "return " + std::to_string(rc->return_code));
    return rc->return_code;
}

static int vendorDelete(ReturnCode* rc) {
    rc->return_code = 0;
    return 0;
}

namespace {

// The text of the exception being handled, for the description of a catch-all.
const char* caughtText() {
    // Rethrows the exception in flight to learn its type, so it may be called only inside a
    // handler; elsewhere the bare throw ends the process. The text from what() belongs to the
    // exception and has to be copied before that handler is left, as guarded() does through
    // setReturn.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

// No exception leaves an entry: it becomes the entry's failure code with its text.
template <class F>
int guarded(ReturnCode* rc, int32_t code, F&& call) {
    // The callers are C entry points, and an exception must not pass through them into the
    // database. Unwinding has already released the locks and, in a start, given back the session's
    // place before the code is set.
    try {
        return call();
    } catch (...) {
        return rc ? setReturn(rc, code, caughtText()) : code;
    }
}

}  // namespace

extern "C" int sqluvint(SessionInitInput* in, SessionInitOutput* out, ReturnCode* rc) {
    return guarded(rc, QX4_VENDOR_OUT_OF_RESOURCES, [&] { return vendorSessionStart(in, out, rc); });
}

extern "C" int sqluvput(void* pVendorCB, DataBuffer* data, ReturnCode* rc) {
    return guarded(rc, QX4_VENDOR_ERR, [&] { return vendorPut(pVendorCB, data, rc); });
}

extern "C" int sqluvget(void* pVendorCB, DataBuffer* data, ReturnCode* rc) {
    return guarded(rc, QX4_VENDOR_ERR, [&] { return vendorGet(pVendorCB, data, rc); });
}

extern "C" int sqluvend(int32_t action, void* pVendorCB, SessionInitOutput* out, ReturnCode* rc) {
    // The failure code follows the requested action, so the database learns whether its abort or
    // its commit went wrong.
    return guarded(rc, action == QX4_VENDOR_ABORT ? QX4_VENDOR_ABORT_FAILED : QX4_VENDOR_COMMIT_FAILED,
                   [&] { return vendorEnd(action, pVendorCB, out, rc); });
}

// Reports success and deletes nothing; the first two arguments are ignored. It needs no guard,
// since nothing in vendorDelete can throw.
extern "C" int sqluvdel(void*, void*, ReturnCode* rc) {
    return vendorDelete(rc);
}
