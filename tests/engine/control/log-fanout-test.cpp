// The log fan-out: host lines, result lines, the service's frames and the session reactions.
#include <gtest/gtest.h>

#include "framework/msg/reply-messages.h"
#include "tests/engine/control/ctrl-task-fixture.h"

namespace ctrltest {
namespace {

class LogFanout : public CtrlTaskTest {
  protected:
    // An unattended backint run of the given function (1 backup, 2 restore).
    ZOLT_Control& startUnattended(int32_t type) {
        ZOLT_Control& ctrl = start(5, {7, 10});
        ctrl.stat_info.type = type;
        ctrl.stat_info.batch = 1;
        return ctrl;
    }
};

// A set of two and one of three files of one backup.
const std::vector<std::pair<std::u16string, std::u16string>> kTwoFiles = {
    {u"/data/a", u"BID0000000000001 a"}, {u"/data/b", u"BID0000000000001 b"}};
const std::vector<std::pair<std::u16string, std::u16string>> kThreeFiles = {
    {u"/data/a", u"BID0000000000001 a"},
    {u"/data/b", u"BID0000000000001 b"},
    {u"/data/c", u"BID0000000000001 c"}};

enum class Answer { Batch, Cont, Stop, NoReply };

struct ReactionCase {
    const char* name;
    int32_t number;
    int32_t kind;  // 5 backint, 6 library
    bool busy;
    Answer answer;
    bool description;     // the stage has a current description (a set of two)
    const char* frames;   // E Error, I Info, B Backup_Err, R Restore_Err
    int32_t flag;         // the error flag afterwards
    size_t reinits;       // reinitSession calls
    bool failed;          // signalError reached the sessions (library runs only)
    int32_t runType = 1;  // stat_info.type
    int fileFailedResult = 0;
    bool fromController = false;  // originator 9: names no session
};

const ReactionCase kCases[] = {
    {"14 busy backint", 14, 5, true, Answer::Batch, true, "BI", 1, 1, false},
    {"15 busy backint", 15, 5, true, Answer::Batch, true, "BI", 2, 1, false},
    {"205 busy backint", 205, 5, true, Answer::Batch, true, "BI", 2, 1, false},
    {"14 idle backint", 14, 5, false, Answer::Batch, true, "I", 0, 0, false},
    {"14 busy library", 14, 6, true, Answer::Batch, true, "BI", 1, 1, true},
    {"14 cont", 14, 5, true, Answer::Cont, true, "BI", 1, 1, false},
    {"14 stop", 14, 5, true, Answer::Stop, true, "E", 2, 0, false},
    {"14 no reply function", 14, 5, true, Answer::NoReply, true, "BI", 1, 1, false},
    {"201 no reply function", 201, 5, true, Answer::NoReply, true, "RRI", 2, 1, false},
    {"14 busy without description", 14, 6, true, Answer::Batch, false, "E", 2, 0, true},
    {"200 no prompt", 200, 5, true, Answer::NoReply, true, "I", 2, 0, false},
    {"201 busy backint", 201, 5, true, Answer::Batch, true, "RRI", 2, 1, false},
    {"202 busy library", 202, 6, true, Answer::Batch, true, "RRI", 2, 0, true},
    {"201 idle", 201, 5, false, Answer::Batch, true, "I", 0, 0, false},
    {"201 busy without description", 201, 5, true, Answer::Batch, false, "E", 2, 0, false},
    {"201 stop", 201, 5, true, Answer::Stop, true, "E", 2, 0, false},
    {"207 backint", 207, 5, false, Answer::Batch, true, "E", 2, 1, false},
    // A read error of the file a busy stage reads is that file's fault; any other stays internal.
    {"207 busy backint", 207, 5, true, Answer::Batch, true, "BI", 2, 1, false},
    {"207 busy library", 207, 6, true, Answer::Batch, true, "BI", 2, 1, true},
    {"207 cont", 207, 5, true, Answer::Cont, true, "BI", 2, 1, false},
    {"207 stop", 207, 5, true, Answer::Stop, true, "E", 2, 0, false},
    {"207 busy without description", 207, 5, true, Answer::Batch, false, "E", 2, 1, false},
    {"207 busy library without description", 207, 6, true, Answer::Batch, false, "E", 2, 0, true},
    {"301 library", 301, 6, false, Answer::Batch, true, "E", 2, 0, true},
    {"301 stop", 301, 5, false, Answer::Stop, true, "E", 2, 0, false},
    {"208 busy backint", 208, 5, true, Answer::Batch, true, "BI", 2, 1, false},
    {"213 busy, host refuses", 213, 5, true, Answer::Batch, true, "EEBI", 2, 1, false, 1, 1},
    {"216 busy library", 216, 6, true, Answer::Batch, true, "BI", 2, 0, true},
    {"208 idle", 208, 5, false, Answer::Batch, true, "I", 0, 0, false},
    {"208 busy without description", 208, 6, true, Answer::Batch, false, "E", 2, 0, true},
    {"208 stop", 208, 5, true, Answer::Stop, true, "E", 2, 0, false},
    {"209 stop", 209, 5, true, Answer::Stop, true, "", 2, 0, false},
    {"209 library", 209, 6, true, Answer::Batch, true, "I", 0, 0, true},
    {"210 busy backint", 210, 5, true, Answer::Batch, true, "RRI", 2, 1, false},
    {"210 busy library", 210, 6, true, Answer::Batch, true, "RRI", 2, 0, true},
    {"210 idle", 210, 5, false, Answer::Batch, true, "", 0, 0, false},
    {"210 busy without description", 210, 5, true, Answer::Batch, false, "E", 2, 0, false},
    {"211 library", 211, 6, true, Answer::Batch, true, "E", 2, 0, true},
    // A storage session that cannot open costs its own set once, not the run.
    {"211 busy backup", 211, 5, true, Answer::Batch, false, "BI", 2, 1, false, 1},
    {"211 busy restore", 211, 5, true, Answer::Batch, false, "RI", 2, 1, false, 2},
    {"211 idle", 211, 5, false, Answer::Batch, false, "E", 2, 0, false},
    {"211 stop", 211, 5, true, Answer::Stop, true, "", 2, 0, false},
    {"302 backup", 302, 5, true, Answer::Batch, true, "B", 2, 1, false, 1},
    {"302 restore library", 302, 6, true, Answer::Batch, true, "R", 2, 1, true, 2},
    {"301 from the controller", 301, 5, true, Answer::Batch, true, "E", 2, 0, false, 1, 0, true},
    {"301 from a library's controller", 301, 6, true, Answer::Batch, true, "E", 2, 0, false, 1, 0, true},
    {"207 from the controller, no prompt", 207, 5, true, Answer::NoReply, true, "E", 2, 0, false, 1, 0, true},
    {"14 from the controller", 14, 5, true, Answer::Batch, true, "I", 0, 0, false, 1, 0, true},
    {"unlisted number", 171, 5, true, Answer::NoReply, true, "", 0, 0, false},
};

TEST_F(LogFanout, SessionReactions) {
    for (const ReactionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> types = {c.kind == 5 ? 7 : 3, 10};
        if (c.answer != Answer::NoReply && c.answer != Answer::Batch) types.push_back(5);
        ZOLT_Control& ctrl = start(c.kind, types);
        ctrl.stat_info.type = c.runType;
        ctrl.stat_info.batch = c.answer == Answer::Batch ? 1 : 0;
        if (c.answer == Answer::Cont) host_->setReply("cont");
        if (c.answer == Answer::Stop) host_->setReply("stop");
        host_->setResult(10, c.fileFailedResult);
        OwnedSet set(kTwoFiles, 4);
        ScriptedSessions::Session s;
        s.state = c.busy ? 1 : 2;
        s.operationIndex = 7;
        if (c.description) {
            s.fileTasks[kOriginator] = s.storage = set.at(0);
        }
        sessions_.reset();
        sessions_.add(0, ScriptedSessions::Session{});
        sessions_.add(kSession, s);

        handle(c.number, u"ZUQ0000E: case " + kvz::widen(c.name),
               c.fromController ? (kSession << 24) | 9 : kOriginator);
        EXPECT_EQ(ctrl.geterror(), c.flag);
        EXPECT_EQ(sessions_.count("reinit 1") + sessions_.count("reinit 0"), c.reinits);
        EXPECT_EQ(sessions_.count("error 0") + sessions_.count("error 1"), c.failed ? 2u : 0u);
        // Without a reply function nobody is asked: no prompt and no ZUQ2002E.
        const bool prompted = c.answer == Answer::Cont || c.answer == Answer::Stop;
        EXPECT_EQ(hostLines("ZUQ0101I: Session 1: Please enter 'cont' to continue or 'stop' to cancel.\n"),
                  prompted ? 1u : 0u);
        EXPECT_EQ(log_.count("ZUQ2002E"), 0);
        if (c.answer == Answer::Cont) {
            EXPECT_EQ(hostLines("ZUQ0102I: Your reply: 'cont'.\n"), 1u);
        }

        const std::vector<kvztest::PeerFrame> got = frames();
        EXPECT_EQ(letters(got), c.frames);
        for (const kvztest::PeerFrame& f : got) {
            if (f.type == 239) {
                EXPECT_EQ(kvztest::decodeFrame<InfoMessage>(f).getText(),
                          u"ZUQ0000E: case " + kvz::widen(c.name));
            }
            if (f.type == 223) {
                EXPECT_EQ(kvztest::decodeFrame<ErrorMessage>(f).getText(), u"");
            }
            if (f.type != 207 && f.type != 211) continue;
            // What the failure means for the file named (framework/msg/file-outcome.h): a reader's
            // lasting fault gives its entry up, another failure of a file stage names its file at
            // fault and the set's others uncounted; a storage failure names no file at fault.
            auto mark = [&](int32_t type, const std::u16string& file) {
                using namespace kvz::outcome;
                if (file.empty() || c.number == 210) return kPlainFailure;
                if (type == 207) return lastingEntryFailure(c.number) ? kObjectGivenUp : kObjectAtFault;
                return file == u"/data/a" ? kObjectAtFault : kObjectUncounted;
            };
            auto check = [&](auto m) {
                // The request of the failing stage's set; 302 and 211 (the set not begun) name the
                // session's.
                EXPECT_EQ(m.getIdx(), c.number == 302 || c.number == 211 ? 7 : 4);
                EXPECT_EQ(m.getInt2(), mark(f.type, m.getText2())) << kvz::narrow(m.getText2());
                EXPECT_EQ(m.getInt3(), 0);
                EXPECT_EQ(m.getInt4(), -1);
                EXPECT_EQ(m.getInt5(), -1);
                EXPECT_EQ(m.getText1(), u"");
                return m.getText2();
            };
            const std::u16string file = f.type == 207 ? check(kvztest::decodeFrame<Backup_Err_Message>(f))
                                                      : check(kvztest::decodeFrame<Restore_Err_Message>(f));
            if (c.number == 14 || c.number == 15 || c.number == 205 || c.number == 207) {
                EXPECT_EQ(file, u"/data/a");
            }
            if (c.number == 208 || c.number == 213 || c.number == 216 || c.number == 302 || c.number == 211) {
                EXPECT_EQ(file, u"");
            }
        }
        if (c.number == 201 || c.number == 202 || c.number == 210) {
            std::vector<std::u16string> files;
            for (const kvztest::PeerFrame& f : got)
                if (f.type == 211) {
                    files.push_back(kvztest::decodeFrame<Restore_Err_Message>(f).getText2());
                }
            if (!files.empty()) {
                EXPECT_EQ(files, (std::vector<std::u16string>{u"/data/a", u"/data/b"}));
            }
        }
        if ((c.number == 208 || c.number == 213) && c.busy && c.description && c.answer == Answer::Batch &&
            c.kind == 5) {
            const std::vector<HostCall> calls = host_->calls();
            size_t failed = 0;
            for (const HostCall& h : calls)
                if (h.type == 10) {
                    ++failed;
                    EXPECT_EQ(h.count, 1);
                }
            EXPECT_EQ(failed, 2u);
        }
        if (c.number == 210 && !c.busy) {
            EXPECT_EQ(log_.count("received ZUQ5002E from an IDLE session"), 1u);
        }
        peer_.reset();
        host_.reset();
        log_.clear();
    }
}

// A ZUQ4001E of a refused target: its object's Restore_Err goes first and says so (Int2), the
// set's other objects follow as plain failures, and the marks are cleared for a retry of the set.
TEST_F(LogFanout, ARefusedTargetsFailureGoesFirstAndSaysSo) {
    start(5, {7, 10});
    OwnedSet set(kTwoFiles, 4);
    set.at(1)->set_targetRefused(true);
    ScriptedSessions::Session s;
    s.state = 1;
    s.operationIndex = 4;
    s.fileTasks[kOriginator] = s.storage = set.at(0);
    sessions_.reset();
    sessions_.add(0, ScriptedSessions::Session{});
    sessions_.add(kSession, s);
    handle(201, u"ZUQ4001E: File '/t/b' cannot be created. Reason:  errno(13)  Permission denied\n",
           kOriginator);
    const std::vector<kvztest::PeerFrame> got = frames();
    ASSERT_EQ(letters(got), "RRI");
    const Restore_Err_Message first = kvztest::decodeFrame<Restore_Err_Message>(got[0]);
    const Restore_Err_Message second = kvztest::decodeFrame<Restore_Err_Message>(got[1]);
    EXPECT_EQ(first.getText2(), u"/data/b");
    EXPECT_EQ(first.getInt2(), kTargetRefused);
    EXPECT_EQ(second.getText2(), u"/data/a");
    EXPECT_EQ(second.getInt2(), kvz::outcome::kObjectAtFault);
    EXPECT_EQ(first.getIdx(), 4);
    EXPECT_EQ(second.getIdx(), 4);
    EXPECT_FALSE(set.at(0)->targetRefused());
    EXPECT_FALSE(set.at(1)->targetRefused());
}

// A set fails after one of its files was restored: that file is named finished first and keeps its
// line, the file whose stage failed is at fault, the rest follow uncounted; a storage failure (210)
// names no file at fault and the rest follow plain. The restored file gets no "#ERROR" afterwards.
TEST_F(LogFanout, AFailedSetNamesItsFinishedFileFirstAndTheFileAtFault) {
    struct Case {
        int32_t number;
        std::vector<std::pair<std::u16string, int32_t>> replies;
    };
    using namespace kvz::outcome;
    const Case cases[] = {
        {202, {{u"/data/a", kObjectFinished}, {u"/data/c", kObjectAtFault}, {u"/data/b", kObjectUncounted}}},
        {210, {{u"/data/a", kObjectFinished}, {u"/data/b", kPlainFailure}, {u"/data/c", kPlainFailure}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        ZOLT_Control& ctrl = startUnattended(2);
        OwnedSet set(kThreeFiles, 4);
        ScriptedSessions::Session s;
        s.state = 1;
        s.operationIndex = 4;
        s.fileTasks[kOriginator] = set.at(2);
        s.storage = set.at(2);
        sessions_.reset();
        sessions_.add(0, ScriptedSessions::Session{});
        sessions_.add(kSession, s);
        ASSERT_NE(ctrl.ctrl_task->put(okr_make_done_message((kSession << 24) | (3 << 16) | 5, set.at(0))),
                  -1);
        settle();
        handle(c.number, u"ZUQ4002E: Error during restore of file ' /data/c'. Reason:  errno(28)  full\n",
               kOriginator);
        const std::vector<kvztest::PeerFrame> got = frames();
        ASSERT_EQ(letters(got), "RRRI");
        for (size_t i = 0; i < c.replies.size(); ++i) {
            const Restore_Err_Message m = kvztest::decodeFrame<Restore_Err_Message>(got[i]);
            EXPECT_EQ(m.getText2(), c.replies[i].first) << i;
            EXPECT_EQ(m.getInt2(), c.replies[i].second) << i;
        }
        peer_.reset();
        host_.reset();
        log_.clear();
    }
}

// A file stage's failure names the object of the stage that sent it, told by the line's originator:
// never stream 0's, which may hold nothing yet or the set before. Sessions 0 to 2, streams 0 to 4,
// restores (201, 202) and a backup's reader (14, and a read error 207).
TEST_F(LogFanout, AFileStagesFailureNamesTheObjectOfTheStageThatSentIt) {
    enum class Stream0 { Current, Nothing, Previous };
    struct Case {
        const char* name;
        int32_t number;
        int32_t session;
        int32_t mux;
        int32_t stream;  // the stage that sends the line; -1: a task id no file stage has
        Stream0 stream0;
        const char* frames;
    };
    const Case cases[] = {
        {"restore, stream 1 of 2, stream 0 idle", 201, 1, 2, 1, Stream0::Nothing, "RRI"},
        {"restore, stream 1 of 2, stream 0 on the set before", 201, 1, 2, 1, Stream0::Previous, "RRI"},
        {"restore, stream 0 of 2", 202, 0, 2, 0, Stream0::Current, "RRI"},
        {"restore, stream 2 of 3, session 2", 202, 2, 3, 2, Stream0::Previous, "RRRI"},
        {"restore, stream 4 of 5, stream 0 idle", 201, 0, 5, 4, Stream0::Nothing, "RRRRRI"},
        {"restore, one stream", 201, 1, 1, 0, Stream0::Current, "RI"},
        {"restore, no file stage of that id", 201, 1, 2, -1, Stream0::Current, "E"},
        {"backup, stream 1 of 2, stream 0 on the set before", 14, 1, 2, 1, Stream0::Previous, "BI"},
        {"backup, stream 2 of 3, stream 0 idle", 14, 2, 3, 2, Stream0::Nothing, "BI"},
        {"backup read error, stream 1 of 2, stream 0 on the set before", 207, 1, 2, 1, Stream0::Previous,
         "BI"},
        {"backup read error, stream 2 of 3, session 2", 207, 2, 3, 2, Stream0::Current, "BI"},
        {"backup read error, no file stage of that id", 207, 0, 2, -1, Stream0::Current, "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool backup = c.number == 14 || c.number == 207;
        startUnattended(backup ? 1 : 2);
        std::vector<std::pair<std::u16string, std::u16string>> objects;
        for (int32_t j = 0; j < c.mux; ++j) {
            const std::u16string n = kvz::widen(std::to_string(j));
            objects.emplace_back(u"/data/now" + n, u"BID0000000000001 now" + n);
        }
        OwnedSet now(objects, 4);
        OwnedSet before({{u"/data/before", u"BID0000000000001 before"}}, 3);
        auto stageId = [&](int32_t j) { return (c.session << 24) | ((2 + j) << 16) | kSerial; };
        ScriptedSessions::Session s;
        s.state = 1;
        s.operationIndex = 4;
        for (int32_t j = 1; j < c.mux; ++j) s.fileTasks[stageId(j)] = now.at(static_cast<size_t>(j));
        if (c.stream0 == Stream0::Current) s.fileTasks[stageId(0)] = now.at(0);
        if (c.stream0 == Stream0::Previous) s.fileTasks[stageId(0)] = before.at(0);
        sessions_.reset();
        for (int32_t i = 0; i <= 2; ++i) sessions_.add(i, i == c.session ? s : ScriptedSessions::Session{});

        const int32_t from = c.stream < 0 ? (c.session << 24) | (40 << 16) | kSerial : stageId(c.stream);
        handle(c.number, u"ZUQ0000E: case " + kvz::widen(c.name), from);
        const std::vector<kvztest::PeerFrame> got = frames();
        EXPECT_EQ(letters(got), c.frames);
        std::vector<std::u16string> named;
        for (const kvztest::PeerFrame& f : got) {
            if (f.type == 211) {
                const Restore_Err_Message m = kvztest::decodeFrame<Restore_Err_Message>(f);
                EXPECT_EQ(m.getIdx(), 4);
                named.push_back(m.getText2());
            }
            if (f.type == 207) {
                const Backup_Err_Message m = kvztest::decodeFrame<Backup_Err_Message>(f);
                EXPECT_EQ(m.getIdx(), 4);
                named.push_back(m.getText2());
            }
        }
        std::vector<std::u16string> expected;
        if (c.stream >= 0 && backup) expected.push_back(objects[static_cast<size_t>(c.stream)].first);
        // On restore the stage's own file first (at fault), then the rest of its set.
        if (c.stream >= 0 && !backup) {
            expected.push_back(objects[static_cast<size_t>(c.stream)].first);
            for (size_t j = 0; j < objects.size(); ++j)
                if (j != static_cast<size_t>(c.stream)) expected.push_back(objects[j].first);
        }
        EXPECT_EQ(named, expected);
        // A read error that names no file stage is an internal error: its session is rebuilt.
        EXPECT_EQ(sessions_.count("reinit " + std::to_string(c.session)),
                  c.stream < 0 && c.number != 207 ? 0u : 1u);
        for (int32_t i = 0; i <= 2; ++i) {
            if (i != c.session) {
                EXPECT_EQ(sessions_.count("reinit " + std::to_string(i)), 0u);
            }
        }
        peer_.reset();
        host_.reset();
        log_.clear();
    }
}

// A rebuilt session is free at once: the request handed to it before the failure is sent must not
// lend the failure its index. Storage failures of a backup and a restore, and a stage's end.
TEST_F(LogFanout, AFailureNamesItsOwnRequestWhenTheRebuiltSessionTakesTheNext) {
    struct Case {
        int32_t number;
        int32_t runType;
        int32_t replyType;
        size_t replies;
    };
    for (const Case& c : {Case{213, 1, 207, 1}, Case{210, 2, 211, 2}, Case{302, 1, 207, 1}}) {
        SCOPED_TRACE(c.number);
        startUnattended(c.runType);
        OwnedSet set(kTwoFiles, 4);
        ScriptedSessions::Session s;
        s.state = 1;
        s.operationIndex = 4;
        if (c.number != 302) s.storage = set.at(0);
        sessions_.reset();
        sessions_.add(kSession, s);
        sessions_.onReinit = [this] {
            ScriptedSessions::Session next;
            next.state = 1;
            next.operationIndex = 9;
            sessions_.add(kSession, next);
        };
        handle(c.number, u"ZUQ0000E: refused " + kvz::widen(std::to_string(c.number)));
        sessions_.onReinit = nullptr;
        size_t replies = 0;
        for (const kvztest::PeerFrame& f : frames()) {
            if (f.type != c.replyType) continue;
            ++replies;
            EXPECT_EQ(f.type == 207 ? kvztest::decodeFrame<Backup_Err_Message>(f).getIdx()
                                    : kvztest::decodeFrame<Restore_Err_Message>(f).getIdx(),
                      4);
        }
        EXPECT_EQ(replies, c.replies);
        peer_.reset();
        host_.reset();
        log_.clear();
    }
}

TEST_F(LogFanout, ResultLinesAndServiceErrors) {
    ZOLT_Control& ctrl = start(5, {3, 7});
    handle(150, u"/data/failed");
    EXPECT_EQ(ctrl.geterror(), 2);
    ctrl.setError(0);
    handle(196, u"/data/missing");
    EXPECT_EQ(ctrl.geterror(), 2);
    ctrl.setError(0);
    handle(155, u"the service's error");
    EXPECT_EQ(ctrl.geterror(), 2);
    const std::vector<HostCall> calls = host_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].wide, u"#ERROR /data/failed\n");
    EXPECT_EQ(calls[1].wide, u"#NOTFOUND /data/missing\n");
    EXPECT_EQ(calls[2].wide, u"the service's error");
    std::vector<std::u16string> traces = sessions_.traces();
    traces.resize(3);  // then the senders' own trace lines
    EXPECT_EQ(traces, (std::vector<std::u16string>{u"#ERROR /data/failed\n", u"#NOTFOUND /data/missing\n",
                                                   u"the service's error"}));
    const std::vector<kvztest::PeerFrame> got = frames();
    ASSERT_EQ(letters(got), "I");
    EXPECT_EQ(kvztest::decodeFrame<InfoMessage>(got[0]).getText(), u"the service's error");
}

// A set's failure rebuilds its session; a partner's stage is heard after that, from the released
// serial. A partner the failure gave up (its target refused for a lasting reason, also by a stage
// that began it only while the rebuild took the session down) still gets its
// line out once -- host, service info, the run's record -- and nothing reacts to it; any other line
// of the old session stays dropped (a partner tried again says its own reason on its retry).
TEST_F(LogFanout, AGivenUpPartnersLineHeardAfterTheRebuildGoesOutOnceWithoutAReaction) {
    constexpr int32_t kStorage = (kSession << 24) | (1 << 16) | kSerial;
    constexpr int32_t kStageB = (kSession << 24) | (3 << 16) | kSerial;
    constexpr int32_t kStageC = (kSession << 24) | (4 << 16) | kSerial;
    struct Case {
        const char* name;
        int32_t first;       // the failure heard while the session is busy
        bool bRefused;       // b's target refused before that failure is handled
        bool bRefusedLater;  // b's stage begins and refuses its target while it is taken down
        int32_t lateNumber;  // what b's stage says afterwards, from the released serial
        int32_t lateFrom;    // its originator
        bool lateShown;      // the late line goes out
        const char* frames;  // E Error, I Info, R Restore_Err
    };
    const Case cases[] = {
        {"second refused target of the set", 201, true, false, 201, kStageB, true, "RRRII"},
        {"second refused target, refused during the rebuild", 201, false, true, 201, kStageB, true, "RRRII"},
        {"refused target while a refused read rebuilds", 210, true, false, 201, kStageB, true, "RRRII"},
        {"refused write while a refused read rebuilds", 210, true, false, 202, kStageB, true, "RRRII"},
        {"partner not given up: tried again", 201, false, false, 201, kStageB, false, "RRRI"},
        {"another stage of the old session", 201, true, false, 201, kStageC, false, "RRRI"},
        {"no target failure from the given-up stage", 201, true, false, 200, kStageB, false, "RRRI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZOLT_Control& ctrl = startUnattended(2);
        OwnedSet set(kThreeFiles, 4);
        ScriptedSessions::Session s;
        s.state = 1;
        s.operationIndex = 4;
        s.fileTasks[kOriginator] = set.at(0);
        s.fileTasks[kStageB] = set.at(1);
        s.fileTasks[kStageC] = set.at(2);
        s.storage = set.at(0);
        sessions_.reset();
        sessions_.add(0, ScriptedSessions::Session{});
        sessions_.add(kSession, s);
        // The rebuild takes the old session's serial with it.
        sessions_.onReinit = [&] {
            ctrl.ctrl_task->releaseSessionId(kSerial);
            if (c.bRefusedLater) set.at(1)->set_targetRefused(true);
        };
        if (c.first == 201) set.at(0)->set_targetRefused(true);
        set.at(1)->set_targetRefused(c.bRefused);
        handle(c.first, u"ZUQ0000E: first failure\n", c.first == 201 ? kOriginator : kStorage);
        const std::u16string late = u"ZUQ0000E: late line of b\n";
        put(c.lateNumber, late, c.lateFrom);
        put(c.lateNumber, late, c.lateFrom);  // heard twice: out once at most
        settle();
        sessions_.onReinit = nullptr;
        EXPECT_EQ(hostLines("late line of b"), c.lateShown ? 1u : 0u);
        EXPECT_EQ(log_.count("late line of b"), c.lateShown ? 1 : 0);
        EXPECT_EQ(sessions_.count("reinit 1"), 1u);
        const std::vector<kvztest::PeerFrame> got = frames();
        EXPECT_EQ(letters(got), c.frames);
        using namespace kvz::outcome;
        const int32_t bMark = c.bRefused || c.bRefusedLater ? kObjectGivenUp
                              : c.first == 210              ? kPlainFailure
                                                            : kObjectUncounted;
        for (const kvztest::PeerFrame& f : got) {
            if (f.type == 211) {
                const Restore_Err_Message m = kvztest::decodeFrame<Restore_Err_Message>(f);
                if (m.getText2() == u"/data/b") {
                    EXPECT_EQ(m.getInt2(), bMark);
                }
            }
        }
        if (c.lateShown) {
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(kvztest::decodeFrame<InfoMessage>(got[4]).getText(), late);
        }
        peer_.reset();
        host_.reset();
        log_.clear();
    }
}

TEST_F(LogFanout, AnUnknownSerialProducesNothing) {
    ZOLT_Control& ctrl = start(5);
    put(150, u"/data/nobody", (1 << 24) | 6);
    ctrl.ctrl_task->registerSessionId(7);
    ASSERT_TRUE(ctrl.ctrl_task->releaseSessionId(7));
    put(150, u"/data/released", 7);
    settle();
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(log_.count("/data/"), 0u);
    ASSERT_EQ(host_->calls().size(), 1u);  // the settling line only
    EXPECT_EQ(sessions_.traces().at(0).substr(0, 8), u"settled ");
}

TEST_F(LogFanout, LinesWithoutTheHostBitAreStamped) {
    start(5);
    handle(0, u"plain line");
    ASSERT_EQ(host_->calls().size(), 1u);
    const std::string line = kvz::narrow(host_->calls()[0].wide);
    // "HH:MM:SS.mmm (thread): text"
    ASSERT_GT(line.size(), 15u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], '.');
    EXPECT_EQ(line.substr(12, 2), " (");
    EXPECT_EQ(line.substr(line.size() - 13), "): plain line");
}

TEST_F(LogFanout, ThePromptRepeatsUntilAnExactAnswer) {
    ZOLT_Control& ctrl = start(5, {7, 5});
    ctrl.stat_info.batch = 0;
    host_->setReplies({"Cont", "stop ", "", "cont"});
    EXPECT_EQ(ctrl.ctrl_task->askOperator(3), 0);
    EXPECT_EQ(hostLines("ZUQ0101I: Session 3: Please enter"), 4u);
    EXPECT_EQ(hostLines("ZUQ0102I: Your reply: 'cont'.\n"), 1u);
    host_->setReplies({"stop"});
    EXPECT_EQ(ctrl.ctrl_task->askOperator(3), 1);
    ctrl.stat_info.batch = 1;
    host_->clear();
    EXPECT_EQ(ctrl.ctrl_task->askOperator(3), 0);
    EXPECT_TRUE(host_->calls().empty());
}

TEST_F(LogFanout, SignalingTheErrorIsForLibraryRunsOnly) {
    ZOLT_Control& ctrl = start(5);
    sessions_.add(0, {});
    sessions_.add(1, {});
    ZOLT_LOG_Message m(2, 50, 301, 0, 9, u"x");
    ctrl.ctrl_task->signalBLAPIErr(&m);
    EXPECT_TRUE(sessions_.calls().empty());
    ctrl.stat_info.database = 6;
    ctrl.ctrl_task->signalBLAPIErr(&m);
    EXPECT_EQ(sessions_.calls(), (std::vector<std::string>{"error 0", "error 1"}));
}

}  // namespace
}  // namespace ctrltest
