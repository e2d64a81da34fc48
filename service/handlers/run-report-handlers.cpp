/*
 * Carries a running job's incoming reports into the job's state, its log and the performance
 * receiver. Each handler answers -1 when it has no job; otherwise it decodes its block through
 * received() and acts on the job. Progress keeps a last byte count per object and a job total,
 * both changed under the job's lock. A failed send to the performance receiver gives the warning
 * ZUQ1223W and the handler goes on.
 */
#include "service/handlers/run-report-handlers.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/reply-messages.h"
#include "framework/text/format.h"
#include "platform/os/clock.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "service/handlers/opening-requests.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Stop_OK_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(ErrorMessageHandler)
KESTEL_JOB_HANDLER_CLASS(ProgressMessageHandler)
KESTEL_JOB_HANDLER_CLASS(TraceMessageHandler)
KESTEL_JOB_HANDLER_CLASS(OpenMessageHandler)
KESTEL_JOB_HANDLER_CLASS(InfoMessageHandler)

namespace {

// Decodes the block as M and, unless quiet, writes it into the job's log.
template <class M>
M received(OKR_MessageBlock& block, OKR_Log_Context* log, const char* function, const char* className,
           bool dump = true) {
    M message;
    block.decodeMessage(message);
    if (dump) dumpMessageBlock(log, function, className, std::u16string(block.encodedText()));
    return message;
}

}  // namespace

int32_t ErrorMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;
    received<ErrorMessage>(block, jobLog(), "ErrorMessageHandler::handleMessage", "ErrorMessage");
    // This handler closes nothing itself: end time and configuration file are left to
    // Stop_OK_MessageHandler.
    para()->sendStop(0);
    return 0;
}

int32_t ProgressMessageHandler::handleMessage(OKR_MessageBlock& block) {
    static constexpr const char* kFunction = "ProgressMessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Para& job = *para();
    OKR_Log_Context* log = jobLog();
    const ProgressMessage report = received<ProgressMessage>(block, log, kFunction, "ProgressMessage");
    const double bytes = report.getBytes();
    const std::u16string name = report.getFilename();
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                   kvz::format("marker = %d, id = %d", report.getMarker(), report.getIdByte()));

    if (job.parameter.db == DB_BLAPI) job.updateFile(name, bytes);
    {
        // Each report carries the object's bytes so far: the total grows by the increase.
        JobLock lock(job.job_mutex);
        // A name seen for the first time starts at 0. Reports of 100, 250 and 200 bytes add 100,
        // 150 and nothing, so a late, smaller report can neither lower the total nor be counted
        // twice.
        double& last = job.progress_reported[name];
        if (bytes > last) {
            job.progress_bytes += bytes - last;
            last = bytes;
        }
    }
    // The lock's scope has ended here, so the send below does not run under it.
    const int32_t session = job.getFileSession(name);
    // Other databases are reported one higher: their session 0 goes out as 1.
    const int32_t reported = job.parameter.db == DB_BACKINT ? session : session + 1;
    if (job.send_perf_agent(reported, name, bytes, report.getDouble2()) != 0) job.warning(zuq::ZUQ1223W);
    // The times are booked once the object is complete; an empty one (total 0, bytes 0) is so at
    // its first report.
    if (report.getTotalSize() <= bytes) {
        job.setFileStartTime(name, static_cast<std::time_t>(report.getStartTime()));
        job.setFileEndTime(name, static_cast<std::time_t>(report.getEndTime()));
    }
    return 0;
}

int32_t TraceMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;
    Para& job = *para();
    // Passing false keeps the trace text out of the job's log; it goes to the trace file alone.
    const TraceMessage trace =
        received<TraceMessage>(block, jobLog(), "TraceMessageHandler::handleMessage", "TraceMessage", false);
    std::lock_guard<std::recursive_mutex> lock(job.trace_file.lock());
    job.writeTrace(trace.getText());
    return 0;
}

int32_t OpenMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;
    // The decoded message is dropped: the call is made for its log entry.
    received<OpenMessage>(block, jobLog(), "OpenMessageHandler::handleMessage", "OpenMessage");
    return 0;
}

int32_t InfoMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;
    Para& job = *para();
    const InfoMessage info =
        received<InfoMessage>(block, jobLog(), "InfoMessageHandler::handleMessage", "InfoMessage");
    if (job.send_perf_info(-1, info.getText()) != 0) job.warning(zuq::ZUQ1223W);
    return 0;
}

int32_t Stop_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;
    Para& job = *para();
    received<Stop_OK_Message>(block, jobLog(), "Stop_OK_MessageHandler::handleMessage", "Stop_OK_Message");
    job.end_time = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    if (job.send_perf_fin() != 0) job.warning(zuq::ZUQ1223W);
    // Set even when the send above failed.
    job.final_sent = 1;
    if (job.rc != 2) job.savezuqfile(0);
    return 0;
}

}  // namespace kestel
