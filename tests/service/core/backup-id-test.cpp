/*
 * Checks the text of backup ids and of the descriptions built around them, in both directions: ids
 * are made from a time and stepped to the next minute, descriptions are composed by Para and taken
 * apart again by the reader functions. An id is the prefix, padded with blanks to six characters,
 * then a two-digit hex year field, month, day, hour and minute. Most tests run a table of cases
 * through the functions under a fixed time zone, and the last one checks that composing a
 * description respects the run's mutex.
 */
#include "storage/run/backup-id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/job-table.h"
#include "service/core/para.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"

using kestel::Para;

namespace {

class BackupIdTest : public ::testing::Test {
  protected:
    static std::time_t at(int year, int month, int day, int hour, int minute, int second) {
        return kvztest::utcSeconds(year, month, day, hour, minute, second);
    }

    // The expected ids spell out UTC fields, so the zone has to stay UTC for as long as the
    // fixture lives.
    kvztest::ScopedUtc utc_;
};

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}

}  // namespace

TEST_F(BackupIdTest, NewIdsFromTheInjectedClock) {
    struct Case {
        std::u16string prefix;
        std::time_t when;
        std::string id;
    };
    // The year field is the year less 1846 in hex: 2002 gives 156, which is 9C, and 2026 gives
    // 180, which is B4. Seconds are dropped, so 08:59:30 and 08:59:00 both end in 0859. A prefix
    // longer than six characters is kept whole.
    const std::vector<Case> cases = {
        {u"SAP___", at(2002, 2, 25, 8, 59, 30), "SAP___9C02250859"},
        {u"SAP___", at(2003, 12, 31, 23, 5, 0), "SAP___9D12312305"},
        {u"ABCD", at(2002, 2, 25, 8, 59, 0), "ABCD  9C02250859"},
        {u"LONGPREF", at(2002, 2, 25, 8, 59, 0), "LONGPREF9C02250859"},
        {u"PRD___", at(2026, 1, 2, 0, 0, 0),
         "PRD___B40102"
         "0000"},
    };
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        clock.setWall(std::chrono::system_clock::from_time_t(c.when));
        // GetNewBID takes its time from the installed clock and backupIdAt from its argument; for
        // the same moment both must give the same id.
        EXPECT_EQ(n(kestel::GetNewBID(c.prefix)), c.id);
        EXPECT_EQ(n(kestel::backupIdAt(c.prefix, c.when)), c.id);
    }
}

// The next minute's id is plain calendar arithmetic on the id's text, whatever the local zone.
TEST_F(BackupIdTest, TheIdAfterAnIdIsItsNextCalendarMinute) {
    struct Case {
        std::u16string prefix;
        std::u16string id;
        std::optional<std::u16string> after;
    };
    // A carry runs through all fields: 9F12312359 becomes A001010000, with the year field counted
    // in hex. No id follows when the prefix differs, the hex digit is in lower case, the month is
    // 13, or the text is too short, too long or holds a letter among the digits. The last row is
    // what FF plus one would look like with a third year digit, and it is refused for its length.
    const std::vector<Case> cases = {
        {u"SAP___", u"SAP___B410250230", u"SAP___B410250231"},
        {u"SAP___", u"SAP___B410250259", u"SAP___B410250300"},
        {u"SAP___", u"SAP___B412312359", u"SAP___B501010000"},
        {u"SAP___", u"SAP___B502282359", u"SAP___B503010000"},
        {u"SAP___", u"SAP___B602282359", u"SAP___B602290000"},  // 2028 is a leap year
        {u"SAP___", u"SAP___9F12312359", u"SAP___A001010000"},
        {u"ABCD", u"ABCD  B403041015", u"ABCD  B403041016"},
        {u"LONGPREF", u"LONGPREFB403041015", u"LONGPREFB403041016"},
        {u"SAP___", u"SAQ___B403041015", std::nullopt},
        {u"SAP___", u"SAP___b403041015", std::nullopt},
        {u"SAP___", u"SAP___B413041015", std::nullopt},
        {u"SAP___", u"SAP___B40304106", std::nullopt},
        {u"SAP___", u"SAP___B40304x015", std::nullopt},
        // The end of the format: the year field has two digits, the last minute has no id after it.
        {u"TST___", u"TST___FF12312358", u"TST___FF12312359"},
        {u"TST___", u"TST___FE12312359", u"TST___FF01010000"},
        {u"TST___", u"TST___FF12312359", std::nullopt},
        {u"TST___", u"TST___10001010000", std::nullopt},
    };
    // On 25 October 2026 Berlin goes through the hour from 02:00 twice. Arithmetic by way of local
    // time could go from 02:59 back to 02:00, where the expected id is 03:00.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        kvztest::ScopedUtc local(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(n(c.id));
            const std::optional<std::u16string> after = kestel::backupIdAfter(c.prefix, c.id);
            EXPECT_EQ(after.has_value(), c.after.has_value());
            // EXPECT_EQ does not end the test, so both values are checked before they are read.
            if (after && c.after) {
                EXPECT_EQ(n(*after), n(*c.after));
                // Ids must also sort as text in the order of time; this holds across 9F to A0
                // because '9' comes before 'A'.
                EXPECT_GT(*after, c.id);
            }
        }
    }
}

