#include "engine/handlers/delete-message-handler.h"

#include <algorithm>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/task/backup-id-tools.h"
#include "storage/run/delete-query.h"

namespace {

const OKR_HandlerRegistrar<DeleteMessageHandler> registrar("DeleteMessageHandler");

ObjIdElement stubElement(const OKR_Object_Description& od) {
    return ObjIdElement{od.object_id(), od.description(), od.fileName(), 0};
}

ObjIdElement setElement(const ObjSetDescr& set) {
    return ObjIdElement{set.object_id(), set.description(), set.mux_filename(), 1};
}

// A delete run's part that found neither a stub nor a data object: its own line, and the run
// ends with a warning.
void warnEmptyParts(ZOLT_Control& ctrl, const DeleteMessage& message, const ObjIdList& deleted) {
    for (const ZOLT_FilePart& part : message.getParts()) {
        const std::u16string& id = part.getDescription();
        const bool any = std::any_of(deleted.begin(), deleted.end(), [&](const ObjIdElement& e) {
            return e.text1.compare(0, id.size(), id) == 0 &&
                   (e.kind == 1 || part.getFilename().empty() || e.text2 == part.getFilename());
        });
        if (any) continue;
        okr_log_msgid(zuq::ZUQ5011W, LOG_context_, 0, id.empty() ? part.getFilename() : id,
                      message.getServer());
        ctrl.setError(1);
    }
}

}  // namespace

namespace kvz::handlers {
bool versionToDelete(std::u16string_view description, int32_t highest) {
    const int32_t seq = GetBIDSeq(description);
    return seq > 0 && seq <= highest;
}
}  // namespace kvz::handlers

int32_t DeleteMessageHandler::handleMessage(OKR_MessageBlock& block) {
    const char* where = "DeleteMessageHandler::handleMessage()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    DeleteMessage message;
    block.decodeMessage(message);
    const int32_t function = ctrl.stat_info.type;
    if (function != kFunctionDelete)
        okr_log_msgid(zuq::ZUQ2009I, LOG_context_, 0, message.getVersion(), message.getServer());

    RunContext run = kvz::handlers::runContext(ctrl);
    const int rc = queryVlq(message, run);
    InquireList& stubs = *ctrl.inquire_list;
    InquireSetList& sets = *ctrl.inquire_set_list;
    const std::u16string& server = message.getServer();
    if (function == kFunctionDelete || function == kFunctionBackup) {
        // Object ids hold only on the server that gave them; after a failed query the lists may
        // hold a partial answer, which is not acted on. A refused request, a failed query and a
        // refused deletion fail the run; each has told its cause.
        bool failed = rc != 0;
        if (!failed) {
            const bool all = function == kFunctionDelete;
            const int32_t highest = message.getVersion();
            ObjIdList stubList;
            ObjIdList setList;
            for (size_t i = 0; i < stubs.size(); ++i) {
                if (stubs.server(i) == server &&
                    (all || kvz::handlers::versionToDelete(stubs.at(i).description(), highest)))
                    stubList.push_back(stubElement(stubs.at(i)));
            }
            for (size_t i = 0; i < sets.size(); ++i) {
                if (sets.server(i) == server &&
                    (all || kvz::handlers::versionToDelete(sets.at(i).description(), highest)))
                    setList.push_back(setElement(sets.at(i)));
            }
            // One list, every stub before every data object, in transactions of the server's size:
            // a delete that stops anywhere leaves each file whole or gone, and the next delete of
            // the id reaches the data objects of the stubs already gone (queryVlq).
            stubList.insert(stubList.end(), setList.begin(), setList.end());
            if (!stubList.empty() && deleteObjects(stubList, message) != 0) failed = true;
            if (all && !failed) warnEmptyParts(ctrl, message, stubList);
        }
        if (failed) ctrl.setError(2);
        stubs.clear();
        sets.clear();
    } else {
        okr_log_msgid(zuq::ZUQ9001E, LOG_context_, 0,
                      std::string("Mission Impossible ! in DeleteMessageHandler"));
    }
    Delete_OK_Message reply;
    reply.setIdx(0);
    kvz::handlers::sendDirect(ctrl, reply);
    return 0;
}
