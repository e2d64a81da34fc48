// The log fan-out: where one user message goes (host, activity log, traps, trace channel, service)
// and how the run reacts to a session's error.
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "engine/control/ctrl-task.h"
#include "engine/control/host-callbacks.h"
#include "engine/control/trap-sender.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/log/timestamp.h"
#include "framework/task/backup-id-tools.h"
#include "framework/task/okr-exception.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/store-retry.h"

namespace {

constexpr int32_t kHostBit = 1;
constexpr int32_t kActivityLogBit = 4;
constexpr int32_t kTrapBit = 8;

constexpr const char* kWhere = "ZOLT_CTRL_Task::handle_native()";

// A failure of the reaction itself: the handling ends with the internal error it carries.
struct ReactionFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> environmentValue(const char* name) {
    return kvz::os::Env::standard().environmentValue(name);
}

}  // namespace

void ZOLT_CTRL_Task::handle_native(std::unique_ptr<ZOLT_LOG_Message> message) {
    if (!message) return;
    const bool known = isKnownSession(static_cast<uint16_t>(message->getOriginator() & 0xFFFF));
    // The stage of a given-up file may be heard after its set's failure rebuilt the session: its
    // reason still goes out, once; the old session is not reacted to.
    const int32_t number = message->getMessageNumber();
    if (!known && !((number == 201 || number == 202) && givenUpStages_.erase(message->getOriginator()) > 0))
        return;
    try {
        fanOut(*message, known);
    } catch (const ReactionFailure& e) {
        OKR_TRACE_WARNING(log_context(), kWhere, e.what());
        reportInternal(e.what());
    } catch (const ZUQException& e) {
        std::unique_ptr<ZOLT_LOG_Message> carried(e.message());
        reportInternal(carried ? kvz::toMultibyte(carried->getText()) : "unknown exception caught");
    } catch (const OKR_Exception& e) {
        reportInternal("caught OKR exception: " + kvz::toMultibyte(e.getText()));
    } catch (const std::exception& e) {
        reportInternal(std::string("caught RW exception: ") + e.what());
    } catch (const char* text) {
        reportInternal(std::string("caught char * : ") + (text ? text : ""));
    } catch (...) {
        reportInternal("unknown exception caught");
    }
    // The run's own record of every line: the log context in force before the controller.
    control_->original_LOG_context_->transport(std::move(message));
}

void ZOLT_CTRL_Task::fanOut(ZOLT_LOG_Message& message, bool reacts) {
    const int32_t number = message.getMessageNumber();
    const int32_t logType = okr_msg_type(number);
    std::u16string text = message.getText();

    bool toHost = true;
    switch (number) {
        case 150:
            // In a backup a file gets one result line: none after its "#SAVED" (it was saved
            // before the service gave it up), and one "#ERROR" however often it is named lost.
            if (control_->stat_info.type == 1)
                toHost = savedFiles_.count(text) == 0 && failedFiles_.insert(text).second;
            else if (control_->stat_info.type == 2)
                toHost = restoreErrorDue(text);
            text = u"#ERROR " + text + u"\n";
            control_->setError(2);
            break;
        case 196:
            text = u"#NOTFOUND " + text + u"\n";
            control_->setError(2);
            break;
        case 155:
            // The flag stands before the service hears of it: its answer may end the run.
            control_->setError(2);
            sendInfo(text);
            break;
        default:
            break;
    }

    if (!toHost) {
        trace(LOG__DEBUG, "handle_native()", "result line left out: " + kvz::toMultibyte(text));
    } else if (logType & kHostBit) {
        callHostOutput(*control_, text);
    } else {
        const std::string stamp = okr_timestamp().get();
        callHostOutput(*control_, kvz::widen(stamp + " (" + std::to_string(okr_thread_id()) + "): ") + text);
        writeStdout(kvz::toMultibyte(text) + "\n");
    }

    if ((logType & kActivityLogBit) && !control_->stat_info.logserver.empty()) activityLog(message, text);

    if (logType & kTrapBit) sendTrap(message.getPriority(), text);

    ops_->sendTrace(text);

    if (!reacts) {
        sendInfo(text);
        return;
    }
    react(number, static_cast<int32_t>(static_cast<uint32_t>(message.getOriginator()) >> 24), message, text);
}

