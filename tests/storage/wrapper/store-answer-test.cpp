// The rule of what a code of the store means, as a table over every call and the codes the store
// answers, and its one retry on a new session against the embedded server.
#include "storage/wrapper/store-answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

// What each code means for each call, written out: G goes on, N nothing matched (nothing is
// stored under the name), X the object is not there (lasting for its own entries, a deletion done),
// T transient (asked again on a new session, once), L lasting (no try mends it). The query's answer
// has two columns: as its first answer and after answers came (in this try or an earlier one).
struct Meaning {
    int code;
    const char* why;
    // Open, QueryBegin, QueryAnswer first, QueryAnswer later, QueryEnd, ReadObject, Read, Delete,
    // Other.
    const char* columns;
};
const Meaning kMeanings[] = {
    // code                          why                                 O B F A E o R D x
    {0, "success", "GGGGGGGGG"},
    {2, "nothing matched / not there", "TTNTTXXXT"},
    {121, "no more answers", "TTGGTGGTT"},
    {2200, "more answers to come", "TTGGTGGTT"},
    {-50, "connection broken", "TTTTTTTTT"},
    {102, "no memory on the server", "TTTTTTTTT"},
    {124, "file space not registered", "TTTTTTTTT"},
    {157, "a refusal of the server", "TTTTTTTTT"},
    {2014, "handle gone", "TTTTTTTTT"},
    {2025, "management class not found", "TTTTTTTTT"},
    {2041, "call out of sequence", "TTTTTTTTT"},
    {2062, "file space registered already", "TTTTTTTTT"},
    {2070, "no copy group", "TTTTTTTTT"},
    {2107, "buffer too small", "TTTTTTTTT"},
    {2109, "too many objects in a transaction", "TTTTTTTTT"},
    {2302, "transaction refused with a reason", "TTTTTTTTT"},
    {2900, "store error", "TTTTTTTTT"},
    {2901, "store full", "TTTTTTTTT"},
    {2902, "store not found", "TTTTTTTTT"},
    {-1, "a code the store never gives", "TTTTTTTTT"},
    {1, "a code the store never gives", "TTTTTTTTT"},
    {32767, "a code the store never gives", "TTTTTTTTT"},
    // The sign-on's own four tries decide these for an opening; for any other call they last.
    {52, "password expired", "TLLLLLLLL"},
    {53, "node unknown", "TLLLLLLLL"},
    {137, "authentication refused", "TLLLLLLLL"},
    {406, "option file not found", "TLLLLLLLL"},
    {611, "message texts unreadable", "TLLLLLLLL"},
    {612, "message texts invalid", "TLLLLLLLL"},
    {2000, "a record we built has a null field", "TLLLLLLLL"},
    {2033, "node name not allowed", "TLLLLLLLL"},
    {2065, "wrong API version", "TLLLLLLLL"},
    {2100, "a record we built has an invalid field", "TLLLLLLLL"},
    {2232, "delete not allowed", "TLLLLLLLL"},
    // No try mends these, an opening's neither.
    {409, "server not in the option file", "LLLLLLLLL"},
    {610, "message texts cannot be opened", "LLLLLLLLL"},
};

StoreAnswer meaningOf(char c) {
    switch (c) {
        case 'G':
            return StoreAnswer::Goes;
        case 'N':
            return StoreAnswer::NothingMatched;
        case 'X':
            return StoreAnswer::NotThere;
        case 'T':
            return StoreAnswer::Transient;
        default:
            return StoreAnswer::Lasting;
    }
}

TEST(StoreAnswer, EveryCallAndCode) {
    for (const Meaning& m : kMeanings) {
        ASSERT_EQ(std::string(m.columns).size(), 9u) << m.code;
        size_t column = 0;
        for (StoreCall call : kCalls) {
            const bool query = call == StoreCall::QueryAnswer;
            for (bool first : {true, false}) {
                SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(call) << " code " << m.code
                                                << " (" << m.why << ")" << (first ? " first" : " later"));
                const char expected = m.columns[column + (query && !first ? 1 : 0)];
                EXPECT_EQ(OKR_Vorn::storeAnswer(call, m.code, first), meaningOf(expected));
            }
            column += query ? 2 : 1;
        }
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
