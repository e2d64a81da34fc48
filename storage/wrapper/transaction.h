// One storage transaction on a session.
//
// Constructed live (or it throws OKR_Vorn::Exception and no transaction exists); end,
// commit and abort leave it not live whatever the server answers; the destructor aborts
// a transaction that is still live. Objects sent or deleted inside it become visible
// only when it commits. next_operation keeps at most the session's objects-per-
// transaction limit in one transaction by committing and beginning anew. stored() gives
// the ids the server gave the objects sent in it, over all its commits, as the commits
// answered them (vlqEndTxnEx): what this transaction stored and nothing else. No locks: the
// thread that owns the session uses it. The session is not owned and must outlive it.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "framework/task/ds64.h"
#include "storage/wrapper/session.h"

namespace OKR_Vorn {

class Transaction {
  public:
    explicit Transaction(Session& session);
    virtual ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Begins anew. On a live transaction: an internal error of ours (logged, thrown as
    // OKR_AssertionText), never a store code that a retry would ask again.
    int16_t begin();
    // Ends with the commit (true) or abort vote; 0, the server's reason of a 2302
    // answer, or the code. Not live: a commit is an internal error as begin's; an abort
    // calls nothing and answers 2041.
    int16_t end(bool vote);
    int16_t commit() { return end(true); }
    int16_t abort() { return end(false); }
    // Counts one operation; at the limit it first commits and begins anew.
    int16_t next_operation();
    // Commit, then begin.
    int16_t restart();
    // Marks one archive object for deletion at commit; a refusal throws.
    void delete_object(const dsStruct64_t& object_id);

    // Counts an object started in the transaction (Send_Operation).
    void object_started() { ++objects_started_; }
    // The ids of the objects its commits stored, in the order they were sent.
    const std::vector<dsStruct64_t>& stored() const { return stored_; }

    uint32_t handle() const { return session_->handle(); }
    Session& session() const { return *session_; }
    bool live() const { return live_; }
    int32_t operations() const { return operations_; }
    int32_t max_operations() const { return max_operations_; }

  private:
    Session* session_;
    bool live_ = false;
    int32_t operations_ = 0;
    int32_t max_operations_;
    uint32_t objects_started_ = 0;  // since the last begin
    std::vector<dsStruct64_t> stored_;
};

// "Transaction[handle=<h>, live|dead, operations=<n> ]"
std::ostream& operator<<(std::ostream& os, const Transaction& t);

}  // namespace OKR_Vorn
