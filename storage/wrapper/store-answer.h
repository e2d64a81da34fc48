// What a return code of the store means, and the one retry of the unit of work it hits: the one
// rule every call of the store goes through, in every program (datamover and the library runs:
// the storage stages, the run-level queries and deletes, the control task's log forwarding; the
// service's server checks; the classic engine and its hand-over: the engine's sign-ons, server
// checks, class queries and log events in classic/engine/storage-sessions.cpp and messages.cpp).
//
// Domain: every call of the store (a session's opening: vlqInit with vlqQuerySessInfo; the begin,
// each answer and the end of every query; the begin, the object and the data of a read; the
// transaction, the deletion and the commit of a delete) x every return code, the first answer of a
// query and a later one.
// - 0, and the codes that go on (2200 more to come, 121 no more), go.
// - 2 (nothing matched) as the first answer of a query is its result: nothing is stored under that
//   name. After answers came it is a broken query: transient.
// - 2 of a read's object or of a deletion: the object is not there. A lasting fault of a read's own
//   entries at once, never retried; a deletion wanted it gone, so it counts as deleted
//   (storage/run/delete-query.cpp, storage/stages/stored-set-removal.cpp).
// - A code no further try can mend (the server is not in the option file, the message texts are
//   unusable, the node, its password or its right to delete refused, a record we built refused):
//   lasting. Its entries are lost, named by what they are, nothing else.
// - Every other code: a transient refusal. The unit it hits (the opening, the whole query, the whole
//   read while no byte of it reached its caller, the whole transaction) is asked again from its
//   start on a new session, once (kStoreTries); what the refused try found counts for nothing.
// - A session's opening is one step: the sign-on's four tries cover vlqInit and vlqQuerySessInfo
//   together (Session::init). An opening that fails after them is a transient fault of the unit
//   that needed the session.
// - No answer of the store is an internal error of the run: that is kept for our own invariants.
//
// Pure functions, any thread. The retry itself: storage/wrapper/store-retry.h.
#pragma once

#include <cstdint>

namespace OKR_Vorn {

// A unit of work is tried this many times: one retry.
constexpr int kStoreTries = 2;

// Tries of a session's sign-on (vlqInit and vlqQuerySessInfo as one step).
constexpr int kSignOnTries = 4;

// Which call of the store answered.
enum class StoreCall {
    Open,         // vlqInit, vlqQuerySessInfo
    QueryBegin,   // vlqBeginQuery
    QueryAnswer,  // vlqGetNextQObj
    QueryEnd,     // vlqEndQuery
    ReadObject,   // vlqGetObj: the object of a read
    Read,         // vlqBeginGetData, vlqGetData, vlqEndGetObj, vlqEndGetData
    Delete,       // vlqBeginTxn, vlqDeleteObj, vlqEndTxn of a delete
    Other,        // any other call
};

// What a code means.
enum class StoreAnswer {
    Goes,            // success, or an answer that goes on (2200, 121)
    NothingMatched,  // 2 as a query's first answer: nothing is stored under the name asked for
    NotThere,        // 2 of a read's object or a deletion: lasting for its own entries at once
    Transient,       // asked again on a new session, once
    Lasting,         // no try can mend it: its entries are lost
};

// Whether `code` is one that no try can mend, whatever the call.
bool lastingCode(StoreCall call, int code);

// What `code` answered by `call` means; `first_answer` only matters for StoreCall::QueryAnswer.
StoreAnswer storeAnswer(StoreCall call, int code, bool first_answer = true);

}  // namespace OKR_Vorn
