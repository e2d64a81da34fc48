#include "engine/handlers/restore-message-handler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/handlers/run-operations.h"
#include "engine/handlers/stop-message-handler.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/file-outcome.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "framework/task/backup-id-tools.h"
#include "framework/task/ds64.h"
#include "storage/run/run-session.h"

namespace {

const OKR_HandlerRegistrar<RestoreMessageHandler> registrar("RestoreMessageHandler");

constexpr const char* kWhere = "RestoreMessageHandler::handleMessage()";

void trace70(const std::string& text) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, text);
}

// Removes the not-found entries that name an inquired file and reports the others (message 196).
void settleNotFound(ZOLT_Control& ctrl) {
    std::lock_guard lock(ctrl.run_list_mutex);
    FileList& notFound = *ctrl.notfound_list;
    for (const auto& found : ctrl.inquire_list->items()) {
        std::vector<const FileElement*> named;
        for (const auto& e : notFound.items())
            if (e->filename == found.description->fileName()) named.push_back(e.get());
        for (const FileElement* e : named) {
            trace70("removed entry " + kvz::toMultibyte(e->filename));
            notFound.remove(e);
        }
    }
    for (const auto& e : notFound.items()) kvz::handlers::reportNotFound(e->filename);
    notFound.clear();
}

// The inquiry made one description per restore target: the one to take restores into `target`
// (a file asked for in two folders has two).
bool restoresInto(const OKR_Object_Description& od, const std::u16string& target) {
    if (target.empty()) return true;
    const std::u16string& path = od.savename();
    return path.size() > target.size() + 1 && path.compare(0, target.size(), target) == 0 &&
           path[target.size()] == u'/' && path.find(u'/', target.size() + 1) == std::u16string::npos;
}

// The version of the file to restore, or null: for a backup id with a copy number the last one
// whose description is that id; else the first (greatest) one whose description begins with the
// requested backup id, or with any when only a prefix is asked for. Of the versions of one
// backup id the newest stored counts.
OKR_Object_Description* matchVersion(const InquireList& found, const std::u16string& server,
                                     const ZOLT_FilePart& part) {
    const std::u16string& file = part.getFilename();
    const std::u16string& bid = part.getDescription();
    constexpr size_t kBackupIdLength = 16;
    const bool redolog = GetBIDCopyNumber(bid) > 0;
    trace70(redolog ? "Doing redolog restore." : " Doing normal restore");
    const bool named = bid.size() >= kBackupIdLength;
    OKR_Object_Description* taken = nullptr;
    for (size_t i = 0; i < found.size(); ++i) {
        OKR_Object_Description& od = found.at(i);
        if (found.server(i) != server || od.fileName() != file || found.shadowed(i) ||
            !restoresInto(od, part.getTargetName()))
            continue;
        if (!redolog) {
            if (named && od.description().compare(0, bid.size(), bid) != 0) continue;
            return &od;
        }
        if (od.description() == bid) taken = &od;
    }
    return taken;
}

// The set of the server holding the description's multiplexed object, completed for the request in
// a copy of its own: two requests may read one stored set at the same time (one file into two
// folders), and each must keep its own objects and index.
// A backup commits its data object and then its stubs, so a stub's set is stored before it. Jobs of
// several services in one second give their sets one name and description: of those, the one
// stored last before the stub is its own; one stored later belongs to another backup. (When another
// backup's set is stored between a set and its stubs, the stored objects cannot tell the two apart.)
ObjSetDescr* completeSet(ZOLT_Control& ctrl, const std::u16string& server, const OKR_Object_Description& od,
                         OKR_Object_Description** objects, int32_t count, int32_t index) {
    InquireSetList& sets = *ctrl.inquire_set_list;
    const std::u16string mux = MakeMuxName(od);
    const uint64_t stub = ds64_value(od.object_id());
    ObjSetDescr* result = nullptr;
    ObjSetDescr* before = nullptr;
    for (size_t i = 0; i < sets.size(); ++i) {
        ObjSetDescr& set = sets.at(i);
        if (sets.server(i) != server || set.mux_filename() != mux || set.description() != od.description())
            continue;
        result = &set;
        const uint64_t id = ds64_value(set.object_id());
        if (id < stub && (!before || id > ds64_value(before->object_id()))) before = &set;
    }
    if (before) result = before;
    if (!result) return nullptr;
    auto completed =
        std::make_unique<ObjSetDescr>(objects, count, result->mclass(), mux, result->description(), index);
    completed->set_object_id(result->object_id());
    completed->set_sumSize(result->sumSize());
    trace70("found an object set description");
    std::lock_guard lock(ctrl.run_list_mutex);
    ctrl.request_sets.push_back(std::move(completed));
    return ctrl.request_sets.back().get();
}

