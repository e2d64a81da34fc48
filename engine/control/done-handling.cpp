// Done notices: result lines for the host, the saved objects to a backint host, the session's new
// state, the OK message to the service and, in a library run, the signal the caller's close waits
// for.
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include "engine/control/ctrl-task.h"
#include "engine/control/host-callbacks.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/file-names.h"
#include "platform/os/clock.h"
#include "storage/run/run-lists.h"

namespace {

constexpr size_t kIdLength = 16;

// The first 16 characters; a shorter description is an error of the notice.
std::u16string backupId(const std::u16string& description) {
    // The exception ends in handle_DoneMessage(), which reports it and sets error flag 2. Objects
    // of the same set handled before this one have their lines by then, but no OK message follows.
    if (description.size() < kIdLength)
        throw std::length_error("description '" + kvz::toMultibyte(description) +
                                "' is shorter than 16 characters");
    return description.substr(0, kIdLength);
}

// A borrowed view: it owns neither the array nor the objects.
struct SetView {
    OKR_Object_Description* const* objects;
    int32_t count;
    int32_t index;
};

// The notice's set; an object without one stands alone.
SetView setOf(OKR_Object_Description* const& od) {
    // `od` is taken by reference because the lone-object view points at the caller's own variable
    // as an array of one. A by-value parameter would leave that pointer dangling on return, and
    // the view must not outlive the caller's variable.
    if (ObjSetDescr* set = od->parent()) return {set->objects(), set->numObjects(), set->index()};
    return {&od, 1, od->operation_index()};
}

}  // namespace

std::string zolt_localDateTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // Fills the caller's structure, unlike localtime(), whose shared result another thread could
    // overwrite.
    localtime_r(&seconds, &local);
    char buffer[128] = {};
    // strftime() returns 0 when the text does not fit into the buffer, so the result is then empty
    // and not cut off.
    const size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
    return std::string(buffer, n);
}

bool ZOLT_CTRL_Task::handle_DoneMessage(const OKR_DoneRecord& record) {
    // The low 16 bits of the task id are the session's serial, the top 8 its number: 0x02000005 is
    // serial 5 in session 2. A notice whose serial is no longer registered is dropped here without
    // a trace.
    if (!isKnownSession(static_cast<uint16_t>(record.task_id & 0xFFFF))) return false;
    // Shifted as unsigned so that numbers from 128 on do not turn negative.
    const int32_t session = static_cast<int32_t>(static_cast<uint32_t>(record.task_id) >> 24);
    OKR_Object_Description* od = record.description();
    trace(LOG__DEBUG, "handle_done(done_msg)",
          "done_msg from id=" + std::to_string(record.task_id) + ", session=" + std::to_string(session) +
              ", od = " + std::to_string(record.address));
    // A failed run ends its sessions' operations, also those whose object never came (a session
    // that could not open): their notices carry none, and the run's failure was told already.
    if (!od && control_->geterror() == 2) return false;
    if (!od) {
        reportInternal("ZOLT_CTRL_Task::handle_done(): received done_msg with invalid od = 0.");
        sendError();
        control_->setError(2);
        return false;
    }
    // Exceptions stop here so that one bad notice does not end the loop in svc(). In a library run
    // the handlers also signal the close, since the throw skipped the signal at the end of
    // doneBackup() or doneRestore() and the caller would go on waiting.
    try {
        switch (control_->stat_info.type) {
            case 1:
                doneBackup(od, session);
                break;
            case 2:
                doneRestore(od, session);
                break;
            default:
                reportInternal("ZOLT_CTRL_Task::handle_done(): Unknown zolt_ctrl->stat_info.type:" +
                               std::to_string(control_->stat_info.type));
                break;
        }
    } catch (const std::exception& e) {
        reportInternal(std::string(e.what()) + " in handle_done()");
        sendError();
        control_->setError(2);
        if (libraryRun()) ops_->signalClose(session);
    } catch (...) {
        reportInternal("unknown exception in handle_done()");
        sendError();
        control_->setError(2);
        if (libraryRun()) ops_->signalClose(session);
    }
    return false;
}

