// The session pool: the array of session pipelines, their creation, search, rebuild and teardown.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "pipeline/control-session.h"
#include "pipeline/session-teardown.h"

namespace {

// Compared with stat_info.database; every other value takes the library path in this file.
constexpr int32_t kBackintKind = 5;

std::string hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

// The text of the failure being handled, or none.
bool failureText(std::string& text) {
    // Rethrows the current exception to sort it by type, so this may be called only inside a catch
    // block: with no exception in flight, a bare throw ends the process. On false, text is left as
    // it was.
    try {
        throw;
    } catch (const std::exception& e) {
        text = e.what();
        return true;
    } catch (const OKR_AssertionText& e) {
        text = e.text();
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the array can hold the configured sessions; reports when it cannot.
bool poolSizeAllowed(ZOLT_Control& c, const char* where) {
    if (c.stat_info.maxSessions <= ZOLT_Control::kMaxPoolSessions) return true;
    okr_log_internal_error(LOG_context_, c.originator(), __FILE__, __LINE__, where,
                           "(stat_info.maxSessions <= 256) not satisfied.");
    return false;
}

// Overwrites c.sessions without freeing it, so the pointer must be null on entry:
// kickOffOneSession calls this only then, and kickOffAllThreads takes the old pool down first.
bool makeArray(ZOLT_Control& c, const char* where) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "trying to create *sessions");
    if (!poolSizeAllowed(c, where)) return false;
    // A negative setting counts as 0 slots.
    const int32_t slots = c.stat_info.maxSessions > 0 ? c.stat_info.maxSessions : 0;
    try {
        // The trailing () sets every entry to null, which the searches read as an empty slot. For
        // 4 slots there are 5 entries; the last is never filled, and it keeps the array non-empty
        // for 0 slots.
        c.sessions = new Control_Session*[static_cast<size_t>(slots) + 1]();
        c.pool_slots = slots;
    } catch (const std::bad_alloc&) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Error creating *sessions");
        return false;
    }
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "done creating *sessions");
    return true;
}

// A new session in `slot`, or none after a reported failure.
Control_Session* createSession(ZOLT_Control& c, int slot, const char* where) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "trying to create session " + std::to_string(slot));
    try {
        auto* s = new Control_Session(&c, slot, c.stat_info.multiplexing, c.stat_info.compress);
        // Stored only after the constructor has finished: when it throws, the slot stays null and
        // the loops over the pool pass it by.
        c.sessions[slot] = s;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "done creating session " + std::to_string(slot));
        return s;
    } catch (...) {
        std::string text;
        if (failureText(text))
            okr_log_internal_error(LOG_context_, c.originator(), __FILE__, __LINE__, where,
                                   "*** Error creating session " + std::to_string(slot) + ", " + text);
        else
            okr_log_internal_error(LOG_context_, c.originator(), __FILE__, __LINE__, where,
                                   "Internal Error\n");
        return nullptr;
    }
}

// The first stream entry of a library session, when it is free: the compressor (or decompressor)
// when the session codes, else the storage stage.
Control_Module* libraryEntry(Control_Session* s) {
    // This only looks the module up; the callers take it with claim() before they hand out its
    // task.
    if (s->getCompression() != 0) return s->cmpr_mod_.empty() ? nullptr : s->cmpr_mod_[0];
    return s->vorn_mod_.empty() ? nullptr : s->vorn_mod_[0];
}

}  // namespace

OKR_Task* ZOLT_Control::sessionControlTask() const {
    return ctrl_task.get();
}

// The control task keeps the table of live session serials.
void ZOLT_Control::registerSessionSerial(uint16_t serial) {
    // Without a control task the call does nothing, and so does the release below.
    if (ctrl_task) ctrl_task->registerSessionId(serial);
}

void ZOLT_Control::releaseSessionSerial(uint16_t serial) {
    if (ctrl_task) ctrl_task->releaseSessionId(serial);
}

std::vector<OKR_Task*> ZOLT_Control::libraryReadStages() const {
    if (!task_list) return {};
    // The caller gets its own copy of the list of pointers; the tasks themselves are not copied.
    return std::vector<OKR_Task*>(task_list->begin(), task_list->end());
}

