/*
 * Copies the settings of a configuration request into the controller's stat_info and brings the
 * run to the point where work can start. Range checks come first, then the block size is settled
 * and the process-wide ACE allocators are installed for it, then the remaining settings, the
 * verbosity and the optional frontend command follow. Only a backint run goes further: it starts
 * the sessions if it is a backup and then confirms the configuration. The order matters, because
 * later steps read what earlier ones stored and sessions must find the allocators in place.
 */
#include "engine/handlers/config-message-handler.h"

#include <ace/Malloc_Base.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"
#include "framework/task/ace-allocator.h"
#include "framework/task/aligned-ace-allocator.h"
#include "framework/text/wide.h"
#include "platform/os/process.h"

namespace {

const OKR_HandlerRegistrar<ConfigMessageHandler> registrar("ConfigMessageHandler");

constexpr const char* kWhere = "ConfigMessageHandler::handleMessage()";
// Lowest level verbosityLevel returns: traceflags of 10 still give 50.
constexpr int32_t kVerbosityFloor = 50;
// Bounds ZOLT_DEBUG only; traceflags may lead to a higher level.
constexpr int32_t kDebugMax = 100;

void trace70(const std::string& text) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, text);
}

std::string number(int64_t v) {
    return std::to_string(v);
}

// The installed pair: its block size and pool count (0 without a pool).
struct InstalledAllocators {
    // Guards the fields below and also the installation itself, so two callers cannot interleave
    // their ACE_Allocator::instance calls.
    std::mutex mutex;
    bool installed = false;
    int32_t blockSize = 0;
    int32_t poolBlocks = 0;
};

// One state per process, created on first use. It outlives a single controller, as the ACE
// allocator it describes does.
InstalledAllocators& installedAllocators() {
    static InstalledAllocators state;
    return state;
}

// A refused value of the request: nothing of it is stored.
int32_t refuse(ZOLT_Control& ctrl, const char* field, int32_t value) {
    // Undoes nothing, so it may only be called before the first setting is stored. The -1 lets the
    // caller check and leave in one statement.
    okr_log_internal_error(LOG_context_, 0, __FILE__, __LINE__, kWhere,
                           std::string("ConfigMessage field ") + field + " out of range: " + number(value));
    ErrorMessage error;
    error.setText(u"");
    ctrl.sendErrorMessage(error);
    return -1;
}

// Runs the command through the shell, so shell syntax in the setting works, and blocks until it
// ends. It reads runid from stat_info, which must be stored before the call.
int runFrontend(const ZOLT_Control& ctrl) {
    try {
        kvz::os::ProcessOptions options;
        options.argv = {"/bin/sh", "-c", kvz::toMultibyte(ctrl.stat_info.frontend)};
        options.environment = {"BACK_RUNID=" + kvz::narrow(ctrl.stat_info.runid)};
        return kvz::os::ChildProcess::start(options).wait();
    } catch (const std::exception& e) {
        // A failed start becomes -1, which handleMessage logs like a nonzero exit of the command.
        OKR_TRACE_WARNING(LOG_context_, kWhere, std::string("FRONTEND not started: ") + e.what());
        return -1;
    }
}

// Takes the highest of the floor, traceflags and a valid ZOLT_DEBUG. With ZOLT_DEBUG=80,
// traceflags 0 give 80 and traceflags 90 stay 90. A value such as 200 is ignored, not cut to 100.
int32_t verbosityLevel(ZOLT_Control& ctrl) {
    const uint32_t flags = ctrl.stat_info.traceflags;
    // The comparison is unsigned and the value is capped before the cast, so flags of 0xFFFFFFFF
    // give 2147483647 and not a negative level.
    int32_t level = flags >= static_cast<uint32_t>(kVerbosityFloor)
                        ? static_cast<int32_t>(std::min<uint32_t>(flags, std::numeric_limits<int32_t>::max()))
                        : kVerbosityFloor;
    if (const auto debug = ctrl.env().environmentValue("ZOLT_DEBUG")) {
        // Text without a leading number parses as 0 and fails the lower bound, so it changes
        // nothing.
        const int32_t n = kvz::handlers::atoiValue(debug->substr(0, 255));
        if (n >= 1 && n <= kDebugMax && n > level) level = n;
    }
    return level;
}

}  // namespace

