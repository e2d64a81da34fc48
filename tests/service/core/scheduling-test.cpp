// Scheduling of backup objects over sessions, disks, servers and management classes, on object
// records and server entries set up as the set-up checks leave them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "service/core/vornserver.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"

using kestel::Fileinfo;
using kestel::Mgmtclass;
using kestel::Para;
using kestel::Vornserver;

namespace {

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}
std::u16string w(const std::string& s) {
    return kvz::widen(s);
}

constexpr int32_t HA = 0;
constexpr int32_t HP = 1;
constexpr double GB = 1024.0 * 1024 * 1024;

// The defaults let {"C1"} stand for an available class without a copy number; the third value,
// false, makes a class that cannot be chosen.
struct ClassSpec {
    const char* name;
    int16_t copy = 0;
    bool available = true;
};

// Fills a Para by hand instead of parsing a profile, then plays the session handlers: request()
// takes objects, a server and a class, and done() gives them back. The tests read the counters in
// p_ between the calls.
class SchedulingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p_.parameter.db = kestel::DB_BACKINT;
        p_.parameter.bi_caller = kestel::CALLER_BRBACKUP;
        p_.parameter.bi_request = kestel::REQUEST_NEW;
        p_.parameter.bi_function = kestel::FUNCTION_BACKUP;
        p_.parameter.max_sessions = 2;
        p_.job_mutex = std::make_shared<kestel::JobMutex>();
    }

    // The order of the calls is the order of the server list. The returned reference stays good
    // when more servers are added, because the list holds pointers, but servers.clear() ends it.
    Vornserver& server(const char* name, int32_t limit, int32_t share, std::vector<ClassSpec> backup,
                       std::vector<ClassSpec> archive = {}) {
        auto s = std::make_unique<Vornserver>(std::string_view(name));
        s->session_limit = limit;
        s->assigned_sessions = share;
        s->ok = 1;
        auto fill = [](std::vector<std::unique_ptr<Mgmtclass>>& list, const std::vector<ClassSpec>& specs) {
            for (const auto& spec : specs) {
                auto c = std::make_unique<Mgmtclass>(std::string_view(spec.name));
                c->copy = spec.copy;
                c->available = spec.available ? 1 : 0;
                list.push_back(std::move(c));
            }
        };
        fill(s->backup_classes, backup);
        fill(s->archive_classes, archive);
        p_.parameter.servers.push_back(std::move(s));
        return *p_.parameter.servers.back();
    }

    // Appends an object that waits for backup. Its place in the list counts, as objects without
    // disks are handed out in list order, and number starts at 1.
    Fileinfo& object(const char* name, double size, std::vector<int32_t> disks = {}, int32_t copy = 0) {
        auto r = std::make_unique<Fileinfo>();
        r->setfilename(w(name));
        r->size = size;
        r->disks = std::move(disks);
        r->copy = copy;
        r->state = kestel::STATE_WAITING_BACKUP;
        r->number = static_cast<int32_t>(p_.backup_list.size()) + 1;
        p_.backup_list.push_back(std::move(r));
        // r is empty after the move, so the disks are read from the list entry. A disk is entered
        // in group_list once: A and B on disk 1 make one entry, whose readers are counted
        // together.
        for (int32_t d : p_.backup_list.back()->disks) {
            bool known = false;
            for (const auto& g : p_.group_list) known = known || g.number == d;
            if (!known) p_.group_list.push_back({u"", d, 0, 0});
        }
        return *p_.backup_list.back();
    }

    // One request of a session as the handlers build it: objects, then server and class.
    // "A,C S1/C1", or "-" when no object is left, or "A ?" when no server was found.
    std::string request(int32_t session) {
        std::vector<Fileinfo> slots(8);
        // Server, class and request index are not known yet, so empty texts and -1 go in. The
        // objects are taken from here on, which is why a failure below must return them.
        const int32_t count = p_.getNextFiles(slots, u"", u"", session, -1);
        if (count == 0) return "-";
        std::u16string srv, cls;
        std::string text;
        for (int32_t i = 0; i < count; ++i) text += (i ? "," : "") + n(slots[i].getfilename());
        // The copy number of the first object picks the class for the whole request. On success
        // the server's session and the class are already counted as used.
        if (!p_.getServerAndMgmtclass(srv, cls, slots[0].copy)) {
            p_.returnFiles(slots, count);
            return text + " ?";
        }
        // Has to come before stream_index goes up: the first request then carries request_index 0
        // and the second 1, as SessionsPreferIdleDisks expects.
        p_.assignServerAndMgmtclass(slots, count, session, srv, cls);
        open_[session] = {srv, cls, std::vector<Fileinfo>(slots.begin(), slots.begin() + count)};
        ++p_.stream_index;
        return text + " " + n(srv) + "/" + n(cls);
    }

    // The library reports the session's request done: its objects saved, disks, session and
    // class given back.
    void done(int32_t session) {
        // at() throws when the session has no open request, so a done() without a successful
        // request() before it fails the test.
        auto& req = open_.at(session);
        for (auto& r : p_.backup_list) {
            for (const auto& slot : req.slots) {
                // The slots are copies, so the list entry is found by equals() and not by address.
                // If f1 in copy 1 also matched f1 in copy 2, the second round of an archive would
                // lose that file.
                if (!r->equals(slot)) continue;
                r->state = kestel::STATE_SAVED;
                for (int32_t d : r->disks) p_.removeDiskReader(d);
            }
        }
        p_.releaseSession(req.server);
        p_.releaseMgmtclass(req.server, req.mgmtclass);
        open_.erase(session);
    }

    // Every request of one session in turn until it gets nothing.
    std::vector<std::string> drain(int32_t session) {
        std::vector<std::string> out;
        // The limit of 20 ends the loop if an object is handed out again and again. A text ending
        // in ? leaves before done(), because that request opened nothing and open_.at() would
        // throw.
        for (std::string r; (r = request(session)) != "-" && out.size() < 20;) {
            out.push_back(r);
            if (r.back() == '?') break;
            done(session);
        }
        return out;
    }

    void markUsed() { p_.markUsedDisks(); }

    struct Open {
        std::u16string server, mgmtclass;
        std::vector<Fileinfo> slots;
    };
    Para p_{std::u16string()};
    // Keyed by session number. A session has to be done before it asks again, or the new entry
    // would replace the old one, whose server session and class would stay counted.
    std::map<int32_t, Open> open_;
};

}  // namespace

