// The hand-over of a job's blocks to an idle session of the pool.
#include <cstdio>
#include <string>

#include "engine/control/zolt-control.h"
#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/text/wide.h"
#include "pipeline/control-session.h"
#include "storage/stages/vorn-task.h"

namespace {

constexpr int32_t kBackup = 1;

std::string hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

bool isFree(const Control_Session* s) {
    const int state = s->getState();
    return state == 0 || state == 2;
}

OKR_Task* storageStage(const Control_Session* s) {
    return s->vorn_mod_.empty() ? nullptr : s->vorn_mod_[0]->getTask();
}

// Hands the block to the stage, which then owns it; a block it refuses stays with the handle,
// which frees it.
void hand(OKR_Task* stage, OKR_MB_Handle& mb) {
    if (!stage || !mb.get()) return;
    if (stage->enqueue(mb.get()) != -1) mb.release();
}

void noIdleSession(ZOLT_Control& c, const char* where) {
    OKR_TRACE_WARNING(LOG_context_, where,
                      "No idle session found to send job to.  current Sessions: " +
                          std::to_string(c.dyn_info.currSessions));
}

void foundTrace(const char* where, int i, const Control_Session* s) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                   "found idle session " + std::to_string(i) + ": task=" + hex(s->getHead()) +
                       ", state=" + std::to_string(s->getState()));
}

// The session takes the job: the description to its storage stage first, so the storage session
// is in place before the object set reaches the storage stage through the pipeline.
void giveJob(const char* where, int i, Control_Session* s, const ObjSetDescr* set, OKR_MB_Handle& osd,
             OKR_MB_Handle& sd) {
    hand(storageStage(s), sd);
    s->setState(1);
    if (set) s->setIndex(set->index());
    hand(s->getHead(), osd);
    foundTrace(where, i, s);
}

int sendToSessionHead(ZOLT_Control& c, OKR_MB_Handle& osd, OKR_MB_Handle& sd, bool mayRebuild) {
    const char* where = "ZOLT_Control::sendJobToNextFreeSessionHead()";
    const ObjSetDescr* set = osd.get() ? okr_block_pointer<ObjSetDescr>(*osd) : nullptr;
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                   "osd=" + hex(set) + " first object=" + hex(set ? set->object(0) : nullptr) +
                       " dyn_info.currSessions = " + std::to_string(c.dyn_info.currSessions));
    const int count = c.sessions ? std::min(c.dyn_info.currSessions, c.pool_slots) : 0;
    // A session qualifies when it is free, has a head and was built with the current settings.
    auto matches = [&](const Control_Session* s) {
        return s && s->getHead() && isFree(s) && s->getCompression() == c.stat_info.compress &&
               s->getMux() == c.stat_info.multiplexing;
    };

    // First pass: on a backup, an idle session whose storage stage last stored the set's class.
    for (int i = 0; i < count; ++i) {
        Control_Session* s = c.sessions[i];
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "trying session : " + std::to_string(i + 1));
        if (!matches(s)) continue;
        if (c.stat_info.type == kBackup && s->getState() == 2) {
            const auto* storage = dynamic_cast<const VORN_Task*>(storageStage(s));
            const std::u16string taskClass = storage ? storage->mclass() : std::u16string();
            const std::u16string setClass = set ? set->mclass() : std::u16string();
            if (taskClass != setClass) {
                OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                               "found session " + std::to_string(i) +
                                   " with MC=" + kvz::toMultibyte(setClass) +
                                   " and tasks MC=" + kvz::toMultibyte(taskClass) + ", trying next...");
                continue;
            }
        }
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "OK. found session " + std::to_string(i));
        giveJob(where, i, s, set, osd, sd);
        return 0;
    }
    // Second pass: any class.
    for (int i = 0; i < count; ++i) {
        Control_Session* s = c.sessions[i];
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                       "trying session : " + std::to_string(i + 1) + " with different MC");
        if (!matches(s)) continue;
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Found session with different MC");
        giveJob(where, i, s, set, osd, sd);
        return 0;
    }
    // Third pass: the first free session is built anew with the current settings, then the
    // hand-over runs once more and gives its result.
    if (mayRebuild) {
        for (int i = 0; i < count; ++i) {
            Control_Session* s = c.sessions[i];
            if (!s || !isFree(s) || !s->getHead()) continue;  // a session without head takes no set
            if (c.reinitSession(i) != 0) break;
            return sendToSessionHead(c, osd, sd, false);
        }
    }
    noIdleSession(c, where);
    c.setError(2);
    return -1;
}

}  // namespace

int ZOLT_Control::sendJobToNextFreeVorn(OKR_MB_Handle sd) {
    const char* where = "ZOLT_Control::sendJobToNextFreeVorn()";
    OKR_FUNCTION_TRACE(LOG_context_, where);
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where,
                   "dyn_info.currSessions = " + std::to_string(dyn_info.currSessions));
    const int count = sessions ? std::min(dyn_info.currSessions, pool_slots) : 0;
    for (int i = 0; i < count; ++i) {
        Control_Session* s = sessions[i];
        if (!s || !isFree(s)) continue;
        // Always handed on: the storage stage keeps its storage session only for the same sign-on.
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Sending BEGIN_SESSION to VORN Task");
        hand(storageStage(s), sd);
        s->setState(1);
        foundTrace(where, i, s);
        return 0;
    }
    noIdleSession(*this, where);
    setError(2);
    return -1;
}

int ZOLT_Control::sendJobToNextFreeSessionHead(OKR_MB_Handle osd, OKR_MB_Handle sd) {
    OKR_FUNCTION_TRACE(LOG_context_, "ZOLT_Control::sendJobToNextFreeSessionHead()");
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    return sendToSessionHead(*this, osd, sd, true);
}

OKR_Task* ZOLT_Control::getNextFreeSessionHead(OKR_MB_Handle block) {
    const char* where = "ZOLT_Control::getNextFreeSessionHead()";
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    const int count = sessions ? std::min(dyn_info.currSessions, pool_slots) : 0;
    for (int i = 0; i < count; ++i) {
        Control_Session* s = sessions[i];
        if (!s || !isFree(s)) continue;
        if (s->getState() == 0) {
            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "Sending BEGIN_SESSION to VORN Task");
            hand(storageStage(s), block);
        }
        s->setState(1);
        foundTrace(where, i, s);
        return s->getHead();
    }
    noIdleSession(*this, where);
    okr_log_msgid(zuq::ZUQ9001E, LOG_context_, originator(),
                  std::string("No idle session found for next job."));
    return nullptr;
}

OKR_Task* ZOLT_Control::claimAllFreeSessions() {
    std::lock_guard<std::recursive_mutex> lock(pool_mutex);
    OKR_Task* head = nullptr;
    const int count = sessions ? std::min(dyn_info.currSessions, pool_slots) : 0;
    for (int i = 0; i < count; ++i) {
        Control_Session* s = sessions[i];
        if (!s || !isFree(s)) continue;
        s->setState(1);
        head = s->getHead();
    }
    return head;
}
