// Test helper of the end-to-end tests: fault rules of the store (VRQ_FAULTS) that refuse chosen
// calls of a run's queries, counted as the store counts them. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A call of one query as the store sees it.
enum class Call { Begin, FirstAnswer, MiddleAnswer, LastAnswer, End };

// Every call, in the order a query makes them.
inline constexpr Call kAllCalls[] = {Call::Begin, Call::FirstAnswer, Call::MiddleAnswer, Call::LastAnswer,
                                     Call::End};

inline const char* callName(Call c) {
    switch (c) {
        case Call::Begin:
            return "begin";
        case Call::FirstAnswer:
            return "first answer";
        case Call::MiddleAnswer:
            return "middle answer";
        case Call::LastAnswer:
            return "last answer";
        case Call::End:
            return "end";
    }
    return "?";
}

// A refused call: once (its retry runs through) or for good (its retry refused at the same call).
struct Refusal {
    Call call;
    bool forGood;
    int16_t code;  // -50: connection lost, 157: refused
};

// One query of the run, in the order the run asks them: its data answers before the one that ends
// it, and the refusal it meets.
struct PlannedQuery {
    int answers;
    std::optional<Refusal> refusal;
};

// The fault rules of the store that refuse the planned calls. Each call of the run's queries is
// counted as the store counts it (per call name, in this process): a try begins, takes its answers
// (the last ends it) and ends; a refused begin ends the try, a refused answer still ends the query.
// A query refused twice is given up: nothing more of it is asked.
inline std::string queryFaults(const std::vector<PlannedQuery>& queries) {
    uint64_t begins = 0;
    uint64_t answers = 0;
    uint64_t ends = 0;
    std::string rules;
    auto rule = [&rules](const char* call, uint64_t n, int16_t code) {
        rules += (rules.empty() ? "" : ";") + std::string(call) + ":" + std::to_string(n) + ":" +
                 std::to_string(code);
    };
    for (const PlannedQuery& q : queries) {
        const int last = q.answers + 1;
        const int refusedTries = q.refusal ? (q.refusal->forGood ? 2 : 1) : 0;
        for (int t = 0; t < refusedTries; ++t) {
            const Refusal& r = *q.refusal;
            ++begins;
            if (r.call == Call::Begin) {
                rule("vlqBeginQuery", begins, r.code);
                continue;
            }
            if (r.call == Call::End) {
                answers += static_cast<uint64_t>(last);
                rule("vlqEndQuery", ++ends, r.code);
                continue;
            }
            int at = 1;
            if (r.call == Call::MiddleAnswer) at = 1 + q.answers / 2;
            if (r.call == Call::LastAnswer) at = last;
            EXPECT_TRUE(r.call != Call::MiddleAnswer || q.answers >= 2) << "a middle answer needs two";
            answers += static_cast<uint64_t>(at);
            rule("vlqGetNextQObj", answers, r.code);
            ++ends;
        }
        if (refusedTries < 2) {
            ++begins;
            answers += static_cast<uint64_t>(last);
            ++ends;
        }
    }
    return rules;
}

}  // namespace e2e
