// The request loop, the opening exchange's receive operations, handler registration and the run
// error flag.
#include <exception>

#include "engine/control/host-callbacks.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/illegal-parameter-exception.h"
#include "framework/msg/message-stream-exception.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "pipeline/control-session.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "storage/run/result-listing.h"

namespace {

constexpr int32_t kConfigType = ConfigMessage::kType;
constexpr int32_t kBackupType = BackupMessage::kType;
constexpr int32_t kStopType = StopMessage::kType;
constexpr int32_t kErrorPType = ErrorPMessage::kType;
constexpr int kReadableRoundMs = 500;

const char* dispatchFailureText(int32_t result) {
    switch (result) {
        case -1:
            return "Invalid MessageType from Kestel.";
        case -10000:
            return "Socket Error while connecting to Kestel.";
        case -10001:
            return "No message handler registerd for message from Kestel.";
        case -10002:
            return "Internal error in dispatcher.";
        case -10003:
            return "Wrong parameter type for dispatcher.";
        default:
            return "Unknown error in dispatcher.";
    }
}

bool isInquiry(int32_t type) {
    return type == 3 || type == 6;
}

// The opening's wait ended by the service's silence (already reported).
struct Service_Silent {};

}  // namespace

int ZOLT_Control::registerMessages() {
    const char* where = "ZOLT_Control::registerMessages()";
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "dispatcher initialized");
    for (const ZOLT_RequestHandlerRow& row : handlerRows_) {
        if (!row.create && !row.createFor) continue;
        std::unique_ptr<OKR_MessageHandler> handler =
            row.createFor ? row.createFor(row.type, *this) : row.create(row.type);
        if (!handler || dispatcher.registerHandler(std::move(handler))) continue;  // a refused one is freed
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, std::string(row.className) + " registered");
    }
    return 0;
}

int ZOLT_Control::run() {
    const char* where = "ZOLT_Control::run()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    int result = 0;
    bool stopMessage = false;
    for (;;) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "waiting for a message from Kestel");
        // A stop request (thread_stop) ends the loop between its waits: nothing more runs.
        const LoopWait waited = loopStopRequested();
        if (waited == LoopWait::Stop) {
            if (stat_info.database == 6 && isInquiry(stat_info.type)) setInquireCond(2);
            return 0;
        }
        if (waited == LoopWait::Silent) {
            // service_wait has logged it and set the flag; the run's waiters end with it.
            service_lost = true;
            result = 2;
            if (isInquiry(stat_info.type)) setInquireCond(2);
            break;
        }
        int32_t rc = 0;
        bool thrown = true;
        try {
            rc = dispatchHeard();
            thrown = false;
        } catch (const OKR_MessageStreamException&) {
            service_lost = true;
            okr_log_msgid(zuq::ZUQ2004E, LOG_context_, originator());
        } catch (const OKR_IllegalParameterException&) {
            okr_log_msgid(zuq::ZUQ2005E, LOG_context_, originator());
        } catch (const std::exception& e) {
            okr_log_msgid(zuq::ZUQ9001E, LOG_context_, originator(), std::string(e.what()));
            okr_log_msgid(zuq::ZUQ2006E, LOG_context_, originator());
        } catch (...) {
            okr_log_msgid(zuq::ZUQ2006E, LOG_context_, originator());
        }
        const int32_t type = dispatcher.getDispatchedMessageType();
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "dispatched type " + std::to_string(type) + ", result " + std::to_string(rc));
        if (thrown || rc != 0) {
            // A read that failed is the connection closed or broken: told as a lost connection.
            if (rc == OKR_MessageDispatcher::kReadFailed) {
                service_lost = true;
                okr_log_msgid(zuq::ZUQ2004E, LOG_context_, originator());
            } else if (!thrown) {
                okr_log_msgid(zuq::ZUQ2006E, LOG_context_, originator());
            }
            result = 2;
            setError(2);
            // The inquiry's waiter must not outlast the loop.
            if (stat_info.database == 6 && isInquiry(stat_info.type)) setInquireCond(2);
            break;
        }
        if (type == kErrorPType) {
            setError(2);
            continue;
        }
        if (type == kStopType && stat_info.database == 5) {
            if (isInquiry(stat_info.type) && geterror() == 0) printInquiryListing();
            stopMessage = true;
            break;
        }
        if (type == kStopType && stat_info.database == 6) {
            if (isInquiry(stat_info.type)) signalInquiryWait();
            stopMessage = true;
            break;
        }
    }
    // Without the service's stop a library caller waiting for its sessions would wait for ever.
    if (!stopMessage && stat_info.database == 6) signalAllSessions();
    runBackend();
    return result;
}

