/*
 * Builds and sends the follow-up requests that the reply handlers share, and writes the message
 * dumps. A request gets its list parts, then the node and password looked up by server name, and
 * leaves through sendTraced, which dumps it only after the send has succeeded. The inquiry and the
 * delete request check for a stopped job and report by their result whether a reply can be
 * expected; the restore request is for records its caller has already taken.
 */
#include "service/handlers/reply-support.h"

#include <utility>
#include <vector>

#include "framework/msg/request-messages.h"
#include "framework/text/format.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"

namespace kestel {

void traceMessage(OKR_Log_Context* log, std::string_view function, std::string_view className,
                  std::u16string_view text) {
    // traceReceived calls in without a test of its own, so the missing log and the level are
    // handled here.
    if (log == nullptr || log->verbosity() < kReplyTraceLevel) return;
    okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, function,
                   "==============================" + std::string(className));
    okr_trace_line(kReplyTraceLevel, __FILE__, __LINE__, log, function,
                   u"Message block:" + std::u16string(text));
}

void traceReceived(OKR_Log_Context* log, std::string_view function, std::string_view className,
                   OKR_MessageBlock& block) {
    traceMessage(log, function, className, block.encodedText());
}

void perfWarning(Para& job, int32_t result) {
    if (result != 0) job.warning(zuq::ZUQ1223W);
}

int32_t perfSession(const Para& job, int32_t session) {
    // BACKINT session 1 stays 1; for another kind of job session 0 becomes 1.
    return job.parameter.db == DB_BACKINT ? session : session + 1;
}

std::vector<ZOLT_FilePart> listParts(std::span<const Fileinfo> records, int32_t count, bool shortId) {
    // The count must lie between 0 and records.size(): a negative one would turn into a huge size
    // here, and a larger one would read past the span.
    std::vector<ZOLT_FilePart> parts(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ZOLT_FilePart& part = parts[static_cast<size_t>(i)];
        const Fileinfo& record = records[static_cast<size_t>(i)];
        // This is the position within the one request, not the request index that replies are
        // matched by.
        part.setIndex(i);
        part.setFilename(record.getfilename());
        part.setDescription(shortId ? record.getShortBID() : record.getBID());
        part.setTargetName(record.getTargetname());
    }
    return parts;
}

// The pointers lead into the caller's slots, so they hold only as long as that array does.
std::vector<const Fileinfo*> pointers(std::span<const Fileinfo> slots, int32_t count) {
    std::vector<const Fileinfo*> objects;
    for (int32_t i = 0; i < count; ++i) objects.push_back(&slots[static_cast<size_t>(i)]);
    return objects;
}

void sendRestoreRequest(Para& job, int socket, OKR_Log_Context* log, const char* function,
                        std::span<const Fileinfo> slots, int32_t count, const std::u16string& server,
                        int32_t index) {
    std::vector<ZOLT_FilePart> parts = listParts(slots, count, false);
    double total = 0;
    {
        // The lock ends with the copy, so neither the lookups below nor the send on the socket
        // runs while it is held.
        JobLock lock(job.job_mutex);
        total = job.total_bytes;
    }
    RestoreMessage request;
    request.setParts(std::move(parts));
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.setPassword(job.getVornPassword(server));
    request.setIdx(index);
    // The size is the job's total, even when the request carries only some of its objects.
    request.setSize(total);
    sendTraced(request, socket, log, function, "RestoreMessage");
}

bool sendInquiry(Para& job, int socket, const std::u16string& server, OKR_Log_Context* log) {
    constexpr const char* kFunction = "sendInquiry";
    std::vector<Fileinfo> records;
    const int32_t count = job.getInquireList(records);
    okr_trace_line(kReplyDecisionLevel, __FILE__, __LINE__, log, kFunction,
                   kvz::format("numfiles = %d", count));
    // Without a request no reply would come to drive the job on, so an empty list has to end it
    // here.
    if (count == 0 || job.stop_sent) {
        job.sendStop(0);
        return false;
    }
    std::vector<ZOLT_FilePart> parts = listParts(records, count, true);
    InquireMessage request;
    request.setParts(std::move(parts));
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.setPassword(job.getVornPassword(server));
    // An inquiry goes out under -1 and leaves the stream index alone.
    request.setIdx(-1);
    sendTraced(request, socket, log, kFunction, "InquireMessage");
    return true;
}

bool sendDeleteRequest(Para& job, int socket, const std::u16string& server, std::vector<ZOLT_FilePart> parts,
                       int32_t version, const std::u16string& prefix, OKR_Log_Context* log) {
    // The parts are dropped here; false tells the caller that no reply to this request will
    // follow.
    if (job.stop_sent) return false;
    DeleteMessage request;
    request.setParts(std::move(parts));
    request.setInt1(0);
    request.setVersion(version);
    request.setBackupIdPrefix(prefix);
    request.setServer(server);
    request.setNode(job.getVornNodename(server));
    request.setPassword(job.getVornPassword(server));
    sendTraced(request, socket, log, "sendDeleteRequest", "DeleteMessage");
    return true;
}

}  // namespace kestel
