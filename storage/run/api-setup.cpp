/*
 * Shares one set-up of the storage API among its users in the process by counting them under a
 * single lock. The first setUpvlq fills the record from the environment and calls vlqSetUp;
 * unSetupvlq calls vlqCleanUp when the count falls back to 0. The lock is held across both API
 * calls, so a second caller waits until the outcome of the first is known.
 */
#include "storage/run/api-setup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/log/log-message.h"
#include "framework/log/message-format.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/session.h"

namespace {

const char kNlsHint[] =
    " Cannot open VORN API message text file. \n  Maybe VLQI_DIR is not set correctly? \n"
    "  Current value of VLQI_DIR is: ";

std::mutex& setup_lock() {
    static std::mutex lock;
    return lock;
}

// Users of the API in this process; guarded by setup_lock().
int setup_users = 0;

// The record handed to the API; it stays allocated for the life of the process.
vlqEnvSetUp& setup_record() {
    static vlqEnvSetUp* record = new vlqEnvSetUp;
    return *record;
}

// Copies a variable into a field of `room` bytes; unset gives the empty text. A value
// that does not fit is cut to room - 1 bytes.
void copy_variable(const char* name, char* field, std::size_t room) {
    // Zeroing the whole field first supplies the terminator, as the copy never reaches the last
    // byte: with room 256, a value of 300 bytes leaves 255 and a zero. A room of 0 is not allowed,
    // since room - 1 would wrap.
    std::memset(field, 0, room);
    const std::string value = kvz::os::Env::standard().environmentValue(name).value_or("");
    std::memcpy(field, value.data(), std::min(value.size(), room - 1));
}

}  // namespace

void setUpvlq(char** args, int32_t caller_kind) {
    static const char* const op = "setUpvlq(args)";
    std::lock_guard<std::mutex> guard(setup_lock());
    // A later user's arguments and environment are not looked at; a changed VLQI_DIR counts only
    // after the count has been back at 0.
    if (setup_users > 0) {
        ++setup_users;
        okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, LOG_context_, op,
                       std::string_view("Storage Manager API already set up."));
        return;
    }

    vlqEnvSetUp& record = setup_record();
    std::memset(&record, 0, sizeof record);
    record.stVersion = 3;
    copy_variable("VLQI_DIR", record.dir, sizeof record.dir);
    copy_variable("VLQI_CONFIG", record.configFile, sizeof record.configFile);
    copy_variable("VLQI_LOG", record.errorLog, sizeof record.errorLog);
    const bool library_caller = caller_kind == kLibraryCallerKind || caller_kind == kLibraryCallerKind2;
    // The record keeps the caller's pointer, not a copy of the vector, and outlives this call.
    record.argv = library_caller ? nullptr : args;

    const int16_t rc = vlqSetUp(VLQ_MULTITHREAD, &record);
    okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, LOG_context_, op,
                   "Rc from vlqSetUp() is " + std::to_string(rc));
    if (rc == VLQ_RC_OK) {
        okr_trace_line(LOG__VERBOSE, __FILE__, __LINE__, LOG_context_, op,
                       std::string_view("Storage Manager API Setup Succeeded."));
        ++setup_users;
        return;
    }
    // The API counts as set up here too, so this user also owes an unSetupvlq.
    if (rc == VLQ_RC_NLS_CANT_OPEN_TXT) {
        char dir[256];
        copy_variable("VLQI_DIR", dir, sizeof dir);
        okr_log_internal_error(LOG_context_, okr_log_origin(), __FILE__, __LINE__, op,
                               std::string(kNlsHint) + dir);
        ++setup_users;
        return;
    }
    OKR_CStringPtr text = OKR_Vorn::Session::MsgText(0, rc);
    const std::string message = text.get() ? text.get() : "";
    okr_log_internal_error(LOG_context_, okr_log_origin(), __FILE__, __LINE__, op, message);
    okr_log_msgid(zuq::ZUQ5003E, LOG_context_, okr_log_origin(), message);
    // The count is still 0, so the next setUpvlq tries again.
    throw ZOLT_LOG_Message(5, 20, rc, 0, 0, kvz::fromMultibyte(message));
}

const vlqEnvSetUp& setUpvlq_record() {
    return setup_record();
}

int setUpvlq_users() {
    std::lock_guard<std::mutex> guard(setup_lock());
    return setup_users;
}

int unSetupvlq() {
    static const char* const op = "unSetupvlq()";
    std::lock_guard<std::mutex> guard(setup_lock());
    // An unpaired call ends here, which keeps the count from going negative.
    if (setup_users == 0) return 0;
    if (--setup_users > 0) {
        okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, LOG_context_, op,
                       "Storage Manager API still in use by " + std::to_string(setup_users));
        return 0;
    }
    int16_t rc;
    {
        OKR_FUNCTION_TRACE(LOG_context_, "vlqCleanUp(VLQ_MULTITHREAD)");
        // The count is already 0 whatever code comes back, so the next setUpvlq sets the API up
        // anew.
        rc = vlqCleanUp(VLQ_MULTITHREAD);
    }
    return rc;
}
