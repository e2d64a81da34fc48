/*
 * Answers the service's question about which stored versions exist for the files of a request.
 * handleMessage runs queryVlq, which fills the controller's inquire_list, and then replies
 * according to the run's function. In a restore run sendInquireForRestore walks that list, sends
 * the hits and notes the misses in notfound_list, which the restore handler settles later.
 * file_list must stay filled until that walk is over.
 */
#include "engine/handlers/inquire-message-handler.h"

#include <mutex>

#include "engine/control/control-mutexes.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/handler-registry.h"
#include "framework/msg/reply-messages.h"
#include "framework/task/backup-id-tools.h"
#include "storage/run/inquire-query.h"
#include "storage/run/request-limits.h"

namespace {

const OKR_HandlerRegistrar<InquireMessageHandler> registrar("InquireMessageHandler");

constexpr size_t kBackupIdLength = 16;
constexpr char16_t kQueryError[] = u"*** ERROR in queryVlq() ***";

// Overwrites the same fields on each call, so one message can be reused for many objects without
// carrying values over; the server is set once by the caller.
void fill(InquiredMessage& m, const OKR_Object_Description& od) {
    m.setBackupId(od.description());
    m.setFilename(od.fileName());
    m.setSize(static_cast<double>(od.fl_size()));
    for (int i = 0; i < 5; ++i) m.setRestoreOrder(i, od.restoreOrder()[static_cast<size_t>(i)]);
}

// Compares the name and the description together, so one file can be listed once for each backup
// id. The caller holds run_list_mutex.
bool holds(const FileList& list, const std::u16string& filename, const std::u16string& description) {
    for (const auto& e : list.items())
        if (e->filename == filename && e->description == description) return true;
    return false;
}

// Collects the matches first and removes them afterwards, so the list does not change while it is
// being walked. The description is ignored: one hit clears the file's entries for every id.
void removeByName(FileList& list, const std::u16string& filename) {
    std::vector<const FileElement*> found;
    for (const auto& e : list.items())
        if (e->filename == filename) found.push_back(e.get());
    for (const FileElement* e : found) list.remove(e);
}

}  // namespace

int32_t InquireMessageHandler::handleMessage(OKR_MessageBlock& block) {
    const char* where = "InquireMessageHandler::handleMessage()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    if (!control()) return -1;
    ZOLT_Control& ctrl = *control();
    InquireMessage message;
    block.decodeMessage(message);
    {
        // Masks a copy, because queryVlq below is given the original message with its real
        // password.
        InquireMessage masked = message;
        masked.setPassword(kvz::handlers::kPasswordMask);
        kvz::handlers::requestTrace(where, "InquireMessage", masked);
    }
    RunContext run = kvz::handlers::runContext(ctrl);
    const int rc = queryVlq(message, run);
    const int32_t function = ctrl.stat_info.type;
    if (function == kFunctionInquire || function == kFunctionInquireDetail) {
        if (rc == 0) {
            Inquire_OK_Message ok;
            ok.setIdx(message.getIdx());
            kvz::handlers::sendDirect(ctrl, ok);
        } else {
            ErrorMessage error;
            error.setText(kQueryError);
            ctrl.setError(2);
            kvz::handlers::sendDirect(ctrl, error);
        }
    } else if (function == kFunctionRestore) {
        if (rc == 0) {
            // An empty result is an error except for a backint caller; either way the normal reply
            // sequence follows.
            if (ctrl.inquire_list->empty() && ctrl.stat_info.database != kBackintCaller) ctrl.setError(2);
            sendInquireForRestore(message);
        } else {
            ErrorMessage error;
            error.setText(kQueryError);
            ctrl.setError(2);
            kvz::handlers::sendDirect(ctrl, error);
        }
        // Comes after the reply because sendInquireForRestore reads file_list, and takes the mutex
        // only once that method has released it. A failed query empties the list too.
        std::lock_guard lock(ctrl.run_list_mutex);
        ctrl.file_list->clear();
    } else {
        okr_log_msgid(zuq::ZUQ9001E, LOG_context_, 0,
                      std::string("no INQUIRE, no RESTORE --> what ist it ?!"));
    }
    return 0;
}

int32_t InquireMessageHandler::sendInquireForRestore(InquireMessage& message) {
    ZOLT_Control& ctrl = *control();
    const InquireList& found = *ctrl.inquire_list;
    const std::u16string& server = message.getServer();
    // The mere presence of V2RESTORE turns the recording of misses off; its value is not looked
    // at.
    const bool recordNotFound = !ctrl.env().environmentValue("V2RESTORE").has_value();
    InquiredMessage report;
    report.setServer(server);

    // sendMutex is taken before run_list_mutex, and both are held to the end, so no other sender
    // using sendMutex can put a message between the reports and the closing Inquire_OK.
    std::lock_guard sendLock(sendMutex);
    std::lock_guard listLock(ctrl.run_list_mutex);
    auto send = [&](const OKR_Object_Description& od) {
        fill(report, od);
        report.sendToSocket(ctrl.portal.fd());
    };
    const auto& parts = message.getParts();
    // The first part decides for the whole request: a description of 16 characters or more counts
    // as a full backup id and the names come from file_list; with a shorter one, say 4 characters,
    // they come from the parts.
    if (!parts.empty() && parts.front().getDescription().size() >= kBackupIdLength) {
        // Every version of every requested file (of one backup id the newest stored).
        for (const auto& entry : ctrl.file_list->items()) {
            bool matched = false;
            for (size_t i = 0; i < found.size(); ++i) {
                const OKR_Object_Description& od = found.at(i);
                if (found.server(i) != server || od.fileName() != entry->filename || found.shadowed(i))
                    continue;
                send(od);
                removeByName(*ctrl.notfound_list, od.fileName());
                matched = true;
            }
            if (!matched && recordNotFound &&
                !holds(*ctrl.notfound_list, entry->filename, entry->description))
                ctrl.notfound_list->insert(
                    std::make_unique<FileElement>(entry->filename, entry->description));
        }
    } else {
        // The latest version of each file (of one backup id the newest stored), and its copies.
        std::u16string lastReported;
        const bool backint = ctrl.stat_info.database == kBackintCaller;
        for (const ZOLT_FilePart& part : parts) {
            if (queryRefusal(part, backint)) continue;  // it has its own result
            bool reported = false;
            for (size_t i = 0; i < found.size(); ++i) {
                const OKR_Object_Description& od = found.at(i);
                if (found.server(i) != server || od.fileName() != part.getFilename() || found.shadowed(i))
                    continue;
                // The first hit of a file is sent and later ones are skipped, unless they carry a
                // copy number. With hits numbered 0, 0 and 2, the first and the third go out.
                if (GetBIDCopyNumber(od.description()) > 0 || part.getFilename() != lastReported) {
                    send(od);
                    lastReported = od.fileName();
                    reported = true;
                }
            }
            if (!reported && recordNotFound &&
                !holds(*ctrl.notfound_list, part.getFilename(), part.getDescription()))
                ctrl.notfound_list->insert(
                    std::make_unique<FileElement>(part.getFilename(), part.getDescription()));
        }
    }
    Inquire_OK_Message ok;
    ok.setIdx(message.getIdx());
    // Writes to the socket itself, since sendDirect would lock sendMutex a second time.
    ok.sendToSocket(ctrl.portal.fd());
    return 0;
}
