/*
 * Checks JobTable's bookkeeping on a fresh table in each test: join reports whether the run number
 * was already present and hands out a mutex, leave drops entries by owner, and find and size show
 * what remains.
 */
#include "service/core/job-table.h"

#include <gtest/gtest.h>

using kestel::JobTable;

namespace {
struct Owner {
    int id;
};
}  // namespace

TEST(JobTable, ConnectionsOfOneRunShareTheirMutex) {
    JobTable table;
    Owner a{1}, b{2}, c{3}, other{4};
    auto ja = table.join(77, &a, false);
    auto jb = table.join(77, &b, false);
    auto jo = table.join(78, &other, false);
    EXPECT_FALSE(ja.known);
    EXPECT_TRUE(jb.known);
    EXPECT_FALSE(jo.known);
    EXPECT_EQ(ja.jobMutex, jb.jobMutex);
    EXPECT_NE(ja.jobMutex, jo.jobMutex);

    // After the first connection has gone, a third one still gets the run's mutex.
    table.leave(&a);
    auto jc = table.join(77, &c, false);
    EXPECT_TRUE(jc.known);
    EXPECT_EQ(jc.jobMutex, jb.jobMutex);
    // Left are b and c under run 77 and other under run 78; a's entry went with leave.
    EXPECT_EQ(table.size(), 3u);
}

TEST(JobTable, BlapiJobsNeverLearnTheirRunIsKnown) {
    JobTable table;
    Owner a{1}, b{2};
    auto ja = table.join(5, &a, true);
    auto jb = table.join(5, &b, true);
    EXPECT_FALSE(jb.known);
    EXPECT_EQ(ja.jobMutex, jb.jobMutex);
}

TEST(JobTable, FindAndLeave) {
    JobTable table;
    Owner a{1}, b{2};
    EXPECT_EQ(table.find(9, &a), nullptr);
    table.join(9, &a, false);
    table.join(9, &a, false);  // one owner may hold several entries
    // b never joined, yet find hands back &b because run 9 has an entry.
    EXPECT_EQ(table.find(9, &b), &b);
    table.leave(&a);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(9, &b), nullptr);
}
