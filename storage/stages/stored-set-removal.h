// The removal of what a failed operation of the send stage has committed of its set.
//
// A set is stored whole or not at all: once its data object is committed, any failure before its
// done notice is put (a stub refused, a later chunk of stubs refused at the server's
// objects-per-transaction limit, the stubs' commit refused, the done notice refused) first
// deletes what the operation committed, and only that: the objects whose ids the server gave in
// answer to the operation's own commits (OKR_Vorn::Transaction::stored). Objects of another run
// stored under the same names and description (two services, one second) are never touched. Then
// the failure is reported, and the set's retry stores it once. The send stage routes every
// failure after its data commit through here.
//
// The deletions go in one transaction when the server's objects-per-transaction limit allows.
// Beyond it they go in several, ordered so that whatever a failure or a kill between them leaves
// stays findable: the stubs but one go first, and the data object goes in the last transaction
// together with that one stub (a delete and a prune find a data object only through a stub of its
// run, while a stub alone is found by its own name and id). What is left between transactions is
// then a data object with some of its own stubs, which a restore still pairs with their data. At a
// limit of one object per transaction the data object goes just before that last stub.
//
// Runs on the send stage's thread with its open session and no open transaction; the session's
// current file space is not changed. Never throws: a removal that fails (the session is lost,
// the node may not delete) is traced, and what stays is left to the delete, the prune and the
// restore, which handle twin stubs and stubs without data.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/task/ds64.h"
#include "storage/wrapper/session.h"

// What one operation of the send stage committed, by the ids its commits answered.
struct Stored_Set {
    std::vector<dsStruct64_t> data;   // its data object
    std::vector<dsStruct64_t> stubs;  // its stubs, chunk by chunk as they were committed

    bool empty() const { return data.empty() && stubs.empty(); }
};

// The objects of `stored`, in the order the deletions take them (see above), chunked by `limit`
// objects per transaction (at least 1).
std::vector<std::vector<dsStruct64_t>> removal_transactions(const Stored_Set& stored, int32_t limit);

// Deletes the objects of `stored`: the number deleted; -1 when the removal failed (what the
// transactions committed before stays deleted).
int32_t remove_stored_set(OKR_Vorn::Session& session, const Stored_Set& stored) noexcept;