// Of the four cases, only the new BRBACKUP request over DB_BACKINT gets the set multiplexing and
// compression. An archive or old request falls back to one file without compression but keeps its
// sessions, and DB_BLAPI goes down to one session as well.
TEST_F(SchedulingTest, RequestShape) {
    struct Case {
        int32_t caller, request, db;
        int32_t files, compression, sessions;
    };
    p_.parameter.multiplexing = 4;
    p_.parameter.rl_compression = 1;
    p_.parameter.max_sessions = 3;
    const std::vector<Case> cases = {
        {kestel::CALLER_BRBACKUP, kestel::REQUEST_NEW, kestel::DB_BACKINT, 4, 1, 3},
        {kestel::CALLER_BRARCHIVE, kestel::REQUEST_NEW, kestel::DB_BACKINT, 1, 0, 3},
        {kestel::CALLER_BRBACKUP, kestel::REQUEST_OLD, kestel::DB_BACKINT, 1, 0, 3},
        {kestel::CALLER_BRBACKUP, kestel::REQUEST_NEW, kestel::DB_BLAPI, 1, 0, 1},
    };
    for (const auto& c : cases) {
        p_.parameter.bi_caller = c.caller;
        p_.parameter.bi_request = c.request;
        p_.parameter.db = c.db;
        EXPECT_EQ(p_.getMultiplexedFiles(), c.files) << c.caller << c.request << c.db;
        EXPECT_EQ(p_.getRLCompression(), c.compression);
        EXPECT_EQ(p_.getParallelSessions(), c.sessions);
    }
    p_.parameter.bid = u"SAP___7A0C151230";
    EXPECT_EQ(p_.getBID(), u"SAP___7A0C151230");
    EXPECT_EQ(p_.getBackupIdPrefix(), u"SAP___");
}

