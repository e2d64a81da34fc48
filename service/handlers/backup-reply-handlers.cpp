#include "service/handlers/backup-reply-handlers.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "service/core/para.h"
#include "service/handlers/opening-requests.h"
#include "service/handlers/reply-support.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Backup_OK_MessageHandler)
KESTEL_JOB_HANDLER_CLASS(Backup_Err_MessageHandler)

namespace {

constexpr const char* kNoMoreFiles = "********* No more files to process ********";
constexpr const char* kStillStoring = "we have still files storing -> Doing nothing.";

bool carriesObjectsInWork(const Para& job, int32_t index) {
    return std::any_of(job.backup_list.begin(), job.backup_list.end(), [index](const auto& r) {
        return r->request_index == index && r->state == STATE_IN_BACKUP;
    });
}

bool everyObjectSaved(const Para& job) {
    return std::all_of(job.backup_list.begin(), job.backup_list.end(),
                       [](const auto& r) { return r->state == STATE_SAVED; });
}

// The session's next request: up to a request's worth of waiting objects, a server and a
// class for them, the performance records and the BackupMessage. `index` is the request's
// index (-1: the stream index), `descriptionIndex` the index its description carries. True
// when the request went out.
bool sendNextRequest(Para& job, int socket, OKR_Log_Context* log, const char* function, int32_t session,
                     int32_t index, int32_t descriptionIndex) {
    std::vector<Fileinfo> slots(static_cast<size_t>(std::max(job.getMultiplexedFiles(), 0)));
    const int32_t count =
        job.getNextFiles(std::span<Fileinfo>(slots), std::u16string(), std::u16string(), session, index);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                   kvz::format("numfiles = %d, session = %d", count, session));
    std::u16string server, mgmtclass, description;
    bool chosen = false;
    if (count > 0) {
        const int32_t copy = slots[0].copy;
        chosen = job.getServerAndMgmtclass(server, mgmtclass, copy);
        if (chosen) {
            description = job.make_description(server, mgmtclass, copy, descriptionIndex);
            job.assignServerAndMgmtclass(std::span<const Fileinfo>(slots), count, session, server, mgmtclass);
        } else {
            // No server and class now: the objects wait for another session or the job's end.
            okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                           "no server and management class for the next request");
            job.returnFiles(std::span<const Fileinfo>(slots), count);
        }
    }
    perfWarning(job, job.send_perf_dyn());
    if (count == 0 || !chosen) return false;

    std::vector<const Fileinfo*> objects;
    for (int32_t i = 0; i < count; ++i) objects.push_back(&slots[static_cast<size_t>(i)]);
    perfWarning(job, job.send_perf_agentinfostart(perfSession(job, session), server, objects));

    ++job.sessions;
    BackupMessage request =
        makeBackupRequest(job, slots, count, description, server, mgmtclass, slots[0].request_index);
    sendTraced(request, socket, log, function, "BackupMessage");
    return true;
}

// The request the reply answers, given back: its objects' new state, its session and class.
// The session number of the request; false (nothing changed) when no object in work carries
// the index.
bool closeRequest(Para& job, OKR_Log_Context* log, const char* function, const char* reply, int32_t index,
                  int32_t state, int32_t& session, int32_t mark = 0, const std::u16string& file = {}) {
    if (!carriesObjectsInWork(job, index)) {
        okr_trace_warning(
            __FILE__, __LINE__, log, function,
            kvz::format("%s for request %d, which no object in work carries: ignored", reply, index));
        return false;
    }
    if (job.sessions > 0) --job.sessions;
    std::u16string server, mgmtclass;
    session = -1;
    const int32_t marked = job.retryFile(index, state, server, mgmtclass, session, mark, file);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                   kvz::format("request %d: %d objects, session %d", index, marked, session));
    job.releaseSession(server);
    job.releaseMgmtclass(server, mgmtclass);
    return true;
}

// Deletes the backup versions the profile no longer keeps, on the first server; the delete
// replies walk the others.
void deleteOldVersions(Para& job, int socket, OKR_Log_Context* log, const char* function) {
    job.resetServerSessions();
    const std::u16string server = job.getFreeServer(true);
    const int32_t version = job.getDelVersion();
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, function,
                   kvz::format("version %d, keep %d: deleting versions up to %d on ",
                               job.parameter.akt_version, job.parameter.max_versions, version) +
                       kvz::narrow(server));
    sendDeleteRequest(job, socket, server, {}, version, job.getBackupIdPrefix(), log);
}

}  // namespace

int32_t Backup_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Backup_OK_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Backup_OK_Message reply;
    block.decodeMessage(reply);
    traceReceived(log, kFunction, "Backup_OK_Message", block);

    int32_t session = -1;
    if (!closeRequest(job, log, kFunction, "Backup_OK", reply.getIdx(), STATE_SAVED, session)) return 0;

    if (sendNextRequest(job, getSocket(), log, kFunction, session, -1, job.stream_index)) {
        ++job.stream_index;
        return 0;
    }
    okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, kFunction, kNoMoreFiles);

    // The session has ended.
    if (job.getsessions() > 0) {
        okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction, kStillStoring);
        perfWarning(job, job.send_perf_agentinfostop(perfSession(job, session)));
    } else if (job.parameter.new_version && job.rc != 2 && job.getDelVersion() > 0 && everyObjectSaved(job) &&
               !job.stop_sent) {
        deleteOldVersions(job, getSocket(), log, kFunction);
    } else if (job.countFilesInState(STATE_IN_BACKUP) == 0) {
        okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction,
                       "trying to send a StopMessage.");
        perfWarning(job, job.send_perf_agentinfostop(perfSession(job, session)));
        job.sendStop(0);
    } else {
        okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction, kStillStoring);
    }
    return 0;
}

int32_t Backup_Err_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    constexpr const char* kFunction = "Backup_Err_MessageHandler::handleMessage";
    if (para() == nullptr) return -1;
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Backup_Err_Message reply;
    block.decodeMessage(reply);
    traceReceived(log, kFunction, "Backup_Err_Message", block);

    const int32_t index = reply.getIdx();
    int32_t session = -1;
    // The named object's outcome by the reply's mark (framework/msg/file-outcome.h): one given up
    // goes alone, its partners again without a try counted.
    if (!closeRequest(job, log, kFunction, "Backup_Err", index, STATE_WAITING_BACKUP, session,
                      reply.getInt2(), reply.getFilename()))
        return 0;

    // The objects put back go out again under the failed request's index.
    if (sendNextRequest(job, getSocket(), log, kFunction, session, index, index)) return 0;
    okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, kFunction, kNoMoreFiles);
    if (job.getsessions() == 0 && job.countFilesInState(STATE_IN_BACKUP) == 0) job.sendStop(0);
    return 0;
}

}  // namespace kestel
