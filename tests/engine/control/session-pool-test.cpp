// The session pool on real sessions: what a stream or a job gets, and how sessions are built,
// rebuilt and taken down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/control/pool-fixture.h"

namespace ctrltest {
namespace {

// Where a handed-out stage sits: "v0" the storage stage or "c0" the (de)compressor of session
// `slot`, "-" none.
std::string where(Control_Session* s, OKR_Task* t) {
    if (!t) return "-";
    if (!s) return "?";
    if (!s->vorn_mod_.empty() && s->vorn_mod_[0]->getTask() == t) return "v0";
    if (!s->cmpr_mod_.empty() && s->cmpr_mod_[0]->getTask() == t) return "c0";
    return "?";
}

TEST_F(PoolTest, AStreamGetsTheFirstStageOfAFreeSession) {
    struct Row {
        const char* name;
        int32_t database;
        int32_t type;
        int32_t maxSessions;
        int32_t mux;
        int32_t compress;
        int calls;             // kickOffOneSession calls; the last one is checked
        const char* entry;     // what the last call hands out
        int32_t slot;          // of the session it comes from
        int32_t currSessions;  // afterwards
        bool internalError;    // a ZUQ9001E was reported
    };
    const Row rows[] = {
        {"no slot", 6, 1, 0, 1, 0, 1, "-", -1, 0, false},
        {"library backup", 6, 1, 2, 1, 0, 1, "v0", 0, 1, false},
        {"library backup, compressed", 6, 1, 2, 1, 1, 1, "c0", 0, 1, false},
        {"library restore of an object coded with algorithm 4", 6, 2, 2, 1, 4, 1, "c0", 0, 1, false},
        {"library stream of two streams", 6, 1, 2, 2, 0, 1, "-", -1, 0, true},
        {"second library stream, one slot", 6, 1, 1, 1, 0, 2, "-", -1, 1, false},
        {"second library stream, two slots", 6, 2, 2, 1, 0, 2, "v0", 1, 2, false},
        {"backint restore", 5, 2, 2, 1, 0, 1, "-", 0, 1, false},
        {"backint backup, compressed", 5, 1, 2, 1, 1, 1, "c0", 0, 1, false},
        {"more slots than a task id holds", 6, 1, 300, 1, 0, 1, "-", -1, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PoolControl& c = make(row.database, row.type, row.maxSessions, row.mux, row.compress);
        log_.clear();
        OKR_Task* entry = nullptr;
        Control_Session* out = nullptr;
        for (int i = 0; i < row.calls; ++i) entry = c.kickOffOneSession(&out);
        EXPECT_EQ(c.dyn_info.currSessions, row.currSessions);
        if (row.slot >= 0 && *row.entry != '-') {
            EXPECT_EQ(out, session(row.slot));
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(where(row.slot >= 0 ? session(row.slot) : nullptr, entry), row.entry);
        if (entry && row.database == 6) {
            // Handed to this stream only.
            Control_Module* m = out->getCompression() != 0 ? out->cmpr_mod_[0] : out->vorn_mod_[0];
            EXPECT_EQ(m->isTaken(), 1);
        }
        if (row.internalError) {
            EXPECT_TRUE(log_.waitFor("ZUQ9001E"));
        }
        EXPECT_EQ(c.terminateAllThreads(), 0);
        EXPECT_EQ(c.sessions, nullptr);
        EXPECT_EQ(c.terminateAllThreads(), 0);  // nothing left to take down
    }
}

TEST_F(PoolTest, ABackintJobGoesToTheFirstFreeSessionOfTheCurrentSettings) {
    PoolControl& c = make(5, 1, 3);
    ASSERT_EQ(c.kickOffAllThreads(), 0);
    ASSERT_EQ(c.dyn_info.currSessions, 3);
    Control_Session* s0 = session(0);
    Control_Session* s1 = session(1);
    ASSERT_TRUE(s0 && s1 && session(2));
    for (int i = 0; i < 3; ++i) ASSERT_NE(session(i)->getHead(), nullptr);
    s0->setState(1);
    s1->setState(2);
    EXPECT_EQ(c.getNextFreeZUQTask(), session(1)->getHead());
    // The head of a new session is as good as an idle one's.
    s1->setState(1);
    EXPECT_EQ(c.getNextFreeZUQTask(), session(2)->getHead());
    // Built without compression: not chosen once the run compresses, and no slot is left.
    c.stat_info.compress = 1;
    EXPECT_EQ(c.kickOffOneSession(), nullptr);
    EXPECT_EQ(c.dyn_info.currSessions, 3);
}

TEST_F(PoolTest, RebuildAndDeleteWorkOnOneSlot) {
    PoolControl& c = make(5, 1, 2);
    ASSERT_EQ(c.kickOffAllThreads(), 0);
    Control_Session* busy = session(0);
    ASSERT_NE(busy, nullptr);
    busy->setState(1);
    busy->setIndex(4);
    const uint16_t serial = busy->getSerial();
    c.stat_info.compress = 1;
    // A busy session is rebuilt too, with the current settings and state 0; the failure reports
    // that follow still name the request it was working on.
    EXPECT_EQ(c.reinitSession(0), 0);
    ASSERT_NE(session(0), nullptr);
    EXPECT_NE(session(0)->getSerial(), serial);
    EXPECT_EQ(session(0)->getState(), 0);
    EXPECT_EQ(session(0)->getIndex(), 4);
    EXPECT_EQ(session(0)->getCompression(), 1);
    EXPECT_EQ(session(0)->cmpr_mod_.entries(), 1u);
    EXPECT_EQ(c.dyn_info.currSessions, 2);

    EXPECT_EQ(c.deleteSession(1), 0);
    EXPECT_EQ(session(1), nullptr);
    EXPECT_EQ(c.reinitSession(7), 2);  // no such slot
    EXPECT_EQ(c.deleteSession(-1), 2);
    // The empty slot is passed by.
    c.stat_info.compress = 0;
    EXPECT_EQ(c.getNextFreeZUQTask(), nullptr);
    c.stat_info.compress = 1;
    EXPECT_EQ(c.getNextFreeZUQTask(), session(0)->getHead());
    EXPECT_EQ(c.terminateAllThreads(), 0);
}

TEST_F(PoolTest, ASessionWithoutHeadTakesNoObjectSet) {
    // The disk test switch leaves a backint backup session without its file stage.
    PoolControl& c = make(5, 1, 1);
    c.stat_info.disk_do_nothing = 1;
    // Below the internal error's level the build's report is not made: the control task would
    // otherwise rebuild the session for it while the test looks at it.
    LOG_context_->setVerbosity(40);
    EXPECT_EQ(c.kickOffAllThreads(), 0);
    LOG_context_->setVerbosity(50);
    ASSERT_NE(session(0), nullptr);
    EXPECT_EQ(session(0)->getHead(), nullptr);
    const uint16_t serial = session(0)->getSerial();
    EXPECT_EQ(c.getNextFreeZUQTask(), nullptr);
    ObjSetDescr set(nullptr, 0, u"DEFAULT", u"x.mux", u"x", 0);
    EXPECT_EQ(c.sendJobToNextFreeSessionHead(OKR_Task::make_message(BEGIN_OPERATION, &set), OKR_MB_Handle()),
              -1);
    EXPECT_EQ(c.geterror(), 2);
    EXPECT_EQ(session(0)->getSerial(), serial);  // not rebuilt
    EXPECT_EQ(session(0)->getState(), 0);
}

TEST_F(PoolTest, TooManySlotsBuildNothing) {
    PoolControl& c = make(5, 1, 257);
    EXPECT_EQ(c.kickOffAllThreads(), -1);
    EXPECT_EQ(c.sessions, nullptr);
    EXPECT_EQ(c.dyn_info.currSessions, 0);
    EXPECT_TRUE(log_.waitFor("(stat_info.maxSessions <= 256) not satisfied."));
}

}  // namespace
}  // namespace ctrltest