// A (10 GB) and B (8 GB) on disk 1, C (1 GB) on disk 2; two objects per request.
TEST_F(SchedulingTest, SessionsPreferIdleDisks) {
    server("S1", 2, 2, {{"C1"}, {"C2"}});
    p_.parameter.multiplexing = 2;
    p_.mode = HA;
    object("A", 10 * GB, {1});
    object("B", 8 * GB, {1});
    object("C", 1 * GB, {2});
    markUsed();
    // A goes first and makes disk 1 busy. B lies on that disk, so C from the idle disk 2 fills the
    // second slot, although B is larger and stands earlier in the list.
    EXPECT_EQ(request(1), "A,C S1/C1");
    EXPECT_EQ(p_.getDiskReaders(1), 1);
    EXPECT_EQ(p_.getDiskReaders(2), 1);
    EXPECT_EQ(request(2), "B S1/C2") << "no object lies on an idle disk: B although disk 1 is read";
    EXPECT_EQ(p_.getDiskReaders(1), 2);
    EXPECT_EQ(request(3), "-");

    const Fileinfo& a = *p_.backup_list[0];
    EXPECT_EQ(a.state, kestel::STATE_IN_BACKUP);
    EXPECT_EQ(a.session, 1);
    EXPECT_EQ(a.request_index, 0);
    EXPECT_EQ(n(a.getServer()), "S1");
    EXPECT_EQ(n(a.getMgmtclass()), "C1");
    EXPECT_EQ(p_.backup_list[1]->request_index, 1);
    EXPECT_EQ(p_.findServer(u"S1")->active_sessions, 2);

    // Gives back one read for each disk of A and C: disk 1 falls from 2 to 1, as B is still being
    // read, and disk 2 from 1 to 0.
    done(1);
    EXPECT_EQ(p_.getDiskReaders(1), 1);
    EXPECT_EQ(p_.getDiskReaders(2), 0);
}

TEST_F(SchedulingTest, WithoutDisksObjectsGoInListOrder) {
    server("S1", 1, 1, {{"C1"}});
    p_.parameter.multiplexing = 2;
    object("A", 30);
    object("B", 20);
    object("C", 10);
    EXPECT_EQ(drain(1), (std::vector<std::string>{"A,B S1/C1", "C S1/C1"}));
}

// A disk the disk list does not know counts as busy.
TEST_F(SchedulingTest, AnUnknownDiskIsBusy) {
    object("A", 30, {});
    object("B", 20, {});
    // Set after object(), which would have entered disk 9 in group_list. A is now passed over for
    // B, which has no disk and counts as idle.
    p_.backup_list[0]->disks = {9};
    EXPECT_EQ(p_.GetNextFileOnIdleDisk(), p_.backup_list[1].get());
}

// Redo logs in two copies, one session: copy 1 of every file first, then the window widens.
TEST_F(SchedulingTest, ArchiveWithFewerSessionsThanCopiesGoesInRounds) {
    p_.parameter.bi_caller = kestel::CALLER_BRARCHIVE;
    p_.parameter.redologs = 2;
    p_.parameter.max_sessions = 1;
    p_.mode = HA;
    server("S1", 1, 1, {}, {{"ARCH1", 1}, {"ARCH2", 2}});
    // The two copies of a file stand side by side in the list, so the expected order, f1 to f3 in
    // copy 1 and then in copy 2, comes from the window and not from the list order.
    for (const char* f : {"f1", "f2", "f3"}) {
        object(f, 10, {}, 1);
        object(f, 10, {}, 2);
    }
    EXPECT_EQ(drain(1), (std::vector<std::string>{"f1 S1/ARCH1", "f2 S1/ARCH1", "f3 S1/ARCH1", "f1 S1/ARCH2",
                                                  "f2 S1/ARCH2", "f3 S1/ARCH2"}));
    EXPECT_EQ(p_.copy_window, 2);
}