void ZOLT_CTRL_Task::activityLog(const ZOLT_LOG_Message& message, const std::u16string& text) {
    const ZOLT_StatInfo& si = control_->stat_info;
    try {
        if (!validServerName(si.logserver))
            throw OKR_Vorn::Exception("log server name '" + kvz::toMultibyte(si.logserver) + "' is not valid",
                                      -1);
        std::string optionFile;
        if (const std::optional<std::string> config = environmentValue("VLQI_CONFIG")) {
            optionFile = DirName(*config) + "/" + kvz::toMultibyte(si.logserver) + ".opt";
        } else {
            callHostOutput(*control_, win_msgid_format(zuq::ZUQ0059E));
            sendInfo(text);
        }
        // The sign-on and the event are one unit of work: a transient refusal of either is asked
        // once more on a new session (storage/wrapper/store-retry.h).
        const std::string sid = environmentValue("ORACLE_SID").value_or("NULL");
        const OKR_Vorn::StoreOutcome outcome = OKR_Vorn::retried(
            "activityLog()", logsrv,
            [&] {
                return std::make_unique<OKR_Vorn::Session>(si.logservernode, u"", si.logserverpasswd,
                                                           u"KVZ ORQ WIN32", kvz::fromMultibyte(optionFile),
                                                           u"-se=" + si.logserver, si.logserver);
            },
            [&](OKR_Vorn::Session& session) {
                const int16_t rc = session.logEvent("SID: " + sid + " " + kvz::toMultibyte(text), 0,
                                                    si.logserververbosity, message.getPriority(), "ZUQ");
                if (rc != 0) {
                    trace(LOG__DEBUG, "handle_native()", "logEvent returned " + std::to_string(rc));
                    throw OKR_Vorn::Exception(session.handle(), rc, OKR_Vorn::StoreCall::Other);
                }
            });
        logsrv.reset();
        if (!outcome.done) throw OKR_Vorn::Exception(outcome.refusal, outcome.rc, OKR_Vorn::StoreCall::Other);
    } catch (const OKR_Vorn::Exception& e) {
        logsrv.reset();
        callHostOutput(*control_, win_msgid_format(zuq::ZUQ5004W, e.what()));
        sendInfo(text);
    }
}

void ZOLT_CTRL_Task::sendTrap(int32_t priority, const std::u16string& text) {
    std::lock_guard lock(control_->run_list_mutex);
    const auto& list = control_->trap_list;
    if (!list || list->empty() || !list->front() || list->front()->host().empty()) return;
    snmp_send_log_trap(*list, priority, kvz::toMultibyte(text));
}

