#include "service/handlers/restore-ok-handler.h"

#include <algorithm>
#include <span>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/file-part.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "service/core/para.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(Restore_OK_MessageHandler)

namespace {

constexpr int32_t kHandlerTraceLevel = 50;
constexpr int32_t kDetailTraceLevel = 70;
constexpr int32_t kMaxObjectsPerRequest = 8;
constexpr const char* kFunction = "Restore_OK_MessageHandler::handleMessage";

}  // namespace

int32_t Restore_OK_MessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    OKR_Log_Context* log = jobLog();

    Restore_OK_Message reply;
    block.decodeMessage(reply);
    OKR_TRACE_LINE(kHandlerTraceLevel, log, kFunction, "==============================Restore_OK_Message");
    OKR_TRACE_LINE(kHandlerTraceLevel, log, kFunction,
                   u"Message block:" + std::u16string(block.encodedText()));

    const int32_t index = reply.getIdx();
    const bool inWork = std::any_of(job.restore_list.begin(), job.restore_list.end(), [index](const auto& e) {
        return e->request_index == index && e->state == STATE_IN_RESTORE;
    });
    if (!inWork) {
        // A stale or repeated reply: no session finished, nothing to hand out.
        OKR_TRACE_WARNING(
            log, kFunction,
            kvz::format("Restore_OK for request %d, which no object in work carries: ignored", index));
        return 0;
    }
    if (job.sessions > 0) --job.sessions;

    int32_t session = 0;
    const int32_t marked = job.retryRestoreFile(index, STATE_RESTORED, session);
    OKR_TRACE_LINE(kDetailTraceLevel, log, kFunction,
                   kvz::format("numfiles = %d, session = %d", marked, session));

    Fileinfo slots[kMaxObjectsPerRequest];
    std::u16string server;
    const int32_t count = job.getNextRestoreFiles(std::span<Fileinfo>(slots), server, session, -1);
    OKR_TRACE_LINE(kDetailTraceLevel, log, kFunction, kvz::format("numfiles = %d", count));

    if (job.send_perf_dyn() != 0) job.warning(zuq::ZUQ1223W);
    if (count > 0) {
        std::vector<const Fileinfo*> objects;
        for (int32_t i = 0; i < count; ++i) objects.push_back(&slots[i]);
        if (job.send_perf_agentinfostart(session, server, objects) != 0) job.warning(zuq::ZUQ1223W);
    }

    if (count == 0) {
        OKR_TRACE_LINE(kHandlerTraceLevel, log, kFunction, "********* No more files to process ********");
        RestoreEndMessage end;
        end.sendToSocket(getSocket());
        OKR_TRACE_LINE(kDetailTraceLevel, log, kFunction,
                       kvz::format("para->getsessions() = %d", job.getsessions()));
        int32_t stopRecord = 0;
        if (job.getsessions() == 0) {
            // With an object still handed out, its reply ends the run.
            if (job.countFilesInState(STATE_IN_RESTORE) == 0) {
                job.sendStop(0);
                stopRecord = job.send_perf_agentinfostop(session);
            }
        } else {
            stopRecord = job.send_perf_agentinfostop(session);
        }
        if (stopRecord != 0) job.warning(zuq::ZUQ1223W);
        return 0;
    }

    ++job.sessions;
    std::vector<ZOLT_FilePart> parts(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ZOLT_FilePart& part = parts[static_cast<size_t>(i)];
        part.setIndex(i);
        part.setFilename(slots[i].getfilename());
        part.setDescription(slots[i].getBID());
        part.setTargetName(slots[i].getTargetname());
    }
    RestoreMessage request;
    request.setParts(std::move(parts));
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.setPassword(job.getVornPassword(server));
    request.setIdx(job.stream_index);
    request.setSize(job.total_bytes);
    request.sendToSocket(getSocket());
    if (log->verbosity() >= kHandlerTraceLevel) {
        request.setPassword(u"********");
        request.encode();
        OKR_TRACE_LINE(kHandlerTraceLevel, log, kFunction, "==============================RestoreMessage");
        OKR_TRACE_LINE(kHandlerTraceLevel, log, kFunction,
                       u"Message block:" + std::u16string(request.encodedText()));
    }
    ++job.stream_index;
    return 0;
}

}  // namespace kestel
