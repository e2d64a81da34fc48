#include "storage/wrapper/transaction.h"

#include <cstring>

#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

Transaction::Transaction(Session& session)
    : session_(&session), max_operations_(session.max_objects_per_txn()) {
    const int16_t rc = begin();
    if (rc != VLQ_RC_OK) throw Exception(session.handle(), rc);
}

Transaction::~Transaction() {
    if (live_) end(false);
}

int16_t Transaction::begin() {
    // A broken invariant of our own, never a refusal of the store to be asked again.
    if (live_)
        detail::check_failed(__FILE__, __LINE__, "Transaction::begin()", "Transaction is already live. ");
    const int16_t rc = vlqBeginTxn(handle());
    if (rc != VLQ_RC_OK) {
        session_->ApiOut(rc);
        return rc;
    }
    live_ = true;
    operations_ = 0;
    objects_started_ = 0;
    return 0;
}

int16_t Transaction::end(bool vote) {
    static const char* const op = "Transaction::end(vote)";
    if (!live_) {
        // Nothing to commit is our own fault; nothing to abort is no harm.
        if (vote) detail::check_failed(__FILE__, __LINE__, op, "Transaction is not live. ");
        VORN_TRACE(70, op, "Transaction is not live. ");
        return VLQ_RC_INVALID_CALL_SEQUENCE;
    }
    // Room for the id of every object started: the commit gives one per stored object.
    std::vector<vlqU64> ids(objects_started_);
    vlqEndTxnExIn in{};
    in.stVersion = 1;
    in.vote = vote ? VLQ_VOTE_COMMIT : VLQ_VOTE_ABORT;
    in.maxObjId = static_cast<uint32_t>(ids.size());
    in.objIdP = ids.empty() ? nullptr : ids.data();
    vlqEndTxnExOut out{};
    out.stVersion = 1;
    int16_t rc = vlqEndTxnEx(handle(), &in, &out);
    const uint16_t reason = out.reason;
    live_ = false;
    if (rc == VLQ_RC_OK)
        for (uint32_t i = 0; i < out.numObjId && i < ids.size(); ++i)
            stored_.push_back(dsStruct64_t{ids[i].hi, ids[i].lo});
    if (rc != VLQ_RC_OK || reason != 0) {
        VORN_TRACE(70, op,
                   *this << (vote ? " commit" : " abort") << ": rc=" << rc << " \""
                         << Session::MsgText(handle(), rc).get() << "\", reason=" << reason << " \""
                         << Session::MsgText(handle(), static_cast<int16_t>(reason)).get() << "\"");
    }
    // 2302 stands for the reason the server gave; without one the 2302 itself is the
    // answer, so an aborted transaction is never reported as committed.
    if (rc == VLQ_RC_CHECK_REASON_CODE && reason != 0) rc = static_cast<int16_t>(reason);
    return rc;
}

int16_t Transaction::next_operation() {
    if (operations_ >= max_operations_) {
        VORN_TRACE(70, "Transaction::next_operation()", "max_operations reached, restarting transaction...");
        const int16_t rc = restart();
        if (rc != VLQ_RC_OK) return rc;
    }
    ++operations_;
    return 0;
}

int16_t Transaction::restart() {
    const int16_t rc = commit();
    if (rc != VLQ_RC_OK) return rc;
    return begin();
}

void Transaction::delete_object(const dsStruct64_t& object_id) {
    vlqDelArchive record;
    std::memset(&record, 0, sizeof record);
    record.stVersion = 1;
    record.objId.hi = object_id.hi;
    record.objId.lo = object_id.lo;
    const int16_t rc = vlqDeleteObj(handle(), dtArchive, record);
    if (rc != VLQ_RC_OK) {
        session_->ApiOut(rc);
        throw Exception(handle(), rc, StoreCall::Delete);
    }
    VORN_TRACE(70, "Transaction::delete_object(objId)",
               "Object " << object_id << " registered for deletion.");
}

std::ostream& operator<<(std::ostream& os, const Transaction& t) {
    return os << "Transaction[handle=" << t.handle() << ", " << (t.live() ? "live" : "dead")
              << ", operations=" << t.operations() << " ]";
}

}  // namespace OKR_Vorn
