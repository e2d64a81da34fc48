/*
 * Checks how Para::check_setup turns configured limits and servers into a runnable job: the number
 * of sessions, each server's share, the mode, and the copy numbers of the archive classes. Every
 * table row is a Case that the fixture's run() builds into a fresh Para, checks once, and compares
 * with the expected return value, message ids and resulting fields. The clock stands on a fixed
 * weekday because servers can be limited to certain days. Two tests at the end work on a Para
 * directly, for the return code of a warning and for the mode after init.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"

using kestel::Mgmtclass;
using kestel::Para;
using kestel::ParaMessage;
using kestel::Vornserver;

namespace {

using Classes = std::vector<std::pair<const char*, uint8_t>>;  // name, available

// The defaults describe a server that answered, takes every day and has one available class of
// each kind, so a row such as {"S1", 9} needs only a name and a session limit.
struct ServerSpec {
    const char* name;
    int32_t sessions;
    uint8_t ok = 1;
    std::vector<int32_t> days = {};  // USE_AT; empty: every day
    Classes backup = {{"B", 1}};
    Classes archive = {{"A", 1}};
};

// Rows fill this by position, so a new field in the middle would shift the values of every row.
// Expected fields that are left at their defaults can switch checks off, as run() shows.
struct Case {
    const char* what;
    int32_t caller;
    int32_t function;
    // A value of -1 means the limit is not configured.
    int32_t maxSessions, maxArch, maxBack, maxRestore;
    int32_t redologs;
    std::vector<ServerSpec> servers;
    // Expected:
    int32_t result;
    // Ids of the messages in the order they are reported; a different order fails the row.
    std::vector<std::string> messages;
    int32_t sessions = 0;  // S
    // Left empty when check_setup is expected to stop before it hands out shares; run() then skips
    // every check from the session count on.
    std::vector<int32_t> shares = {};
    // 0 is HA, 1 is HP.
    int32_t mode = 0;
    std::string copies = "";  // "NAME=copy ..." per server, servers joined by " | "
    std::vector<int32_t> okAfter = {};
};

constexpr int32_t BRBACKUP = kestel::CALLER_BRBACKUP, BRARCHIVE = kestel::CALLER_BRARCHIVE,
                  BRRESTORE = kestel::CALLER_BRRESTORE;
constexpr int32_t BACKUP = kestel::FUNCTION_BACKUP, RESTORE = kestel::FUNCTION_RESTORE,
                  INQUIRE = kestel::FUNCTION_INQUIRE;

// Renders the archive classes of all servers in configuration order, for comparison with
// Case::copies. Classes without a number are shown as well, as in "X0=0 X1=1 | A=2", so a number
// given to the wrong class is noticed.
std::string copies(const Para& p) {
    std::string out;
    for (const auto& s : p.parameter.servers) {
        if (!out.empty()) out += " | ";
        std::string line;
        for (const auto& c : s->archive_classes) {
            if (!line.empty()) line += " ";
            line += kvz::narrow(c->name) + "=" + std::to_string(c->copy);
        }
        out += line;
    }
    return out;
}

class CheckSetupTest : public ::testing::Test {
  protected:
    // Weekday 2, counting from Sunday as 0. The row with the day lists {0, 6} and {1} relies on
    // this: neither list holds 2, so no server takes the job.
    void SetUp() override {
        // A Tuesday.
        clock_.setWall(std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 12, 15, 12, 0, 0)));
    }

    // Builds a Para from the row, runs check_setup once and compares the outcome. Return value and
    // messages are compared for every row, the rest only as far as the row states it.
    void run(const Case& c) {
        SCOPED_TRACE(c.what);
        Para p{std::u16string()};
        std::vector<std::string> messages;
        // The sink refers to the local vector, which outlives the check_setup call; only the ids
        // are kept, so message texts may change freely.
        p.messageSink = [&](const ParaMessage& m) { messages.push_back(m.id); };
        kestel::Parameter& param = p.parameter;
        param.bi_caller = c.caller;
        param.bi_function = c.function;
        param.max_sessions = c.maxSessions;
        param.max_arch_sessions = c.maxArch;
        param.max_back_sessions = c.maxBack;
        param.max_restore_sessions = c.maxRestore;
        param.redologs = c.redologs;
        for (const ServerSpec& spec : c.servers) {
            auto s = std::make_unique<Vornserver>(spec.name);
            s->session_limit = spec.sessions;
            s->ok = spec.ok;
            if (!spec.days.empty()) {
                // The days are cleared first, so that only the listed ones remain set.
                s->clearDays();
                for (int32_t d : spec.days) s->setDay(d, 1);
            }
            for (const auto& [name, available] : spec.backup) {
                s->backup_classes.push_back(std::make_unique<Mgmtclass>(name));
                s->backup_classes.back()->available = available;
            }
            for (const auto& [name, available] : spec.archive) {
                s->archive_classes.push_back(std::make_unique<Mgmtclass>(name));
                s->archive_classes.back()->available = available;
            }
            // The count of answering servers is kept beside the list and must agree with the ok
            // flags. The row "no server answered" leaves it at 0 and expects ZUQ1201E.
            p.servers_ok += spec.ok;
            param.servers.push_back(std::move(s));
        }
        param.num_servers = static_cast<int32_t>(param.servers.size());

        EXPECT_EQ(p.check_setup(), c.result);
        EXPECT_EQ(messages, c.messages);
        // A stop shows twice, as -1 from the call and as 2 in rc.
        if (c.result == -1) {
            EXPECT_EQ(p.rc, 2);
        }
        if (c.shares.empty()) return;  // stopped before the shares
        // check_setup overwrites the configured maximum with the number of sessions the job gets:
        // the first row goes in with 4 and comes out with 3.
        EXPECT_EQ(param.max_sessions, c.sessions);
        std::vector<int32_t> shares;
        for (const auto& s : param.servers) shares.push_back(s->assigned_sessions);
        EXPECT_EQ(shares, c.shares);
        EXPECT_EQ(p.mode, c.mode);
        // An empty text means the row makes no statement about copy numbers, not that there are
        // none; the same holds for okAfter below.
        if (!c.copies.empty()) {
            EXPECT_EQ(copies(p), c.copies);
        }
        if (!c.okAfter.empty()) {
            std::vector<int32_t> ok;
            for (const auto& s : param.servers) ok.push_back(s->ok);
            EXPECT_EQ(ok, c.okAfter);
        }
    }

    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    // Declared after clock_, so it is destroyed first and the clock is never uninstalled after its
    // own end.
    kvz::ScopedClock installed_{clock_};
};

const Classes kA123 = {{"A1", 1}, {"A2", 1}, {"A3", 1}};

TEST_F(CheckSetupTest, SessionsOfTheJob) {
    // A limit for the kind of job replaces the general one: MAX_ARCH_SESSIONS 7 wins over 4.
    // BRARCHIVE then rounds down to a multiple of the copies, 4 to 3 for three copies and 7 to 6
    // for two. Without a general limit all three specific ones are needed, or ZUQ1202E stops the
    // setup. With no caller the backup limit counts, and an inquiry may have a share below its
    // sessions: 3 are wanted, and the one server gives 1.
    const std::vector<Case> cases = {
        {"BRARCHIVE 4 sessions, 3 copies: a multiple of the copies",
         BRARCHIVE,
         BACKUP,
         4,
         -1,
         -1,
         -1,
         3,
         {{"S1", 9, 1, {}, {{"B", 1}}, kA123}},
         0,
         {},
         3,
         {3},
         0,
         "A1=1 A2=2 A3=3"},
        {"BRARCHIVE MAX_ARCH_SESSIONS 7, 2 copies",
         BRARCHIVE,
         BACKUP,
         4,
         7,
         -1,
         -1,
         2,
         {{"S1", 9, 1, {}, {{"B", 1}}, {{"A1", 1}, {"A2", 1}}}},
         0,
         {},
         6,
         {6},
         0,
         "A1=1 A2=2"},
        {"BRARCHIVE one copy: nothing rounded",
         BRARCHIVE,
         BACKUP,
         4,
         -1,
         -1,
         -1,
         1,
         {{"S1", 9}},
         0,
         {},
         4,
         {4}},
        {"only MAX_BACK_SESSIONS", BRBACKUP, BACKUP, -1, -1, 2, -1, 1, {{"S1", 9}}, -1, {"ZUQ1202E"}},
        {"the three specific limits", BRBACKUP, BACKUP, -1, 1, 2, 3, 1, {{"S1", 9}}, 0, {}, 2, {2}},
        {"BRRESTORE takes MAX_RESTORE_SESSIONS",
         BRRESTORE,
         RESTORE,
         2,
         -1,
         -1,
         1,
         1,
         {{"S1", 1}},
         0,
         {},
         1,
         {1}},
        {"no caller takes the backup sessions", 0, INQUIRE, 2, 1, 3, 1, 1, {{"S1", 1}}, 0, {}, 3, {1}, 1},
        {"no server answered", BRBACKUP, BACKUP, 2, -1, -1, -1, 1, {{"S1", 9, 0}}, -1, {"ZUQ1201E"}},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(CheckSetupTest, SharesAndModes) {
    // Servers are filled in order up to their limits: 4 sessions on 3 + 3 give 3 and 1 and mode 1,
    // while 2 sessions fit on the first and leave mode 0. A backup is refused when the limits do
    // not add up, as with 5 on 2 + 2. A restore also counts a server that did not answer. Classes
    // help only on a server with a share: in the last row Y has an available one but no sessions,
    // so the setup still fails.
    const std::vector<Case> cases = {
        {"backup 4 on 3 + 3: HP",
         BRBACKUP,
         BACKUP,
         4,
         -1,
         -1,
         -1,
         1,
         {{"X", 3}, {"Y", 3}},
         0,
         {},
         4,
         {3, 1},
         1},
        {"backup 2 on 3 + 3: HA, the second unused",
         BRBACKUP,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         1,
         {{"X", 3}, {"Y", 3}},
         0,
         {},
         2,
         {2, 0},
         0,
         "A=1 | A=0",
         {1, 1}},
        {"backup on a day no server takes",
         BRBACKUP,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         1,
         {{"X", 3, 1, {0, 6}}, {"Y", 3, 1, {1}}},
         -1,
         {"ZUQ1203E"}},
        {"backup without enough sessions",
         BRBACKUP,
         BACKUP,
         5,
         -1,
         -1,
         -1,
         1,
         {{"X", 2}, {"Y", 2}},
         -1,
         {"ZUQ1203E"}},
        {"a server without SESSIONS takes no backup share",
         BRBACKUP,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         1,
         {{"X", 0}, {"Y", 2}},
         0,
         {},
         2,
         {0, 2},
         0,
         "",
         {0, 1}},
        {"restore counts failed servers",
         BRRESTORE,
         RESTORE,
         3,
         -1,
         -1,
         -1,
         1,
         {{"X", 2, 0}, {"Y", 1}},
         0,
         {},
         3,
         {2, 1},
         1},
        {"inquire on servers without SESSIONS",
         BRBACKUP,
         INQUIRE,
         2,
         -1,
         -1,
         -1,
         1,
         {{"X", 0}, {"Y", 0}},
         -1,
         {"ZUQ1216E", "ZUQ1217E"},
         2,
         {0, 0},
         0},
        {"no archive class on the servers with a share",
         BRBACKUP,
         BACKUP,
         1,
         -1,
         -1,
         -1,
         1,
         {{"X", 1, 1, {}, {{"B", 1}}, {{"A", 0}}}, {"Y", 1}},
         -1,
         {"ZUQ1206W", "ZUQ1217E"},
         1,
         {1, 0},
         0},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(CheckSetupTest, ArchiveClassesForTheCopies) {
    // In HA mode the classes are numbered straight through, even beyond the copies needed. In HP
    // mode each round takes one class per server: X1 gets 1, Y1 gets 2, and the second round gives
    // X2 the 3. Too few classes stop a BRARCHIVE backup with ZUQ1205E but only draw ZUQ1206W from
    // an inquiry. In the last row 2 sessions for 3 copies stay 2 and are not rounded down to 0,
    // and the missing backup class is still reported after the first error.
    const std::vector<Case> cases = {
        {"HA: copy numbers over the usable servers' classes",
         BRARCHIVE,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         2,
         {{"S1", 2, 1, {}, {{"B", 1}}, {{"A1", 1}, {"A2", 1}, {"A3", 1}}}},
         0,
         {},
         2,
         {2},
         0,
         "A1=1 A2=2 A3=3"},
        {"HP: one class per server in rounds",
         BRARCHIVE,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         2,
         {{"X", 1, 1, {}, {{"B", 1}}, {{"X1", 1}, {"X2", 1}}}, {"Y", 1, 1, {}, {{"B", 1}}, {{"Y1", 1}}}},
         0,
         {},
         2,
         {1, 1},
         1,
         "X1=1 X2=3 | Y1=2"},
        {"HP: unavailable classes get no number",
         BRBACKUP,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         1,
         {{"X", 1, 1, {}, {{"B", 1}}, {{"X0", 0}, {"X1", 1}}}, {"Y", 1}},
         0,
         {},
         2,
         {1, 1},
         1,
         "X0=0 X1=1 | A=2"},
        {"HA BRARCHIVE backup with too few classes stops",
         BRARCHIVE,
         BACKUP,
         3,
         -1,
         -1,
         -1,
         3,
         {{"S1", 3, 1, {}, {{"B", 1}}, {{"A1", 1}, {"A2", 1}}}},
         -1,
         {"ZUQ1205E"},
         3,
         {3},
         0,
         "A1=1 A2=2"},
        {"HA other job with too few classes warns",
         BRARCHIVE,
         INQUIRE,
         3,
         -1,
         -1,
         -1,
         3,
         {{"S1", 3, 1, {}, {{"B", 1}}, {{"A1", 1}, {"A2", 1}}}},
         0,
         {"ZUQ1206W"},
         3,
         {3},
         0},
        {"HP BRARCHIVE backup with too few classes in all stops",
         BRARCHIVE,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         2,
         {{"X", 1, 1, {}, {{"B", 1}}, {{"X1", 1}}}, {"Y", 1, 1, {}, {{"B", 1}}, {{"Y1", 0}}}},
         -1,
         {"ZUQ1205E"},
         2,
         {1, 1},
         1},
        {"a stop in the class counts ends with -1 and the checks go on",
         BRARCHIVE,
         BACKUP,
         2,
         -1,
         -1,
         -1,
         3,
         {{"S1", 2, 1, {}, {{"B", 0}}, {{"A1", 1}}}},
         -1,
         {"ZUQ1205E", "ZUQ1216E"},
         2,
         {2},
         0,
         "A1=1"},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(CheckSetupTest, WarningsRaiseTheReturnCode) {
    Para p{std::u16string()};
    p.parameter.bi_caller = BRARCHIVE;
    p.parameter.bi_function = INQUIRE;
    p.parameter.max_sessions = 1;
    // Two copies with a single archive class give the same shortage as the inquiry row above,
    // which warns and does not stop.
    p.parameter.redologs = 2;
    auto s = std::make_unique<Vornserver>("s1");
    s->ok = 1;
    s->session_limit = 1;
    s->backup_classes.push_back(std::make_unique<Mgmtclass>("b"));
    s->backup_classes.back()->available = 1;
    s->archive_classes.push_back(std::make_unique<Mgmtclass>("a"));
    s->archive_classes.back()->available = 1;
    p.parameter.servers.push_back(std::move(s));
    p.servers_ok = 1;
    EXPECT_EQ(p.check_setup(), 0);
    // A warning leaves the return value at 0 and raises rc to 1, below the 2 that goes with a
    // stop.
    EXPECT_EQ(p.rc, 1);
}

TEST(ParaInit, ModeStartsInHaMode) {
    Para p{std::u16string()};
    // Set to the other mode first, so the test sees init() reset it and not just the value from
    // construction.
    p.mode = 1;
    p.init();
    EXPECT_EQ(p.mode, 0);
}

}  // namespace