namespace kvz::handlers {

// Parses like C atoi but saturates instead of overflowing: blanks, one optional sign, then digits
// up to the first other character. "  -12x" gives -12; empty text gives 0.
int32_t atoiValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // Consumes a single sign. In "--5" the second one is no digit, so the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stops before the 64-bit value can overflow. The limit is one above the int32 maximum, so
        // that -2147483648 is still read exactly; "99999999999" stops after ten digits and is
        // clamped below.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The block size must be positive, since it is cast to unsigned. Without ROUND_ROBIN only the
// aligned allocator is installed; "8" adds a pool of 8 blocks on top of it; "0" or "abc" prints
// the warning and counts as no pool.
void installBlockAllocators(int32_t blockSize, const std::optional<std::string>& roundRobin) {
    int32_t poolBlocks = 0;
    if (roundRobin) {
        poolBlocks = atoiValue(*roundRobin);
        if (poolBlocks < 1) {
            std::fputs("WARNING: environment-variable ROUND_ROBIN is ignored", stdout);
            std::fflush(stdout);
            poolBlocks = 0;
        }
    }
    InstalledAllocators& state = installedAllocators();
    std::lock_guard lock(state.mutex);
    // A repeated configuration keeps the installed pair. The pool count is compared after the
    // fallback above, so an ignored ROUND_ROBIN equals an absent one.
    if (state.installed && state.blockSize == blockSize && state.poolBlocks == poolBlocks) return;
    auto* aligned = new OKR_AlignedAceAllocator(static_cast<uint32_t>(blockSize), kBlockHeaderLength);
    ACE_Allocator::instance(aligned);
    state.installed = true;
    state.blockSize = blockSize;
    // Set to 0 until the pool is in place. If creating the pool throws, the state still describes
    // what is installed: the aligned allocator alone.
    state.poolBlocks = 0;
    if (poolBlocks >= 1) {
        // The pool is given the aligned allocator and then replaces it as ACE's instance, so the
        // aligned one must stay alive.
        auto* pool = new OKR_AceAllocator(static_cast<uint32_t>(poolBlocks), static_cast<uint32_t>(blockSize),
                                          kBlockHeaderLength, aligned);
        ACE_Allocator::instance(pool);
        state.poolBlocks = poolBlocks;
    }
}

}  // namespace kvz::handlers