// One notice stands for a whole set: each object gets its own lines, but the session changes state
// once and the service gets one OK, with the set's index.
void ZOLT_CTRL_Task::doneBackup(OKR_Object_Description* od, int32_t session) {
    const ZOLT_StatInfo& si = control_->stat_info;
    const SetView set = setOf(od);
    trace(LOG__DEBUG, "handle_done(done_msg)", "index for file is: " + std::to_string(set.index));
    // A non-zero answer marks the run as failed but does not stop the notice; the result lines and
    // the OK message still follow.
    if (callHostFileDone(*control_, set.objects, set.count) != 0) {
        sendError();
        control_->setError(2);
    }
    for (int32_t i = 0; i < set.count; ++i) {
        const OKR_Object_Description* o = set.objects[i];
        if (!o) continue;
        // A file the service has given up on keeps its one result line: no "saved" after it.
        if (failedFiles_.count(o->fileName())) continue;
        const std::u16string id = backupId(o->description());
        const std::u16string line = u"#SAVED " + id + u" " + o->fileName() + u"\n";
        if (si.redolog <= 1) {
            callHostOutput(*control_, line);
            savedFiles_.insert(o->fileName());
        } else {
            // The line comes once, with the last of the file's copies. A retried request lists
            // its copy again under the same description, so copies are told by description.
            std::unordered_set<std::u16string> copiesDone;
            {
                // The lock covers only the walk over the list and is released before the host is
                // called.
                std::lock_guard lock(control_->run_list_mutex);
                if (control_->file_list) {
                    for (const auto& item : control_->file_list->items()) {
                        FileElement* e = item.get();
                        if (!e || e->filename != o->fileName()) continue;
                        // The mark stays in the run's list, so copies finished in earlier notices
                        // count again below although copiesDone starts empty each time.
                        if (e->description == o->description()) e->done = true;
                        if (e->done) copiesDone.insert(e->description);
                    }
                }
            }
            // With redolog 2 and copies under descriptions A and B, the first notice finds {A} and
            // prints nothing; the second finds {A, B} and prints the line. A retried A adds no
            // second entry. savedFiles_ stops a repeat by later notices.
            if (copiesDone.size() >= static_cast<size_t>(si.redolog) && !savedFiles_.count(o->fileName())) {
                callHostOutput(*control_, line);
                savedFiles_.insert(o->fileName());
            }
        }
        // From here on the lines are per object: with several copies, each one is reported, even
        // while "#SAVED" is still held back.
        const std::u16string size = FormatSize(static_cast<double>(o->fl_size()));
        callHostOutput(
            *control_,
            win_msgid_format(zuq::ZUQ0053I, zolt_localDateTime(kvz::clock().wallNow()), o->objectNumber(),
                             si.filestodo, kvz::toMultibyte(o->fileName()), kvz::toMultibyte(size), id));
        if (si.report > 0)
            callHostOutput(*control_,
                           win_msgid_format(zuq::ZUQ0055I, kvz::toMultibyte(o->fileName()),
                                            kvz::toMultibyte(size), kvz::toMultibyte(o->description())));
    }
    trace(LOG__VERBOSE, "handle_done(done_msg)", "received BACKUP done_message (sh'd be frm VORN task).");
    ops_->setState(session, 2);
    Backup_OK_Message ok;
    ok.setIdx(set.index);
    control_->sendBackup_OK_Message(ok);
    if (libraryRun()) {
        trace(LOG__DEBUG, "handle_done(done_msg)", "Signal close.");
        // Signalled last, so the waiting close finds the state changed and the OK message already
        // handed over.
        ops_->signalClose(session);
    }
}

void ZOLT_CTRL_Task::doneRestore(OKR_Object_Description* od, int32_t session) {
    const ZOLT_StatInfo& si = control_->stat_info;
    trace(LOG__VERBOSE, "handle_done(done_msg)", "received RESTORE done (from multifile_restore task).");
    // Noted for every finished object, whether or not a result line is due for it.
    restoreFinished_.emplace(od->fileName(), od->savename(), od->description());
    // The order of the tests matters: restoredLineDue() marks the request as answered, so it must
    // not run where no line would be printed.
    if (si.database == 5 && restoredLineDue(*od)) {
        const std::u16string id = backupId(od->description());
        callHostOutput(*control_, u"#RESTORED " + id + u" " + od->fileName() + u"\n");
        const std::u16string size = FormatSize(static_cast<double>(od->fl_size()));
        callHostOutput(
            *control_,
            win_msgid_format(zuq::ZUQ0054I, zolt_localDateTime(kvz::clock().wallNow()), od->objectNumber(),
                             si.filestodo, kvz::toMultibyte(od->fileName()), kvz::toMultibyte(size), id));
        if (si.report > 0)
            callHostOutput(*control_,
                           win_msgid_format(zuq::ZUQ0056I, kvz::toMultibyte(od->fileName()),
                                            kvz::toMultibyte(size), kvz::toMultibyte(od->description())));
    }
    // Restore notices come one per object, so a set needs counting; an object without a set is
    // complete at once under its own index.
    ObjSetDescr* set = od->parent();
    bool complete = true;
    int32_t index = od->operation_index();
    if (set) {
        index = set->index();
        // The count is entered only at the set's first notice; later ones find it. A set of 3 goes
        // 2, 1, 0, and the third notice completes it.
        auto [it, fresh] = restoreOutstanding_.try_emplace(set, set->numObjects());
        (void)fresh;
        complete = --it->second <= 0;
        // The key is only an address, so the entry must go: a later set at the same address would
        // otherwise start from a used-up count.
        if (complete) restoreOutstanding_.erase(it);
    }
    if (complete) {
        ops_->setState(session, 2);
        Restore_OK_Message ok;
        ok.setIdx(index);
        control_->sendRestore_OK_Message(ok);
    }
    // Given for each notice, not just for the one that completes the set.
    if (libraryRun()) {
        trace(LOG__DEBUG, "handle_done(done_msg)", "Signal close.");
        ops_->signalClose(session);
    }
}