// One Restore_Err per file of the request, as the control task answers a failed set: the service
// counts the first and passes over the others, so none of them stays due for a later failure.
// `mark` is each file's outcome (framework/msg/file-outcome.h): kObjectGivenUp when the stored
// object is not there, a lasting fault that no retry mends.
void fail(ZOLT_Control& ctrl, int32_t index, const char16_t* text, const std::vector<ZOLT_FilePart>& parts,
          int32_t mark = kvz::outcome::kPlainFailure) {
    OKR_TRACE_WARNING(LOG_context_, kWhere, std::string_view("No ObjSetDesc found."));
    Restore_Err_Message err;
    err.setIdx(index);
    err.setText1(text);
    err.setInt2(mark);
    if (parts.empty()) ctrl.sendRestoreErrMessage(err);
    for (const ZOLT_FilePart& part : parts) {
        err.setText2(part.getFilename());
        ctrl.sendRestoreErrMessage(err);
    }
}

}  // namespace

int32_t RestoreMessageHandler::handleMessage(OKR_MessageBlock& block) {
    OKR_FUNCTION_TRACE(LOG_context_, kWhere);
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    try {
        settleNotFound(ctrl);
        RestoreMessage message;
        block.decodeMessage(message);
        {
            RestoreMessage masked = message;
            masked.setPassword(kvz::handlers::kPasswordMask);
            kvz::handlers::requestTrace(kWhere, "RestoreMessage", masked);
        }
        ctrl.stat_info.bytestodo = message.getSize();
        const auto& parts = message.getParts();
        const std::u16string& server = message.getServer();
        const int32_t index = message.getIdx();
        if (parts.empty()) {
            fail(ctrl, index, u"No Mux file found.", parts);
            throw CTRL_Exception(-1, "No mux file found.");
        }
        if (!validServerName(server)) {
            fail(ctrl, index, u"No Mux file found.", parts);
            throw CTRL_Exception(-1, "Invalid server name.");
        }
        const auto count = static_cast<int32_t>(parts.size());
        // Every file must have its version before anything changes: no empty slot reaches a
        // pipeline.
        std::vector<OKR_Object_Description*> matched;
        for (const ZOLT_FilePart& part : parts) {
            matched.push_back(matchVersion(*ctrl.inquire_list, server, part));
            if (!matched.back()) {
                fail(ctrl, index, u"No Mux file found.", parts);
                throw CTRL_Exception(-1, "No object description found.");
            }
        }
        auto owned = std::make_unique<OKR_Object_Description*[]>(static_cast<size_t>(count));
        OKR_Object_Description** objects = owned.get();
        {
            std::lock_guard lock(ctrl.run_list_mutex);
            ctrl.set_object_arrays.push_back(std::move(owned));
        }
        ObjSetDescr* set = nullptr;
        for (int32_t i = 0; i < count; ++i) {
            OKR_Object_Description* od = matched[static_cast<size_t>(i)];
            objects[i] = od;
            trace70("found an object description for file " + kvz::toMultibyte(od->fileName()));
            if (!set) {
                trace70("Searching for an object set description.");
                set = completeSet(ctrl, server, *od, objects, count, index);
                if (set)
                    for (int32_t j = 0; j < i; ++j) objects[j]->set_parent(set);
            }
            od->set_parent(set);
            trace70("setting operation index on object description.");
            od->set_operation_index(index);
            od->set_objectNumber(ctrl.dyn_info.numberObject(*od));
            {
                std::lock_guard lock(ctrl.run_list_mutex);
                ctrl.file_list->insert(
                    std::make_unique<FileElement>(od->fileName(), od->description().substr(0, 16)));
            }
            kvz::handlers::logObjectInProcess(ctrl, *od, static_cast<double>(od->fl_size()), server);
        }
        if (!set) {
            for (int32_t i = 0; i < count; ++i) {
                const OKR_Object_Description& od = *objects[i];
                if (!toldMissing_.insert(od.fileName() + u"\n" + od.description()).second) continue;
                okr_log_msgid(zuq::ZUQ5009E, LOG_context_, 0, MakeMuxName(od), od.description(), server,
                              od.fileName());
            }
            // The data object is gone: each file of the request is lost alone, at once.
            fail(ctrl, index, u"No Mux file found.", parts, kvz::outcome::kObjectGivenUp);
            throw CTRL_Exception(-1, "No mux file found.");
        }
        const OKR_Vorn::Session_Description sd = kvz::handlers::transferSession(
            message.getNode(), OKR_Vorn::String_NULL(), message.getPassword(), server);
        ctrl.stat_info.multiplexing = objects[0]->numMultiplex();
        trace70("setting multiplexing to " + std::to_string(ctrl.stat_info.multiplexing));
        ctrl.stat_info.compress = objects[0]->rlCompression();
        trace70("setting compression to " + std::to_string(ctrl.stat_info.compress));
        trace70("ok. sessions are beeing started up.");
        kvz::handlers::kickOffOneSession(ctrl);
        trace70("sessions start up done....");
        trace70("trying to send the descriptions to the stream");
        kvz::handlers::sendDescription(ctrl, set, sd);
        trace70("done. Leaving Message handler...");
        return 0;
    } catch (const CTRL_Exception& e) {
        // Answered with Restore_Err: the request fails alone.
        trace70("Exception : " + e.narrowText());
        ctrl.setError(2);
        return 0;
    } catch (const std::exception& e) {
        okr_log_msgid(zuq::ZUQ9001E, LOG_context_, 0, std::string(e.what()));
    } catch (...) {
        trace70("Unknown Exception.");
    }
    return -1;
}
