// The rule of what a code of the store means, as a table over every call and the codes the store
// answers, and its one retry on a new session against the embedded server.
#include "storage/wrapper/store-answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/store-retry.h"
#include "tests/support/temp-store.h"

namespace {

using OKR_Vorn::StoreAnswer;
using OKR_Vorn::StoreCall;

const StoreCall kCalls[] = {StoreCall::Open,     StoreCall::QueryBegin, StoreCall::QueryAnswer,
                            StoreCall::QueryEnd, StoreCall::ReadObject, StoreCall::Read,
                            StoreCall::Delete,   StoreCall::Other};

// Every code the store answers, and a few it never does.
const int kCodes[] = {0,    2,    -50,  52,   53,   102,  121,  124,  137,  157,  406,  409,
                      610,  611,  612,  2000, 2014, 2025, 2033, 2041, 2062, 2065, 2070, 2100,
                      2107, 2109, 2200, 2232, 2302, 2900, 2901, 2902, -1,   1,    32767};

// What the rule says, written out once more by hand.
StoreAnswer expected(StoreCall call, int code, bool first) {
    if (code == 0) return StoreAnswer::Goes;
    const bool goesOn = code == 2200 || code == 121;
    switch (call) {
        case StoreCall::QueryAnswer:
            if (goesOn) return StoreAnswer::Goes;
            if (code == 2) return first ? StoreAnswer::NothingMatched : StoreAnswer::Transient;
            break;
        case StoreCall::ReadObject:
        case StoreCall::Read:
            if (goesOn) return StoreAnswer::Goes;
            if (code == 2) return StoreAnswer::NotThere;
            break;
        case StoreCall::Delete:
            if (code == 2) return StoreAnswer::NotThere;
            break;
        default:
            break;
    }
    if (code == 409 || code == 610) return StoreAnswer::Lasting;
    if (call == StoreCall::Open) return StoreAnswer::Transient;
    for (int lasting : {406, 611, 612, 52, 53, 137, 2033, 2232, 2000, 2065, 2100})
        if (code == lasting) return StoreAnswer::Lasting;
    return StoreAnswer::Transient;
}

TEST(StoreAnswer, EveryCallAndCode) {
    for (StoreCall call : kCalls)
        for (int code : kCodes)
            for (bool first : {true, false}) {
                SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(call) << " code " << code
                                                << (first ? " first" : " later"));
                EXPECT_EQ(OKR_Vorn::storeAnswer(call, code, first), expected(call, code, first));
            }
}

// Nothing matched is a result only as a query's first answer; a read's or a deletion's 2 is an
// object that is not there; a sign-on retries all but the two codes no try mends.
TEST(StoreAnswer, TheCodesThatMatter) {
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::QueryAnswer, 2, true), StoreAnswer::NothingMatched);
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::QueryAnswer, 2, false), StoreAnswer::Transient);
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::ReadObject, 2), StoreAnswer::NotThere);
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::Delete, 2), StoreAnswer::NotThere);
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::Open, 137), StoreAnswer::Transient);
    EXPECT_EQ(OKR_Vorn::storeAnswer(StoreCall::QueryBegin, 137), StoreAnswer::Lasting);
    EXPECT_EQ(OKR_Vorn::kStoreTries, 2) << "one retry";
    EXPECT_EQ(OKR_Vorn::kSignOnTries, 4);
}

// What an exception carries: its code judged for its call; an explanation without a code lasts.
TEST(StoreAnswer, ExceptionsCarryTheirMeaning) {
    EXPECT_EQ(OKR_Vorn::Exception("no code", 0).answer(), StoreAnswer::Lasting);
    EXPECT_EQ(OKR_Vorn::Exception("refused", -50).answer(), StoreAnswer::Transient);
    EXPECT_EQ(OKR_Vorn::Exception(0, 2, StoreCall::QueryAnswer, false).answer(), StoreAnswer::Transient);
    EXPECT_EQ(OKR_Vorn::Exception(0, 2, StoreCall::ReadObject).answer(), StoreAnswer::NotThere);
    EXPECT_EQ(OKR_Vorn::Exception("x", 409, StoreCall::Open).answer(), StoreAnswer::Lasting);
}

// The retry: opening and unit are tried twice at most, a new session each time; a lasting fault
// or an object not there ends it at once; a unit that runs through keeps its session.
TEST(StoreRetry, OneRetryOnANewSession) {
    kvztest::TempStore store;
    const struct {
        const char* name;
        std::vector<int16_t> faults;  // the unit's code per try, 0: it runs through
        bool failOpen;                // the first opening fails (transient)
        bool done;
        int tries;
        int opens;
    } cases[] = {
        {"runs through", {0}, false, true, 1, 1},          {"refused once", {-50, 0}, false, true, 2, 2},
        {"refused twice", {-50, -50}, false, false, 2, 2}, {"opening refused once", {0}, true, true, 2, 2},
        {"lasting", {2232, 0}, false, false, 1, 1},        {"not there", {2, 0}, false, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<OKR_Vorn::Session> session;
        int opens = 0;
        int calls = 0;
        auto open = [&] {
            ++opens;
            if (c.failOpen && opens == 1)
                throw OKR_Vorn::Exception("vlqQuerySessInfo failed.", -50, StoreCall::Open);
            return std::make_unique<OKR_Vorn::Session>(store.description());
        };
        const OKR_Vorn::StoreOutcome o = OKR_Vorn::retried("test", session, open, [&](OKR_Vorn::Session& s) {
            const int16_t code = c.faults[static_cast<size_t>(calls++)];
            if (code != 0) throw OKR_Vorn::Exception(s.handle(), code, StoreCall::ReadObject);
        });
        EXPECT_EQ(o.done, c.done);
        EXPECT_EQ(o.tries, c.tries);
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(session != nullptr, c.done);
        if (!c.done) {
            EXPECT_FALSE(o.refusal.empty());
        }
    }
}

}  // namespace