TEST_F(BackupIdTest, DescriptionsAndTheirReaders) {
    struct Case {
        const char* name;
        int32_t caller;
        int32_t db;
        int32_t jobNo;
        int32_t copy;
        int32_t index;
        std::string description;
        int32_t seq;
        int32_t copyNr;
    };
    const std::string bid = "SAP___9C02250859";
    // The number after '#' begins with the second of the start time, here 07. With DB_BACKINT four
    // digits follow: index 0 gives 070000, and index 12 of the archive caller gives 5000 + 12, so
    // 075012. With DB_BLAPI six digits follow: job 2 has the default index 20000, which gives
    // 07020000. The copy part appears only for a copy number above 0.
    const std::vector<Case> cases = {
        {"plain", kestel::CALLER_BRBACKUP, kestel::DB_BACKINT, 0, 0, 0, bid + "_SRV1@MC1#070000 00042", 70000,
         0},
        {"second copy", kestel::CALLER_BRBACKUP, kestel::DB_BACKINT, 0, 2, 0,
         bid + "_SRV1@MC1#070000 2.COPY 00042", 70000, 2},
        {"archive caller", kestel::CALLER_BRARCHIVE, kestel::DB_BACKINT, 0, 0, 12,
         bid + "_SRV1@MC1#075012 00042", 75012, 0},
        {"BLAPI default index", kestel::CALLER_BRBACKUP, kestel::DB_BLAPI, 2, 0, -1,
         bid + "_SRV1@MC1#07020000 00042", 7020000, 0},
        {"BLAPI copy with default index", kestel::CALLER_BRBACKUP, kestel::DB_BLAPI, 2, 3, -1,
         bid + "_SRV1@MC1#07020000 3.COPY 00042", 7020000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Para para{std::u16string()};
        para.parameter.bid = kvz::widen(bid);
        para.parameter.bi_caller = c.caller;
        para.parameter.db = c.db;
        para.parameter.akt_version = 42;
        para.job_no = c.jobNo;
        // An index of -1 in the BLAPI cases makes the description use this default, so it has to
        // be set before make_description runs.
        para.default_request_index = c.db == kestel::DB_BLAPI ? c.jobNo * 10000 : 0;
        para.start_time = at(2002, 2, 25, 8, 59, 7);
        const std::u16string d = para.make_description(u"SRV1", u"MC1", c.copy, c.index);
        EXPECT_EQ(n(d), c.description);
        EXPECT_EQ(kestel::GetBIDSeq(d), c.seq);
        EXPECT_EQ(kestel::GetCopyNr(d), c.copyNr);
        EXPECT_EQ(n(kestel::GetMgmtclass(d)), "MC1");
    }
}

TEST_F(BackupIdTest, ReadersOfOddTexts) {
    struct Case {
        std::u16string text;
        int32_t seq;
        int32_t copy;
        std::string mgmtclass;
    };
    // The sequence number is -1 without a '#' and 0 when no digit follows it. The class runs from
    // behind the first '@' to the '#' or the end, so "@@C" yields "@C"; without an '@' the whole
    // text comes back.
    const std::vector<Case> cases = {
        {u"no hash at all", -1, 0, "no hash at all"},
        {u"BID_S@MC#x 00001", 0, 0, "MC"},
        {u"BID_S@MC", -1, 0, "MC"},
        {u"", -1, 0, ""},
        {u"BID_S@@C#5", 5, 0, "@C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.text));
        EXPECT_EQ(kestel::GetBIDSeq(c.text), c.seq);
        EXPECT_EQ(kestel::GetCopyNr(c.text), c.copy);
        EXPECT_EQ(n(kestel::GetMgmtclass(c.text)), c.mgmtclass);
    }
}

TEST_F(BackupIdTest, DescriptionWaitsForTheRunMutex) {
    Para para{std::u16string()};
    para.job_mutex = std::make_shared<kestel::JobMutex>();
    para.parameter.bid = u"SAP___9C02250859";
    // The mutex is taken before the thread starts, so make_description cannot get ahead of the
    // check below.
    std::unique_lock<kestel::JobMutex> held(*para.job_mutex);
    std::u16string result;
    std::thread other([&] { result = para.make_description(u"S", u"M", 0, 1); });
    // The other thread cannot finish while the run's mutex is held.
    std::this_thread::yield();
    EXPECT_TRUE(result.empty());
    // The unlock has to come before the join, or both threads would wait for each other. The join
    // also makes the result visible to this thread.
    held.unlock();
    other.join();
    EXPECT_EQ(n(result), "SAP___9C02250859_S@M#000001 00000");
}
