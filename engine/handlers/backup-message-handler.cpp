/*
 * Turns a backup request into an object set and passes the work to the sessions. The description
 * and server name are checked first, so a bad request leaves before the run's lists change. After
 * that, a backint run describes its files and lists them before the set is handed over, while a
 * library run parks a set of empty slots in bkp_list and returns its position. Block size,
 * multiplexing and compression are read from the controller's stat_info, which
 * ConfigMessageHandler fills, so the configuration has to be handled before the first backup.
 */
#include "engine/handlers/backup-message-handler.h"

#include <mutex>
#include <stdexcept>

#include "engine/handlers/run-operations.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/request-messages.h"
#include "framework/task/backup-id-tools.h"
#include "framework/task/ds64.h"
#include "storage/run/filespace-state.h"
#include "storage/run/request-limits.h"
#include "storage/run/run-session.h"

namespace {

// Its constructor runs during static initialization, before a request can arrive. Nothing refers
// to the object by name, yet it has to stay for that constructor call.
const OKR_HandlerRegistrar<BackupMessageHandler> registrar("BackupMessageHandler");

constexpr const char* kWhere = "BackupMessageHandler::handleMessage()";
constexpr size_t kBackupIdLength = 16;

// Returns a raw pointer that backintObjectSet stores in the set's array. The set is passed in as
// parent while its array is still being filled, so its other objects must not be read here.
OKR_Object_Description* fileDescription(ZOLT_Control& ctrl, const BackupMessage& m, const ZOLT_FilePart& part,
                                        int32_t position, ObjSetDescr* set) {
    const int64_t size = static_cast<int64_t>(part.getSize());
    auto* od = new OKR_Object_Description(
        ds64_from_int64(size), m.getMgmtClass(), stubName(part.getFilename(), StubCaller::Backint),
        part.getFilename(), m.getDescription(), dsStruct64_t{0, 0}, OKR_Object_Description::RestoreOrder{});
    od->set_parent(set);
    od->set_operation_index(m.getIdx());
    // Advances the controller's running number, so it is called once per object, and the order of
    // the file parts decides the numbering.
    od->set_objectNumber(ctrl.dyn_info.numberObject(*od));
    ObjInfo& info = od->objectInfo();
    info.imuxIndex = m.getIdx();
    info.iBlockSizeDisk = ctrl.stat_info.blocksize;
    info.iBlockSizeVorn = ctrl.stat_info.blocksize;
    info.iNumMultiplex = ctrl.stat_info.multiplexing;
    info.iRlCompression = ctrl.stat_info.compress;
    info.attributes.fl_size = size;
    info.iFileNum = position;
    return od;
}

}  // namespace

namespace kvz::handlers {
ObjSetDescr* backintObjectSet(ZOLT_Control& ctrl, const BackupMessage& message) {
    const auto& parts = message.getParts();
    const auto count = static_cast<int32_t>(parts.size());
    // The trailing parentheses set the slots to null. A request without parts still gets an array
    // of one null slot, while the set is told a count of 0. The loop below fills this array after
    // the set is built, so it relies on the set using the same array.
    auto** objects = new OKR_Object_Description*[static_cast<size_t>(count > 0 ? count : 1)]();
    auto* set = new ObjSetDescr(objects, count, message.getMgmtClass(),
                                MakeMuxName(message.getDescription(), message.getIdx()),
                                message.getDescription(), message.getIdx());
    // Added up as a double and converted once after the loop; whole byte counts stay exact up to
    // 2^53.
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const ZOLT_FilePart& part = parts[static_cast<size_t>(i)];
        objects[i] = fileDescription(ctrl, message, part, i, set);
        sum += part.getSize();
    }
    set->set_sumSize(ds64_from_int64(static_cast<int64_t>(sum)));
    return set;
}
}  // namespace kvz::handlers

