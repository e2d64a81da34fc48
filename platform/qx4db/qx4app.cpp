// The exports of libqx4app.so over the engine.
#include "platform/qx4db/qx4app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qx4db/engine.h"
#include "platform/qx4db/faults.h"
#include "platform/qx4db/instance.h"

using namespace kvz::qx4db;

namespace {

// Clears the record first, so nothing from an earlier call remains. The message is cut to leave
// one byte of the field, which the clearing has already made the terminating zero; sqlerrml is the
// length after the cut. The vendor code goes to sqlerrd[0], where the command line looks for it.
void setStatus(Qx4SqlStatus* status, int32_t sqlcode, const std::string& text, int32_t vendorCode = 0) {
    if (!status) return;
    std::memset(status, 0, sizeof *status);
    std::memcpy(status->sqlcaid, "SQLCA   ", 8);
    status->sqlcabc = sizeof *status;
    status->sqlcode = sqlcode;
    const size_t n = std::min(text.size(), sizeof status->sqlerrmc - 1);
    std::memcpy(status->sqlerrmc, text.data(), n);
    status->sqlerrml = static_cast<int16_t>(n);
    std::memcpy(status->sqlerrp, "QX4APP01", 8);
    status->sqlerrd[0] = vendorCode;
    std::memcpy(status->sqlstate, sqlcode == 0 ? "00000" : sqlcode > 0 ? "01000" : "58004", 5);
}

// Runs an operation and reports its outcome in the status record; the result is the SQL code.
template <class F>
int guarded(Qx4SqlStatus* status, F&& operation) {
    // The exports have C linkage and report by code, so failures derived from std::exception are
    // turned into a status here. A Qx4Error keeps its SQL code and vendor code; the others become
    // QX4_SQL_IO with their text.
    try {
        std::string warning;
        operation(warning);
        setStatus(status, 0, warning);
        // Must follow setStatus, which clears the record. A warning leaves the code at 0, so
        // callers have to look at this flag to notice it.
        if (status && !warning.empty()) status->sqlwarn[0] = 'W';
        return 0;
    } catch (const Qx4Error& e) {
        setStatus(status, e.sqlcode(), e.what(), e.vendorCode());
        return e.sqlcode();
    } catch (const std::exception& e) {
        setStatus(status, QX4_SQL_IO, e.what());
        return QX4_SQL_IO;
    }
}

// Turns the caller's media list into the engine's form. A missing list, another media type or a
// missing vendor block is refused with QX4_SQL_BAD_ARGUMENT, so it must run inside guarded.
Medium mediumOf(const Qx4MediaList* media, uint32_t bufferPages) {
    if (!media || media->media_type != 'O' || !media->vendor)
        throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "the medium must be a vendor library");
    Medium m;
    m.library =
        std::string(media->vendor->library, strnlen(media->vendor->library, sizeof media->vendor->library));
    m.sessions = media->sessions;
    // Zero pages asks for the default size; 2 pages give 8192 bytes. The cast comes before the
    // multiplication so that a large page count is not multiplied in 32 bits.
    m.bufferBytes = bufferPages == 0 ? kDefaultBufferBytes : static_cast<size_t>(bufferPages) * 4096;
    return m;
}

// Handed out for the fault "stamp". Its 14 digits and the zero need 15 bytes at the caller.
constexpr char kInjectedStamp[] = "20020221134501";

// Makes a null argument printable for the log line; building a std::string from a null pointer is
// undefined.
std::string text(const char* value) {
    return value ? std::string(value) : std::string("(null)");
}

// The call's line in the fault log, and its injected outcome: true with the code when the call
// must return at once. A sqlubkp outcome "nostamp" returns 0 without a time stamp.
bool injected(const std::string& call, const std::string& arguments, Qx4SqlStatus* status, int& code,
              char* timestamp = nullptr) {
    // The log shows the instance this thread would use, which depends on an earlier
    // sqleset_thread_instance call on the same thread.
    const std::optional<std::string> instance = currentInstance();
    logCall(call + " " + arguments + " instance=" + (instance ? *instance : std::string("(null)")));
    const std::optional<std::string> fault = nextFault(call);
    // With no fault, or with "run" or "long", the real operation goes ahead. "long" has a meaning
    // only for sqlaintp_api.
    if (!fault || *fault == "run" || *fault == "long") return false;
    if (*fault == "nostamp" || *fault == "stamp") {
        // Only sqlubkp passes a buffer for the stamp. "nostamp" empties it, so the caller sees
        // success without a time stamp.
        if (timestamp) std::strcpy(timestamp, *fault == "stamp" ? kInjectedStamp : "");
        code = 0;
    } else {
        // The fault "-1035" returns -1035 at once, with the message "injected fault -1035".
        code = std::atoi(fault->c_str());
    }
    setStatus(status, code, code == 0 ? "" : "injected fault " + *fault);
    return true;
}

}  // namespace