// Hands out the first stage of a session: it looks for a free one in the pool first and builds a
// new one in the next slot only when none fits. Null means a refused setup, a failed creation or a
// full pool: with maxSessions 4 and four slots counted, a search that finds nothing ends in null.
OKR_Task* ZOLT_Control::kickOffOneSession(Control_Session** session) {
    const char* where = "ZOLT_Control::kickOffOneSession()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    // The mutex is recursive because the two search methods called below lock it again.
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (session) *session = nullptr;
    const bool library = stat_info.database != kBackintKind;
    if (library && stat_info.multiplexing > 1) {
        // One library stream is one stream through its own session.
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                               "(stat_info.multiplexing <= 1) not satisfied for a library stream.");
        return nullptr;
    }
    OKR_Task* result = nullptr;
    if (!sessions) {
        if (!makeArray(*this, where)) return nullptr;
    } else {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "sessions ptr already initialized");
        // The library search also claims the entry and fills *session; the other search returns
        // the head task and leaves *session null.
        result = library ? getNextFreeBLAPITask(session) : getNextFreeZUQTask();
        if (result)
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Using session that was already created.");
    }
    // currSessions is the index of the next slot to fill, so it must lie below both the configured
    // limit and the size of the array as it was built.
    if (result || dyn_info.currSessions >= stat_info.maxSessions || dyn_info.currSessions >= pool_slots ||
        dyn_info.currSessions < 0)
        return result;

    const int slot = dyn_info.currSessions;
    Control_Session* s = createSession(*this, slot, where);
    ++dyn_info.currSessions;  // an empty slot is counted too and passed by later
    if (!s) return nullptr;
    if (!library) {
        if (stat_info.compress != 0 && !s->cmpr_mod_.empty()) {
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Compression is on. Returning CompressTask .");
            result = s->cmpr_mod_[0]->getTask();
            if (session) *session = s;
        }
        return result;
    }
    Control_Module* entry = libraryEntry(s);
    // The claim keeps the new entry from being given out twice: getNextFreeBLAPITask passes over
    // an entry whose claim() fails.
    if (entry && entry->claim()) {
        result = entry->getTask();
        if (session) *session = s;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       s->getCompression() != 0 ? "Compress_Task is returned to BLAPI"
                                                : "VORN_Send_Task is returned to BLAPI");
    }
    return result;
}

// Builds the whole pool at once. A slot that fails does not stop the loop: the other sessions are
// still built and stay in the pool, while the result is -1.
int ZOLT_Control::kickOffAllThreads() {
    const char* where = "ZOLT_Control::kickOffAllThreads()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    // The old sessions must go first, since makeArray would overwrite the only pointer to them. A
    // failed teardown is reported there and does not stop the rebuild.
    if (sessions) terminateAllThreads();
    if (!makeArray(*this, where)) return -1;
    bool failed = false;
    for (int i = 0; i < pool_slots; ++i) {
        if (!createSession(*this, i, where)) failed = true;
    }
    // Every slot is counted, also after a failure: terminateAllThreads then finds each built session.
    dyn_info.currSessions = pool_slots;
    return failed ? -1 : 0;
}

// Returns the head task of the first session in state 0 or 2 whose compression and multiplexing
// equal the current settings. Nothing is claimed; the choice rests on the session's state.
OKR_Task* ZOLT_Control::getNextFreeZUQTask() {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return nullptr;
    // currSessions counts the slots handed out and pool_slots is the size of the array; testing
    // both keeps the index inside the array.
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i) {
        Control_Session* s = sessions[i];
        // A slot is null after a failed creation or after deleteSession.
        if (!s || !s->getHead()) continue;
        const int state = s->getState();
        if ((state == 0 || state == 2) && s->getCompression() == stat_info.compress &&
            s->getMux() == stat_info.multiplexing) {
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "ZOLT_Control::getNextFreeZUQTask()",
                           "found idle session " + std::to_string(i) + ": task=" + hex(s->getHead()) +
                               ", state=" + std::to_string(state));
            return s->getHead();
        }
    }
    return nullptr;
}

