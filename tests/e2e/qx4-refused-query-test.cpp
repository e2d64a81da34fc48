// Restores of a database through the real library, driven by the simulated database (`qx4`, the
// vendor API on top of the okr sessions), while the store refuses a session's opening or a call of
// the restore's queries (the stub query and the data-object query of its inquiry): refused once,
// the opening or the query is asked again and the restore comes back byte-exact; refused for good,
// or nothing matched as the stub query's first answer, the restore fails with the database's media
// error and the library's code, never with an internal error, and the next restore comes back.
// One service for the suite; 1 and 2 sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/query-faults.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/store-contents.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Result = kvztest::Qx4Instance::Result;

class Qx4RefusedQuery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new kvztest::Qx4Instance(2);
        db_->start();
        const Result created = db_->qx4({"create", "SAMPLE"});
        ASSERT_EQ(created.code, 0) << created.output;
        std::ofstream(db_->dbFolder() + "/t1", std::ios::binary) << kvztest::patternBytes(300 * 1024 + 7, 61);
        const Result backup = db_->qx4({"backup", "SAMPLE", "-n", "2"});
        ASSERT_EQ(backup.code, 0) << backup.output;
        ts_ = kvztest::Qx4Instance::timestampOf(backup.output);
        ASSERT_EQ(ts_.size(), 14u) << backup.output;
        // The data-object query asks for the run key of the first session's stub: its answers are
        // the data objects of that key (both sessions', or one when they fall in different minutes).
        const std::vector<kvztest::ListedObject> objects = kvztest::listedObjects(db_->kestel().store());
        std::string key;
        for (const kvztest::ListedObject& o : objects)
            if (o.filespace == "kvz" && o.ll.ends_with(".1")) key = o.description.substr(0, 16);
        ASSERT_EQ(key.size(), 16u);
        for (const kvztest::ListedObject& o : objects)
            dataAnswers_ += o.filespace == "kvzmux" && o.description.rfind(key, 0) == 0;
        ASSERT_GE(dataAnswers_, 1);
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        if (!db_ || ts_.empty()) GTEST_SKIP() << "the suite's set-up failed";
    }

    // A restore into a new folder with the store's fault rules: its result, and whether it came
    // back byte-exact.
    static Result restore(int sessions, const std::string& faults, bool& exact) {
        const std::string into = db_->kestel().file("restored-" + std::to_string(++restores_));
        std::vector<std::string> env;
        if (!faults.empty()) env.push_back("VRQ_FAULTS=" + faults);
        const Result r =
            db_->qx4({"restore", "SAMPLE", "-t", ts_, "-n", std::to_string(sessions), "--into", into}, env);
        exact = fs::exists(into + "/t1") &&
                kvztest::readFile(into + "/t1") == kvztest::readFile(db_->dbFolder() + "/t1");
        return r;
    }

    static kvztest::Qx4Instance* db_;
    static std::string ts_;
    static int restores_;
    static int dataAnswers_;
};

kvztest::Qx4Instance* Qx4RefusedQuery::db_ = nullptr;
std::string Qx4RefusedQuery::ts_;
int Qx4RefusedQuery::restores_ = 0;
int Qx4RefusedQuery::dataAnswers_ = 0;

// Refused for good, at any call of either query: the restore fails with the library's code, no
// internal error, nothing of it restored. Then refused once at a call of each query: the restore
// comes back byte-exact. The rows share their calls out between 1 and 2 sessions.
TEST_F(Qx4RefusedQuery, ARefusedQueryOfARestoreIsRetriedOnceAndOtherwiseFailsTheRestoreAlone) {
    // The inquiry of the restore: one stub query with one data answer, then the data-object query.
    auto inquiry = [](std::optional<Refusal> stub, std::optional<Refusal> data) {
        return std::vector<PlannedQuery>{{1, stub}, {dataAnswers_, data}};
    };
    // A middle answer needs two answers.
    auto asked = [](Call c, int answers) { return c != Call::MiddleAnswer || answers >= 2; };
    struct Row {
        std::string what;
        std::string faults;
        bool fails;
    };
    std::vector<Row> rows;
    for (const Call c : kAllCalls) {
        if (!asked(c, 1)) continue;
        rows.push_back({std::string("for good: the stub query's ") + callName(c),
                        queryFaults(inquiry(Refusal{c, true, -50}, std::nullopt)), true});
    }
    for (const Call c : kAllCalls)
        if (asked(c, dataAnswers_))
            rows.push_back({std::string("for good: the data-object query's ") + callName(c),
                            queryFaults(inquiry(std::nullopt, Refusal{c, true, 157})), true});
    const Call stubCalls[] = {Call::Begin, Call::FirstAnswer, Call::LastAnswer, Call::End, Call::Begin};
    for (size_t i = 0; i < std::size(kAllCalls); ++i)
        if (asked(kAllCalls[i], dataAnswers_))
            rows.push_back(
                {std::string("once: the stub query's ") + callName(stubCalls[i]) +
                     ", the data-object query's " + callName(kAllCalls[i]),
                 queryFaults(inquiry(Refusal{stubCalls[i], false, 157}, Refusal{kAllCalls[i], false, -50})),
                 false});
    // The sessions' openings: the sign-on's tries cover vlqInit and vlqQuerySessInfo together, and
    // an opening still refused after them is asked again once.
    rows.push_back({"once: the first opening's sign-on refused for its tries", "vlqInit:1-4:-50", false});
    rows.push_back({"once: the second opening's session query refused for its tries",
                    "vlqQuerySessInfo:2-5:157", false});
    rows.push_back({"for good: every opening", "vlqInit:*:-50", true});
    rows.push_back({"for good: every opening after the first", "vlqInit:2+:-50", true});
    rows.push_back({"for good: every session query after the first", "vlqQuerySessInfo:2+:157", true});
    // "Nothing matched": as the stub query's first answer, no image is there; after an answer, the
    // query broke.
    rows.push_back({"nothing matched as the stub query's first answer", "vlqGetNextQObj:1:2", true});
    rows.push_back({"once: nothing matched after the data-object query's answers",
                    queryFaults(inquiry(std::nullopt, Refusal{Call::LastAnswer, false, 2})), false});
    rows.push_back({"for good: nothing matched after the stub query's answer",
                    queryFaults(inquiry(Refusal{Call::LastAnswer, true, 2}, std::nullopt)), true});
    int n = 0;
    for (const Row& row : rows) {
        const int sessions = 1 + n++ % 2;
        const std::string& faults = row.faults;
        SCOPED_TRACE(row.what + ", " + std::to_string(sessions) + " sessions (" + faults + ")");
        const size_t internalBefore = kvztest::occurrences(db_->kestel().output(), "9001E");
        const size_t libraryBefore = kvztest::occurrences(db_->libraryLogs(), "9001E");
        bool exact = false;
        const Result r = restore(sessions, faults, exact);
        EXPECT_EQ(r.output.find("9001E"), std::string::npos) << r.output;
        EXPECT_EQ(kvztest::occurrences(db_->kestel().output(), "9001E"), internalBefore);
        EXPECT_EQ(kvztest::occurrences(db_->libraryLogs(), "9001E"), libraryBefore) << db_->libraryLogs();
        if (row.fails) {
            EXPECT_NE(r.code, 0) << r.output;
            EXPECT_NE(r.output.find("vendor code"), std::string::npos) << r.output;
            EXPECT_FALSE(exact);
        } else {
            EXPECT_EQ(r.code, 0) << r.output;
            EXPECT_TRUE(exact) << r.output;
        }
    }
}

}  // namespace
}  // namespace e2e