void ZOLT_Control::runBackend() {
    if (stat_info.backend.empty()) return;
    okr_log_msgid(zuq::ZUQ2015I, LOG_context_, originator());
    int code = -1;
    try {
        kvz::os::ProcessOptions options;
        options.argv = {"/bin/sh", "-c", kvz::toMultibyte(stat_info.backend)};
        // A library run leaves its host's environment alone: the run id goes to the child only.
        options.environment = {"BACK_RUNID=" + kvz::narrow(stat_info.runid)};
        code = kvz::os::ChildProcess::start(options).wait();
    } catch (const std::exception& e) {
        OKR_TRACE_WARNING(LOG_context_, "ZOLT_Control::run()",
                          std::string("BACKEND not started: ") + e.what());
    }
    okr_log_msgid(zuq::ZUQ2016I, LOG_context_, originator());
    if (code != 0) okr_log_msgid(zuq::ZUQ2011E, LOG_context_, originator());
}

int ZOLT_Control::recvConfigMessage() {
    const int result = receiveOpening(kConfigType, "ZOLT_Control::recvConfigMessage()", false);
    stat_info.setStatus(result == 0 ? 1 : 0);
    return result;
}

int ZOLT_Control::recvBackupMessage() {
    return receiveOpening(kBackupType, "ZOLT_Control::recvBackupMessage()", true);
}

void ZOLT_Control::waitForRequest(Service_Wait::TimePoint since, std::string_view operation) {
    if (!portal.valid()) return;  // the dispatcher reports the unusable connection
    while (!kvz::os::waitReadable(portal.fd(), kReadableRoundMs)) {
        if (service_wait.timedOut(since, operation)) throw Service_Silent{};
    }
}

int32_t ZOLT_Control::dispatchHeard() {
    service_wait.heard();
    const Service_Wait::Work handling(service_wait);
    return dispatcher.dispatch(portal.fd());
}

int ZOLT_Control::receiveOpening(int32_t awaitedType, std::string_view operation, bool yieldHandlerResult) {
    OKR_FUNCTION_TRACE(LOG_context_, operation);
    int result = 0;
    try {
        int32_t type = -1;
        int32_t rc = 0;
        do {
            waitForRequest(kvz::clock().monotonicNow(), operation);
            rc = dispatchHeard();
            if (rc < 0) throw CTRL_Exception(-1, dispatchFailureText(rc));
            type = dispatcher.getDispatchedMessageType();
            if (type == kErrorPType) throw CTRL_Exception(-1, "Got ErrorPMessage.");
        } while (type != awaitedType && type != kStopType);
        if (type == kStopType) {
            result = -1;  // the service stopped the run instead
        } else if (yieldHandlerResult) {
            result = rc;
        }
    } catch (const Service_Silent&) {
        result = -1;  // logged, and the flag set, by service_wait
    } catch (const CTRL_Exception& e) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, operation, e.narrowText());
        result = -1;
    } catch (...) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, operation,
                               "unknown exception from readFromSocket");
        setError(2);
        result = -1;
    }
    return result;
}

void ZOLT_Control::setError(int32_t errorFlag) {
    if (errorFlag == 0) {
        errorFlag_.store(0);
        return;
    }
    if (errorFlag < 0) return;
    // The flag only rises during a run, so a lesser error never hides a failure.
    int32_t current = errorFlag_.load();
    while (current < errorFlag && !errorFlag_.compare_exchange_weak(current, errorFlag)) {
    }
    // The flag is stored first, so a reader that sees the end of the data also sees the failure.
    if (errorFlag == 2 && (stat_info.database == 6 || stat_info.database == 2) && stat_info.type == 2)
        endRestoreOperations();
}

// The inquiry's answer for the backint host: "#BACKUP" and "#NOTFOUND" lines from the run's lists.
void ZOLT_Control::printInquiryListing() {
    RunContext run;
    run.file_list = file_list.get();
    run.inquire_list = inquire_list.get();
    run.caller_kind = stat_info.database;
    run.function = stat_info.type;
    run.host_list_output = [this](const std::u16string& line) { callHostListOutput(*this, line); };
    std::lock_guard lock(run_list_mutex);
    if (run.file_list && run.inquire_list) printFiles(run);
}

void ZOLT_Control::signalInquiryWait() {
    setInquireCond(1);
}

void ZOLT_Control::endRestoreOperations() {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return;
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i) {
        // A queue count is a delivered block; only a failed put is worth the warning.
        if (sessions[i] && sessions[i]->end_operation() < 0)
            OKR_TRACE_WARNING(LOG_context_, "ZOLT_Control::setError()", "Sending END_OPERATION failed.");
    }
}

ZOLT_Control::LoopWait ZOLT_Control::loopStopRequested() {
    if (loop_stop.load()) return LoopWait::Stop;
    if (!portal.valid()) return LoopWait::Request;  // the dispatcher reports the unusable connection
    // Every run waits on its service by the one rule (service_wait); a busy session is work.
    const Service_Wait::TimePoint since = kvz::clock().monotonicNow();
    try {
        while (!kvz::os::waitReadable(portal.fd(), kReadableRoundMs)) {
            if (loop_stop.load()) return LoopWait::Stop;
            if (service_wait.timedOut(since, "ZOLT_Control::run()")) return LoopWait::Silent;
        }
    } catch (const std::exception&) {
        return LoopWait::Request;  // the dispatcher reports it
    }
    return loop_stop.load() ? LoopWait::Stop : LoopWait::Request;
}