// Returns -1 without a controller or for a refused value, and the nonzero code of a failed session
// start or confirmation. A block size that fails its check ends with 0, after an ErrorMessage.
int32_t ConfigMessageHandler::handleMessage(OKR_MessageBlock& block) {
    OKR_FUNCTION_TRACE(LOG_context_, kWhere);
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    ZOLT_StatInfo& stat = ctrl.stat_info;
    ConfigMessage message;
    block.decodeMessage(message);
    {
        ConfigMessage masked = message;
        masked.setLogserverpasswd(kvz::handlers::kPasswordMask);
        kvz::handlers::requestTrace(kWhere, "ConfigMessage", masked);
    }
    // Session indexes travel in 8 bits of a task id, and a library set has one slot per stream.
    if (message.getMaxSessions() < 0 || message.getMaxSessions() > kvz::handlers::kMaxSessions)
        return refuse(ctrl, "maxSessions", message.getMaxSessions());
    if (message.getMultiplexing() < 1 || message.getMultiplexing() > kvz::handlers::kMaxMultiplexing)
        return refuse(ctrl, "multiplexing", message.getMultiplexing());

    // First lasting effect of the request; both range checks have to stay above it.
    kvz::handlers::addTrapDestinations(ctrl, message.getParts());

    trace70("maxSessions = " + number(message.getMaxSessions()));
    stat.maxSessions = message.getMaxSessions();
    trace70(std::string("compress is") + (message.getCompress() != 0 ? "true" : "false"));
    stat.compress = message.getCompress();
    trace70("multiplexing = " + number(message.getMultiplexing()));
    stat.multiplexing = message.getMultiplexing();
    trace70("traceflags = " + number(message.getTraceflags()));
    // verbosityLevel reads this further down, so it must be stored before that call.
    stat.traceflags = message.getTraceflags();
    kvz::handlers::openTraceChannel(ctrl, message.getTracePort());
    trace70("retries = " + number(message.getRetries()));
    stat.retries = message.getRetries();
    trace70("tcpwait = " + number(message.getTcpwait()));
    stat.tcpwait = message.getTcpwait();

    if (stat.database == kBackintCaller) {
        trace70("blocksize = " + number(message.getBlocksize()));
        stat.blocksize = message.getBlocksize();
    } else {
        // In a library run a block size already set wins and the request supplies only a default:
        // 262144 stays even if the message says 131072. A backint run takes the message's value
        // each time.
        if (stat.blocksize == 0) stat.blocksize = message.getBlocksize();
        trace70("blocksize  = " + number(stat.blocksize));
    }
    // Checks the chosen value, whichever source it came from. The test for zero and below is
    // needed because 0 and negative multiples leave no remainder. On this exit the settings above
    // are already stored, those below are not.
    if (stat.blocksize <= 0 || stat.blocksize % kvz::handlers::kBlockGranularity != 0) {
        std::printf("ZUQ9999D: BUFFSIZE must be multiples of %d, currently set is %d.\n",
                    kvz::handlers::kBlockGranularity, stat.blocksize);
        std::fflush(stdout);
        ErrorMessage error;
        error.setText(u"");
        ctrl.sendErrorMessage(error);
        return 0;
    }
    // Placed after the check, which guarantees a positive size, and before the sessions start.
    kvz::handlers::installBlockAllocators(stat.blocksize, ctrl.env().environmentValue("ROUND_ROBIN"));

    trace70("filestodo = " + number(message.getFilestodo()));
    stat.filestodo = message.getFilestodo();
    trace70("bytestodo = " + std::to_string(message.getBytestodo()));
    stat.bytestodo = message.getBytestodo();
    trace70("frontend = " + kvz::toMultibyte(message.getFrontend()));
    stat.frontend = message.getFrontend();
    trace70("backend = " + kvz::toMultibyte(message.getBackend()));
    stat.backend = message.getBackend();
    trace70("report = " + number(message.getReport()));
    stat.report = message.getReport();
    trace70("batch = " + number(message.getBatch()));
    stat.batch = message.getBatch();
    trace70("logserver = " + kvz::toMultibyte(message.getLogserver()));
    stat.logserver = message.getLogserver();
    trace70("logserververbosity = " + number(message.getLogserververbosity()));
    stat.logserververbosity = message.getLogserververbosity();
    trace70("logservernode = " + kvz::toMultibyte(message.getLogservernode()));
    stat.logservernode = message.getLogservernode();
    trace70("logserverpasswd = " + kvz::toMultibyte(kvz::handlers::kPasswordMask));
    stat.logserverpasswd = message.getLogserverpasswd();

    trace70("Setting BACK_RUNID to " + kvz::toMultibyte(message.getRunId()));
    // A library lives inside its host's process, whose environment other threads read: its FRONTEND
    // and BACKEND get the run id in their own environment instead.
    if (stat.database == kBackintCaller) ::setenv("BACK_RUNID", kvz::narrow(message.getRunId()).c_str(), 1);
    // Stored before the frontend runs, since runFrontend passes it on as BACK_RUNID.
    stat.runid = message.getRunId();
    trace70("redolog = " + number(message.getRedolog()));
    stat.redolog = message.getRedolog();

    const int32_t level = verbosityLevel(ctrl);
    // Takes effect from here on; the settings above were traced under the previous verbosity.
    LOG_context_->setVerbosity(level);
    trace70("verbosity = " + number(level));

    if (!stat.frontend.empty()) {
        okr_log_msgid(zuq::ZUQ2013I, LOG_context_, 0);
        // Waits for the command, so its work is finished before any session starts below. A
        // nonzero result is logged and the run continues.
        const int rc = runFrontend(ctrl);
        okr_log_msgid(zuq::ZUQ2014I, LOG_context_, 0);
        if (rc != 0) okr_log_msgid(zuq::ZUQ2010E, LOG_context_, 0);
    }
    okr_log_msgid(zuq::ZUQ2017I, LOG_context_, 0, stat.blocksize);

    // Backup sets are handed to free sessions, so these must exist before the first BackupMessage.
    // Other functions start none here.
    if (stat.type == kFunctionBackup && stat.database == kBackintCaller) {
        OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, kWhere, "Starting sessions according to ConfigMessage...");
        const int rc = kvz::handlers::kickOffAllThreads(ctrl);
        if (rc != 0) {
            okr_log_internal_error(
                LOG_context_, 0, __FILE__, __LINE__, kWhere,
                "zolt_ctrl->kickOffAllThreads() returned " + number(rc) + " (errno " + number(errno) + ")");
            return rc;
        }
        OKR_TRACE_LINE(LOG__VERBOSE, LOG_context_, kWhere, "All sessions started successfully.");
    }
    // Sent last, so a failed session start returns above without a confirmation. A library run
    // skips this and reports through the return value.
    if (stat.database == kBackintCaller) {
        trace70("Sending ConfigOkMessage...");
        const int rc = ctrl.sendConfigOkMessage();
        if (rc != 0) {
            okr_log_internal_error(
                LOG_context_, 0, __FILE__, __LINE__, kWhere,
                "zolt_ctrl->sendConfigOkMessage() returned " + number(rc) + " (errno " + number(errno) + ")");
            return rc;
        }
        trace70("ConfigOkMessage sent.");
    }
    return 0;
}
