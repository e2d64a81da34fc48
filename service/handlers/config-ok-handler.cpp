/*
 * Starts the job's real work once the configuration has been accepted. handleMessage decodes and
 * dumps the reply, stops there if the job is already ending, and otherwise branches on
 * parameter.bi_function and, for backup and restore, on parameter.db. Backup and restore go on in
 * dobackup, dormanbackup and dorestore. Inquire, delete and password are built here: each takes a
 * server from getFreeServer, then either sends one request on the job's socket or ends the job
 * with sendStop(0).
 */
#include "service/handlers/config-ok-handler.h"

#include <vector>

#include "framework/log/function-trace.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "service/handlers/object-requests.h"
#include "service/handlers/opening-requests.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Config_OK_MessageHandler)

namespace {

// inquire, deleteObjects and password trace under this name too, so their lines read as steps of
// handleMessage.
constexpr const char* kFunction = "Config_OK_MessageHandler::handleMessage";

}  // namespace

int32_t Config_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Config_OK_Message reply;
    block.decodeMessage(reply);
    dumpMessageBlock(log, kFunction, "Config_OK_Message", std::u16string(block.encodedText()));
    // Tested only after the reply was decoded and dumped, so a reply that arrives during the stop
    // still shows in the trace.
    if (job.stop_sent) {
        OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "the job is stopping: no request");
        return 0;
    }

    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "OK ... checking function ...");
    const int32_t db = job.parameter.db;
    const int socket = getSocket();
    switch (job.parameter.bi_function) {
        case FUNCTION_BACKUP: {
            // The braces end the lock before dobackup or dormanbackup is called, so neither runs
            // with job_mutex held from here. Both fields are cleared under one lock, so a thread
            // that takes the mutex never finds just one of them emptied.
            JobLock lock(job.job_mutex);
            job.released_server.clear();
            job.released_mgmtclass.clear();
        }
            if (db == DB_BACKINT) {
                OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "doing a backint backup...");
                dobackup(job, socket);
            } else if (db == DB_BLAPI) {
                OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "doing a blapi backup...");
                job.gendummybackupfile();
                dormanbackup(job, socket);
            } else {
                job.abortJob("unknown interface", 2, true);
            }
            break;
        case FUNCTION_RESTORE:
            if (db == DB_BACKINT) {
                OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "doing a backint restore...");
                dorestore(job, socket);
            } else if (db == DB_BLAPI) {
                OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, "doing a blapi restore...");
                // Both interfaces share dorestore; this extra step before it is the only
                // difference on the restore side.
                job.gendummyrestorefile();
                dorestore(job, socket);
            } else {
                job.abortJob("unknown interface", 2, true);
            }
            break;
        case FUNCTION_INQUIRE:
        case FUNCTION_INQUIRE_DETAIL:
            inquire(job, log);
            break;
        case FUNCTION_DELETE:
            deleteObjects(job, log);
            break;
        case FUNCTION_PASSWORD:
            password(job, log);
            break;
        // Nothing is requested for this function, but it needs its own case: without it the
        // default branch would abort the job.
        case FUNCTION_VERSION:
            break;
        default:
            job.abortJob("unknown function", 2, true);
            break;
    }
    return 0;
}

void Config_OK_MessageHandler::inquire(Para& job, OKR_Log_Context* log) {
    const std::u16string server = job.getFreeServer(true);
    std::vector<Fileinfo> slots;
    const int32_t count = job.getInquireList(slots);
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, kvz::format("numfiles = %d", count));
    // The password itself stays out of the trace; the line shows only whether one is set.
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction,
                   u"server = " + server + u", node = " + job.getVornNodename(server) +
                       (job.getVornPassword(server).empty() ? u", password = " : u", password = ********"));
    // An empty list has to leave here, because slots[0] is read further down.
    if (count == 0) {
        job.sendStop(0);
        return;
    }
    InquireMessage request;
    request.setParts(slotParts(slots, count, [](ZOLT_FilePart& part, const Fileinfo& slot) {
        part.setFilename(slot.getfilename());
        part.setDescription(slot.getShortBID());
    }));
    addressRequest(job, request, server);
    // The index of the first slot stands for the whole request; those of the other slots are not
    // sent.
    request.setIdx(slots[0].request_index);
    request.sendToSocket(getSocket());
    // Dumped after sending, so a send that throws leaves no dump of a request that did not go out.
    dumpSentMessage(log, kFunction, "InquireMessage", request);
}

void Config_OK_MessageHandler::deleteObjects(Para& job, OKR_Log_Context* log) {
    const int32_t listed = job.readdeletefile(job.parameter.in_file);
    const std::u16string server = job.getFreeServer(true);
    std::vector<Fileinfo> slots;
    // A delete file that yields nothing, or a negative result, skips getDeleteList and counts as
    // zero, which ends the job just below.
    const int32_t count = listed > 0 ? job.getDeleteList(slots) : 0;
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, kvz::format("numfiles = %d", count));
    if (count == 0) {
        job.sendStop(0);
        return;
    }
    DeleteMessage request;
    request.setParts(slotParts(slots, count, [](ZOLT_FilePart& part, const Fileinfo& slot) {
        // Unlike in inquire, the parts carry only the backup ID and no file name.
        part.setDescription(slot.getShortBID());
    }));
    addressRequest(job, request, server);
    request.sendToSocket(getSocket());
    dumpSentMessage(log, kFunction, "DeleteMessage", request);
}

void Config_OK_MessageHandler::password(Para& job, OKR_Log_Context* log) {
    const std::u16string server = job.getFreeServer(true);
    OKR_TRACE_LINE(kReplyDecisionLevel, log, kFunction, u"server = " + server);
    // There is no list to count here, so an empty server name is what means there is nothing to
    // ask for.
    if (server.empty()) {
        job.sendStop(0);
        return;
    }
    PasswordMessage request;
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.sendToSocket(getSocket());
    dumpSentMessage(log, kFunction, "PasswordMessage", request);
}

}  // namespace kestel