// Finds a session for one library stream and claims its entry, so the caller owns that entry on
// return. With multiplexing above 1 there is none to give.
OKR_Task* ZOLT_Control::getNextFreeBLAPITask(Control_Session** session) {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (session) *session = nullptr;
    if (!sessions || stat_info.multiplexing > 1) return nullptr;
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i) {
        Control_Session* s = sessions[i];
        if (!s || s->getCompression() != stat_info.compress) continue;
        Control_Module* entry = libraryEntry(s);
        // The claim comes after the compression test because nothing here gives a claimed entry
        // back.
        if (!entry || !entry->claim()) continue;
        if (session) *session = s;
        // Done only after the claim, so a session whose entry is taken keeps its close state.
        s->clearClose();
        return entry->getTask();
    }
    return nullptr;
}

// Replaces the session in its own slot, so the slot number and currSessions stay as they are. An
// empty slot is filled too, with index 0. Returns 0, or 2 on a bad id or an exception.
int ZOLT_Control::reinitSession(int session_id) {
    const char* where = "ZOLT_Control::reinitSession()";
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions || session_id < 0 || session_id >= pool_slots) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "... *** Error ***");
        return 2;
    }
    try {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "trying to delete session " + std::to_string(session_id));
        // The library caller's read stages belong to the caller: they move to the new session.
        std::vector<std::unique_ptr<Control_Module>> readers;
        Control_Session* old = sessions[session_id];
        // The stages are taken out before the delete below, which would otherwise destroy them
        // with the old session.
        if (old && stat_info.database != kBackintKind) readers = old->io_mod_.release();
        // The reports sent after the rebuild name the request the old session failed in.
        const int32_t index = old ? old->getIndex() : 0;
        // Emptied before the delete, so that an exception from here on leaves a null slot and not
        // a pointer to a destroyed session.
        sessions[session_id] = nullptr;
        delete old;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "...done.");
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "trying to create new session " + std::to_string(session_id));
        auto* s = new Control_Session(this, session_id, stat_info.multiplexing, stat_info.compress);
        s->setIndex(index);
        sessions[session_id] = s;
        if (!readers.empty()) {
            Control_Module* entry = libraryEntry(s);
            // The link is made before the loop moves the readers out: afterwards readers.front()
            // would be null. The claim keeps the new session's entry from being handed to another
            // stream.
            if (entry && entry->claim()) entry->getTask()->set_successor(readers.front()->getTask());
            for (auto& reader : readers) s->io_mod_.insert(std::move(reader));
        }
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "...successfull.");
        return 0;
    } catch (...) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "... *** Error ***");
        return 2;
    }
}

// The slot stays counted in currSessions; the searches skip it until reinitSession fills it.
// Deleting an empty slot is no error and gives 0.
int ZOLT_Control::deleteSession(int session_id) {
    const char* where = "ZOLT_Control::deleteSession()";
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions || session_id < 0 || session_id >= pool_slots) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "... *** Error ***");
        return 2;
    }
    try {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "trying to delete session " + std::to_string(session_id));
        // exchange empties the slot first, so it holds no stale pointer even if the destructor
        // throws.
        delete std::exchange(sessions[session_id], nullptr);
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "...done.");
        return 0;
    } catch (...) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "... *** Error ***");
        return 2;
    }
}

// Holds pool_mutex until all sessions are down, so no session is handed out or rebuilt meanwhile.
// With no pool it returns 0, so shutdown() can call it after an earlier teardown.
int ZOLT_Control::terminateAllThreads() {
    const char* where = "ZOLT_Control::terminateAllThreads()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return 0;
    // The sessions are independent: they go down side by side, each in its data-flow order.
    std::vector<Control_Session*> doomed;
    // Null slots are pushed as well, so a position in doomed equals the slot number and the
    // failure report below names the right session.
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i)
        doomed.push_back(std::exchange(sessions[i], nullptr));
    const size_t failures = destroySessionsTogether(doomed, [&](size_t i) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, where,
                               "terminating threads for session " + std::to_string(i));
    });
    const int result = failures > 0 ? -1 : 0;
    // The array goes even when a session failed to end; its entries were already moved to doomed.
    delete[] sessions;
    sessions = nullptr;
    // With 0 slots the loops over the pool end at once.
    pool_slots = 0;
    return result;
}

// Only signals: the sessions stay in the pool, and ending them is left to terminateAllThreads.
void ZOLT_Control::signalAllSessions() {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    if (!sessions) return;
    for (int i = 0; i < dyn_info.currSessions && i < pool_slots; ++i)
        if (sessions[i]) sessions[i]->signalError();
}