void ZOLT_CTRL_Task::react(int32_t number, int32_t session, ZOLT_LOG_Message& message,
                           const std::u16string& text) {
    const bool library = libraryRun();
    // Lines of the controller and of a session's own (originators 0 and 9) name no session: their
    // top byte is no session index, so no session's job is taken as theirs.
    const uint16_t serial = static_cast<uint16_t>(message.getOriginator() & 0xFFFF);
    const bool fromStage = serial != 0 && serial != kTaskId;
    auto busy = [&] { return fromStage && ops_->state(session) == 1; };
    auto reinit = [&] {
        if (fromStage) ops_->reinitSession(session);
    };
    auto fail = [&] { signalBLAPIErr(&message); };
    auto err = [&] { sendError(); };
    auto stopAnswered = [&] { return askOperator(session) != 0; };
    // The request a failure belongs to, read before anything is rebuilt: a rebuilt session is free
    // at once, and the next request handed to it would give its index to this failure.
    const int32_t sessionIndex = ops_->operationIndex(session);
    auto requestOf = [&](const OKR_Object_Description* od) {
        if (!od) return sessionIndex;
        return od->parent() ? od->parent()->index() : od->operation_index();
    };
    // Every object of the description's set, or the description alone when it has none.
    auto objectsOf = [](OKR_Object_Description* od) {
        std::vector<OKR_Object_Description*> objects;
        if (ObjSetDescr* set = od->parent()) {
            for (int32_t i = 0; i < set->numObjects(); ++i)
                if (OKR_Object_Description* o = set->object(i)) objects.push_back(o);
        } else {
            objects.push_back(od);
        }
        return objects;
    };

    // A backup reader's failure of its own file (framework/msg/file-outcome.h): an entry that cannot
    // be read for a lasting reason is given up alone, another fault of it counts a try of it alone;
    // its set goes again.
    auto readerFailure = [&] {
        if (stopAnswered()) {
            err();
            control_->setError(2);
            return;
        }
        if (busy()) {
            control_->setError(number == 14 ? 1 : 2);
            OKR_Object_Description* od = ops_->fileTaskDescription(session, message.getOriginator());
            if (!od) {
                err();
                fail();
                return;
            }
            const int32_t request = requestOf(od);
            reinit();
            sendFailure(true, request, od->fileName(),
                        kvz::outcome::lastingEntryFailure(number) ? kvz::outcome::kObjectGivenUp
                                                                  : kvz::outcome::kObjectAtFault);
        }
        sendInfo(text);
        fail();
    };

    switch (number) {
        case 14:
        case 15:
        case 16:
        case 205:
            readerFailure();
            return;
        case 200:
            control_->setError(2);
            sendInfo(text);
            return;
        case 201:
        case 202:
        case 210: {
            if (stopAnswered()) {
                err();
                control_->setError(2);
                return;
            }
            if (!busy()) {
                if (number == 210) throw ReactionFailure("received ZUQ5002E from an IDLE session");
                sendInfo(text);
                return;
            }
            control_->setError(2);
            OKR_Object_Description* od = number == 210
                                             ? ops_->storageDescription(session)
                                             : ops_->fileTaskDescription(session, message.getOriginator());
            if (!od) {
                err();
                fail();
                return;
            }
            const std::vector<OKR_Object_Description*> objects = objectsOf(od);
            const int32_t request = requestOf(od);
            // The set's retry comes back with the same set: it counts its objects anew.
            restoreOutstanding_.erase(od->parent());
            // The stages of the set's objects, known before the rebuild takes them down; a stage
            // that had not begun its object yet may fail on it while it is taken down.
            std::vector<int32_t> stages;
            if (!library)
                for (const OKR_Object_Description* o : objects)
                    stages.push_back(ops_->fileTaskOf(session, o));
            if (library)
                fail();
            else
                reinit();
            // Each file's outcome (framework/msg/file-outcome.h): the finished ones and the given-up
            // ones first, then the file whose stage failed, then the rest of the set.
            using namespace kvz::outcome;
            auto finished = [this](const OKR_Object_Description* o) {
                return restoreFinished_.count({o->fileName(), o->savename(), o->description()}) > 0;
            };
            // A set's stored object that is not there is a lasting fault of all its files
            // (storage/wrapper/store-answer.h): each is given up at once.
            if (number == 210 && od->parent() && od->parent()->storedObjectGone()) {
                od->parent()->set_storedObjectGone(false);
                for (OKR_Object_Description* o : objects) o->set_targetRefused(true);
            }
            // ZUQ5002E names the set's storage object, no file of it.
            OKR_Object_Description* atFault =
                number == 210 || finished(od) || od->targetRefused() ? nullptr : od;
            for (OKR_Object_Description* o : objects)
                if (finished(o)) sendFailure(false, request, o->fileName(), kObjectFinished);
            for (size_t i = 0; i < objects.size(); ++i) {
                OKR_Object_Description* o = objects[i];
                if (finished(o) || !o->targetRefused()) continue;
                sendFailure(false, request, o->fileName(), kObjectGivenUp);
                // Its stage's own line, if not this one, comes from the rebuilt session.
                if (i < stages.size() && stages[i] != 0 && stages[i] != message.getOriginator())
                    givenUpStages_.insert(stages[i]);
            }
            if (atFault) sendFailure(false, request, atFault->fileName(), kObjectAtFault);
            const int32_t rest = number == 210 ? kPlainFailure : kObjectUncounted;
            for (OKR_Object_Description* o : objects)
                if (o != atFault && !finished(o) && !o->targetRefused())
                    sendFailure(false, request, o->fileName(), rest);
            for (OKR_Object_Description* o : objects) o->set_targetRefused(false);
            sendInfo(text);
            return;
        }
        case 207:
        case 301:
            // ZUQ4007E of a busy stage that reads a file: a read error of that file.
            if (number == 207 && fromStage && busy() &&
                ops_->fileTaskDescription(session, message.getOriginator()) != nullptr) {
                readerFailure();
                return;
            }
            // An internal error of the controller or a handler names no session: the run fails
            // and the service hears it, but no session is asked about, rebuilt or failed for it
            // (a rebuild that fails again would only raise the next one).
            if (!fromStage) {
                err();
                control_->setError(2);
                return;
            }
            if (stopAnswered()) {
                err();
                control_->setError(2);
                return;
            }
            err();
            control_->setError(2);
            if (!library) reinit();
            fail();
            return;
        case 208:
        case 213:
        case 214:
        case 215:
        case 216: {
            if (stopAnswered()) {
                err();
                control_->setError(2);
                return;
            }
            if (busy()) {
                control_->setError(2);
                OKR_Object_Description* od = ops_->storageDescription(session);
                if (!od) {
                    err();
                    fail();
                    return;
                }
                const int32_t request = requestOf(od);
                if (!library) {
                    reinit();
                    for (OKR_Object_Description* o : objectsOf(od))
                        if (callHostFileFailed(*control_, o->fileName()) != 0) err();
                } else {
                    fail();
                }
                sendFailure(true, request, u"");
            }
            sendInfo(text);
            return;
        }
        case 209:
            if (stopAnswered()) {
                control_->setError(2);
                return;
            }
            sendInfo(text);
            fail();
            return;
        case 211:
            if (stopAnswered()) {
                control_->setError(2);
                return;
            }
            // A storage session that could not open after its tries (storage/wrapper/store-retry.h)
            // costs the set it was given once, each of its files a try, and is built anew: never
            // the other sessions' sets, never the run. A library run is that one session with its
            // one object: it fails, which costs that entry alone.
            if (busy() && !library && (control_->stat_info.type == 1 || control_->stat_info.type == 2)) {
                control_->setError(2);
                reinit();
                sendFailure(control_->stat_info.type == 1, sessionIndex, u"");
                sendInfo(text);
                return;
            }
            err();
            fail();
            return;
        case 302:
            if (stopAnswered()) {
                err();
                control_->setError(2);
                return;
            }
            if (control_->stat_info.type == 1 || control_->stat_info.type == 2) {
                sendFailure(control_->stat_info.type == 1, sessionIndex, u"");
                control_->setError(2);
                reinit();
            }
            fail();
            return;
        default:
            return;
    }
}