// Two sessions for two copies on one server: each session keeps its copy number.
TEST_F(SchedulingTest, ArchiveSessionsKeepTheirCopyNumber) {
    p_.parameter.bi_caller = kestel::CALLER_BRARCHIVE;
    p_.parameter.redologs = 2;
    p_.parameter.max_sessions = 2;
    p_.mode = HA;
    server("S1", 2, 2, {}, {{"ARCH1", 1}, {"ARCH2", 2}});
    for (const char* f : {"f1", "f2"}) {
        object(f, 10, {}, 1);
        object(f, 10, {}, 2);
    }
    // An object in copy 2 alone: once f1 and f2 are taken in copy 1, session 1 must come away
    // empty while this one still waits for session 2.
    object("f3", 10, {}, 2);
    EXPECT_EQ(request(1), "f1 S1/ARCH1");
    EXPECT_EQ(request(2), "f1 S1/ARCH2");
    done(1);
    EXPECT_EQ(request(1), "f2 S1/ARCH1");
    done(2);
    EXPECT_EQ(request(2), "f2 S1/ARCH2");
    done(1);
    EXPECT_EQ(request(1), "-") << "no copy-1 file left: this session gets nothing";
    done(2);
    EXPECT_EQ(request(2), "f3 S1/ARCH2");
    EXPECT_EQ(p_.backup_list[4]->state, kestel::STATE_IN_BACKUP);
}

// In HP mode the released class decides nothing: every request walks the copies in list order.
TEST_F(SchedulingTest, ArchiveInHpModeTakesAnyAvailableCopy) {
    p_.parameter.bi_caller = kestel::CALLER_BRARCHIVE;
    p_.parameter.redologs = 2;
    p_.parameter.max_sessions = 2;
    p_.mode = HP;
    // One session and one copy number per server: S1 serves copy 1 and S2 copy 2, so a busy server
    // blocks its copy altogether until done() frees it.
    server("S1", 1, 1, {}, {{"ARCH1", 1}});
    server("S2", 1, 1, {}, {{"ARCH2", 2}});
    object("f1", 10, {}, 1);
    object("f1", 10, {}, 2);
    object("f2", 10, {}, 1);
    EXPECT_EQ(request(1), "f1 S1/ARCH1");
    EXPECT_FALSE(p_.isCopyNumberAvailable(1)) << "S1 has no free session";
    EXPECT_TRUE(p_.isCopyNumberAvailable(2));
    EXPECT_EQ(request(2), "f1 S2/ARCH2");
    EXPECT_EQ(request(3), "-") << "f2's copy has no server with a free session";
    done(1);
    EXPECT_EQ(request(1), "f2 S1/ARCH1");
}

TEST_F(SchedulingTest, AReleasedServerAndClassAreReused) {
    p_.mode = HP;
    server("S1", 1, 1, {{"C1"}});
    server("S2", 1, 1, {{"D1"}});
    object("A", 30);
    object("B", 20);
    object("C", 10);
    EXPECT_EQ(request(1), "A S1/C1");
    EXPECT_EQ(request(2), "B S2/D1");
    done(1);  // session 1 then ends
    done(2);
    // A new round robin would start at S1; the released pair is taken instead.
    EXPECT_EQ(request(2), "C S2/D1");
    EXPECT_EQ(p_.findServer(u"S2")->active_sessions, 1);
    EXPECT_EQ(p_.findServer(u"S2")->backup_classes[0]->used, 1);
    EXPECT_EQ(p_.findServer(u"S1")->active_sessions, 0);
}