extern "C" int sqlubkp(const char* alias, uint32_t bufferSize, uint32_t repeat, uint32_t, uint32_t,
                       char* applicationId, char* timestamp, uint32_t, void*, Qx4MediaList* media,
                       const char*, const char*, void*, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t,
                       Qx4SqlStatus* status) {
    // The call is logged and its fault consulted before the arguments are checked, so a null alias
    // still leaves a log line, shown as "(null)".
    int code = 0;
    if (injected("sqlubkp", text(alias) + " repeat=" + std::to_string(repeat), status, code, timestamp))
        return code;
    return guarded(status, [&](std::string& warning) {
        if (!alias) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "no database alias");
        const std::string ts = backupDatabase(alias, mediumOf(media, bufferSize), repeat != 0, &warning);
        // Copies the terminating zero too. The caller's buffer must hold the whole stamp, as no
        // size is passed; a failed backup leaves it untouched.
        if (timestamp) std::memcpy(timestamp, ts.c_str(), ts.size() + 1);
        // The identifier is made from the process number, and the caller's buffer must have 36
        // bytes.
        if (applicationId) std::snprintf(applicationId, 36, "QX4.%d", static_cast<int>(::getpid()));
    });
}

extern "C" int sqlurestore(const char* alias, const char*, uint32_t bufferSize, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t repeat, char* applicationId, const char* timestamp,
                           const char* targetPath, uint32_t, void*, void*, Qx4MediaList* media, const char*,
                           const char*, void*, uint32_t, void*, uint32_t, void*, void*, void*,
                           Qx4SqlStatus* status) {
    int code = 0;
    if (injected("sqlurestore",
                 text(alias) + " repeat=" + std::to_string(repeat) + " timestamp=" + text(timestamp), status,
                 code))
        return code;
    return guarded(status, [&](std::string&) {
        if (!alias || !timestamp) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "no database alias or time stamp");
        // A null target path becomes an empty one for the engine.
        restoreDatabase(alias, timestamp, targetPath ? targetPath : "", mediumOf(media, bufferSize),
                        repeat != 0);
        if (applicationId) std::snprintf(applicationId, 36, "QX4.%d", static_cast<int>(::getpid()));
    });
}

extern "C" int sqluroll_api(Qx4RollInput* input, Qx4RollOutput* output, Qx4SqlStatus* status) {
    int code = 0;
    if (injected("sqluroll_api",
                 (input ? text(input->alias) + " stop=" + text(input->stop_time) : std::string("(null)")),
                 status, code))
        return code;
    return guarded(status, [&](std::string&) {
        if (!input || !input->alias) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "no database alias");
        std::string last;
        const int32_t count = rollForward(input->alias, &last);
        // Count and info are written only after rollForward has returned, so a failure leaves the
        // caller's values as they were. Either pointer may be null; info must have room for 60
        // bytes.
        if (output && output->count) *output->count = count;
        if (output && output->info) std::snprintf(output->info, 60, "%s", last.c_str());
    });
}

extern "C" int sqleset_thread_instance(const char* instance) {
    // Null clears the thread's setting, and currentInstance falls back to QX4INSTANCE.
    setThreadInstance(instance ? std::optional<std::string>(instance) : std::nullopt);
    return 0;
}

extern "C" int sqlfxdb(const char* dbname, uint16_t count, Qx4CfgEntry* entries, Qx4SqlStatus* status) {
    return guarded(status, [&](std::string&) {
        if (!dbname) throw Qx4Error(QX4_SQL_BAD_ARGUMENT, "no database name");
        // Unlike the lookup for the log command, this one accepts a database name as well as an
        // alias.
        const auto db = findDatabase(dbname, true);
        if (!db)
            throw Qx4Error(QX4_SQL_BAD_DATABASE,
                           std::string("the database ") + dbname + " is not in the directory");
        const DatabaseConfig config = readConfig(db->folder);
        // With null entries the loop does not run and the call only checks that the database and
        // its configuration can be read. An unknown token stops the call, but entries before it
        // are already filled.
        for (uint16_t i = 0; entries && i < count; ++i) {
            if (entries[i].token != QX4_CFG_FIRST_ACTIVE_LOG || !entries[i].ptrvalue)
                throw Qx4Error(QX4_SQL_BAD_ARGUMENT,
                               "unknown configuration token " + std::to_string(entries[i].token));
            // A log name such as "S0000012.LOG" has 12 characters, so each ptrvalue must point to
            // at least 13 bytes.
            std::snprintf(entries[i].ptrvalue, 13, "%s", logName(config.firstActiveLog).c_str());
        }
    });
}