int32_t BackupMessageHandler::handleMessage(OKR_MessageBlock& block) {
    OKR_FUNCTION_TRACE(LOG_context_, kWhere);
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    BackupMessage message;
    block.decodeMessage(message);
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, "Got BackupMessage.");
    {
        // The trace gets a copy with the password masked; the original keeps the real one, which
        // the session description and the file-space start below need.
        BackupMessage masked = message;
        masked.setPassword(kvz::handlers::kPasswordMask);
        kvz::handlers::requestTrace(kWhere, "BackupMessage", masked);
    }
    const std::u16string& description = message.getDescription();
    // Counts UTF-16 units: 15 throws, 16 passes. It runs before the server check, so a request
    // failing both ends in the exception and not in an ErrorMessage.
    if (description.size() < kBackupIdLength) throw std::out_of_range("BackupMessage description too short");
    const std::u16string& server = message.getServer();
    if (!validServerName(server)) {
        okr_log_internal_error(LOG_context_, 0, __FILE__, __LINE__, kWhere,
                               "invalid server name " + kvz::toMultibyte(server));
        ErrorMessage error;
        error.setText(u"");
        ctrl.sendErrorMessage(error);
        return -1;
    }
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, "Setting up object set description.");
    const bool backint = ctrl.stat_info.database == kBackintCaller;
    ObjSetDescr* set = nullptr;
    int32_t result = 0;
    if (backint) {
        // Runs before the set is built. A nonzero result is reported to the service, but the
        // request goes on.
        if (kvz::handlers::callHostSetFileOnline(ctrl, message.getParts()) != 0) {
            ErrorMessage error;
            error.setText(u"");
            ctrl.sendErrorMessage(error);
        }
        set = kvz::handlers::backintObjectSet(ctrl, message);
        for (int32_t i = 0; i < set->numObjects(); ++i) {
            const OKR_Object_Description& od = *set->object(i);
            {
                // Held for the insert alone and released before the logging call, so other users
                // of the list wait briefly. The files are listed before sendDescription hands the
                // set to a session.
                std::lock_guard lock(ctrl.run_list_mutex);
                ctrl.file_list->insert(std::make_unique<FileElement>(od.fileName(), description));
            }
            kvz::handlers::logObjectInProcess(ctrl, od, message.getParts()[static_cast<size_t>(i)].getSize(),
                                              server);
        }
    } else {
        // One slot per multiplexed stream; only the entry's stream, in slot 0, is counted.
        const int32_t slots = ctrl.stat_info.multiplexing > 0 ? ctrl.stat_info.multiplexing : 1;
        auto** objects = new OKR_Object_Description*[static_cast<size_t>(slots)]();
        set = new ObjSetDescr(objects, 1, message.getMgmtClass(), MakeMuxName(description, message.getIdx()),
                              description, message.getIdx());
        ctrl.bkp_list->push_back(ObjSetEntry{set, 0});
        // Position of the entry just added: 0 for the first set, 2 for the third. It stays valid
        // only while no earlier entry is removed.
        result = static_cast<int32_t>(ctrl.bkp_list->size() - 1);
    }

    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, "Setting up session description for VORN.");
    const OKR_Vorn::Session_Description sd =
        kvz::handlers::transferSession(message.getNode(), u"", message.getPassword(), server);
    ZOLT_Control::FilespaceElement fs{message.getNode(), message.getPassword(), server};
    bool started = false;
    for (const auto& e : *ctrl.fs_list) started = started || e == fs;
    if (!started) {
        // Must come before the push_back, which moves the strings out of fs. If it throws, the
        // element is not recorded and a later request tries again.
        updateFSStart(fs.node, fs.password, fs.server);
        ctrl.fs_list->push_back(std::move(fs));
    }
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, kWhere, "Sending session description.");
    if (backint) {
        // A set that no session takes (none has a file stage in the disk test mode) gets no reply
        // of its own; the service is told, so that the run ends instead of waiting.
        if (kvz::handlers::sendDescription(ctrl, set, sd) != 0) {
            ErrorMessage error;
            error.setText(u"");
            ctrl.sendErrorMessage(error);
        }
    } else
        kvz::handlers::sendSessionDesc(ctrl, sd);
    return result;
}