// The first pass finds no unused class; the second may share one, in HA mode on the first usable
// server only.
TEST_F(SchedulingTest, SecondPassSharesAClass) {
    for (int32_t mode : {HA, HP}) {
        SCOPED_TRACE(mode);
        p_.parameter.servers.clear();
        p_.mode = mode;
        server("S1", 1, 1, {{"C1"}});
        Vornserver& s2 = server("S2", 2, 1, {{"D1"}});
        // S1 has an unused class but no session, S2 a free session but no unused class, so the
        // first pass fails on both. The second pass stops at S1 in HA mode and goes on to S2 in HP
        // mode, where D1 goes from one use to two.
        p_.findServer(u"S1")->active_sessions = 1;
        s2.backup_classes[0]->used = 1;
        // cls starts filled to show that a failed choice empties it. srv is left holding S2, so a
        // caller has to go by the return value.
        std::u16string srv, cls = u"x";
        const bool found = p_.getServerAndMgmtclass(srv, cls, 0);
        if (mode == HA) {
            EXPECT_FALSE(found) << "S1 has no free session and S2 is not tried again";
            EXPECT_EQ(n(srv), "S2");
            EXPECT_EQ(cls, u"");
        } else {
            EXPECT_TRUE(found);
            EXPECT_EQ(n(srv) + "/" + n(cls), "S2/D1");
            EXPECT_EQ(s2.backup_classes[0]->used, 2);
            EXPECT_EQ(s2.active_sessions, 1);
        }
    }
    // In HA mode a first server with a free session shares its class.
    p_.parameter.servers.clear();
    p_.mode = HA;
    Vornserver& s1 = server("S1", 2, 2, {{"C1"}});
    s1.backup_classes[0]->used = 1;
    std::u16string srv, cls;
    EXPECT_TRUE(p_.getServerAndMgmtclass(srv, cls, 0));
    EXPECT_EQ(n(srv) + "/" + n(cls), "S1/C1");
    EXPECT_EQ(s1.backup_classes[0]->used, 2);
}

// A request that finds no server gives its objects back: they wait again and their disks are
// no longer read.
TEST_F(SchedulingTest, AFailedChoiceLeavesTheObjectsWaiting) {
    p_.parameter.multiplexing = 2;
    // The server has a free session, but its one class is not available, so both objects are taken
    // first and given back after.
    server("S1", 1, 1, {{"C1", 0, false}});
    object("A", 30, {1});
    object("B", 20, {2});
    markUsed();
    EXPECT_EQ(request(1), "A,B ?");
    for (const auto& r : p_.backup_list) {
        EXPECT_EQ(r->state, kestel::STATE_WAITING_BACKUP);
        EXPECT_EQ(r->session, -1);
    }
    EXPECT_EQ(p_.getDiskReaders(1), 0);
    EXPECT_EQ(p_.getDiskReaders(2), 0);
    EXPECT_EQ(p_.findServer(u"S1")->active_sessions, 0);

    // The one object of a library backup goes back to new.
    p_.backup_list.clear();
    p_.description = u"SID.db";
    // Adds one object named after the description. It was new and not waiting before the request,
    // so giving it back has to restore that state.
    p_.gendummybackupfile();
    EXPECT_EQ(request(1), "SID.db ?");
    EXPECT_EQ(p_.backup_list[0]->state, kestel::STATE_NEW);
}

TEST_F(SchedulingTest, NothingIsHandedOutAfterTheStop) {
    server("S1", 1, 1, {{"C1"}});
    object("A", 30);
    p_.stop_sent = 1;
    EXPECT_EQ(request(1), "-");
    EXPECT_EQ(p_.backup_list[0]->state, kestel::STATE_WAITING_BACKUP);
}

TEST_F(SchedulingTest, SlotsGetTheObjectAndTheGivenTexts) {
    p_.parameter.multiplexing = 8;
    object("A", 30, {}, 0).number = 4;
    std::vector<Fileinfo> slots(1);
    // The server, class, session and index passed in go to the slot, and the index to the list
    // entry as well.
    ASSERT_EQ(p_.getNextFiles(slots, u"SRV", u"CLS", 5, 17), 1);
    EXPECT_EQ(n(slots[0].getfilename()), "A");
    EXPECT_EQ(slots[0].size, 30);
    EXPECT_EQ(slots[0].number, 4);
    EXPECT_EQ(slots[0].session, 5);
    EXPECT_EQ(slots[0].request_index, 17);
    EXPECT_EQ(n(slots[0].getServer()), "SRV");
    EXPECT_EQ(n(slots[0].getMgmtclass()), "CLS");
    EXPECT_EQ(p_.backup_list[0]->request_index, 17);
}

TEST_F(SchedulingTest, FreeServersAndSessionCounts) {
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    kvztest::ScopedUtc utc;
    // A fixed Sunday in UTC, so that the weekday rule does not depend on the day or the time zone
    // of the machine.
    clock.setWall(
        std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 12, 13, 12, 0, 0)));  // Sunday

    Vornserver& s1 = server("S1", 2, 1, {{"C1"}});
    Vornserver& s2 = server("S2", 3, 1, {{"D1"}});
    Vornserver& s3 = server("S3", 1, 1, {{"E1"}});
    s1.setDay(0, 0);  // no backups on Sunday
    // S1 is shut today, so S2 is first. The call with true raises S2 from 1 to 3, its limit; S3
    // then takes its one session, and the fourth search finds nothing and returns an empty name.
    EXPECT_EQ(n(p_.getFreeServer(false)), "S2");
    EXPECT_EQ(s2.active_sessions, 1);
    EXPECT_EQ(n(p_.getFreeServer(true)), "S2");
    EXPECT_EQ(s2.active_sessions, 3);
    EXPECT_EQ(n(p_.getFreeServer(false)), "S3");
    EXPECT_EQ(p_.getFreeServer(false), u"");
    p_.parameter.bi_function = kestel::FUNCTION_RESTORE;
    EXPECT_EQ(n(p_.getFreeServer(false)), "S1") << "the weekdays bind backups only";

    // Returns the sessions left, 3 less 1. An unknown name gives -1 and leaves released_server
    // alone, while releaseMgmtclass records the class name even for an unknown server.
    EXPECT_EQ(p_.releaseSession(u"S2"), 2);
    EXPECT_EQ(n(p_.released_server), "S2");
    EXPECT_EQ(p_.releaseSession(u"s2"), -1) << "names compare exactly";
    EXPECT_EQ(n(p_.released_server), "S2");
    EXPECT_EQ(p_.releaseMgmtclass(u"NONE", u"X1"), 0);
    EXPECT_EQ(n(p_.released_mgmtclass), "X1");
    EXPECT_EQ(p_.resetServerSessions(), -1);
    EXPECT_EQ(s1.active_sessions + s2.active_sessions + s3.active_sessions, 0);

    s3.ok = 0;
    s2.assigned_sessions = 0;
    EXPECT_EQ(n(p_.getFreeServer(false)), "S1");
    EXPECT_EQ(p_.findServer(u"S4"), nullptr);
}

// A backup through the library's backup interface takes its class without a copy number.
TEST_F(SchedulingTest, LibraryBackupClass) {
    server("S1", 1, 1, {{"C1", 0, false}, {"C2"}}, {{"A1"}});
    // The unavailable C1 is skipped and C2 taken, which counts it as used, so the same call again
    // finds nothing. The archive class A1 is not offered instead, and an unknown server gives an
    // empty name too.
    EXPECT_EQ(n(p_.getMgmtclass(u"S1", -1, -1)), "C2");
    EXPECT_EQ(p_.getMgmtclass(u"S1", -1, -1), u"") << "C2 is in use";
    EXPECT_EQ(p_.getMgmtclass(u"S9", 0, 0), u"");
}
