/*
 * Brackets the reading of one archive object and passes its data on piece by piece. A GetData must
 * be live before a Retrieve_Operation is built on it; receive_block is then called until it
 * returns VLQ_RC_FINISHED. The live flag pairs each successful begin with one end, whether
 * explicit or from the destructor.
 */
#include "storage/wrapper/get-data.h"

#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

GetData::GetData(Session& session, const dsStruct64_t& object_id) : session_(&session) {
    const int16_t rc = begin(object_id);
    // When this throws, the destructor does not run, which is right because no bracket was opened.
    if (rc != VLQ_RC_OK) throw Exception(handle(), rc, StoreCall::Read);
}

GetData::~GetData() {
    if (live_) end();
}

int16_t GetData::begin(const dsStruct64_t& object_id) {
    // A broken invariant of our own, never a refusal of the store to be asked again.
    if (live_) detail::check_failed(__FILE__, __LINE__, "GetData::begin(objId)", "GetData is already live. ");
    // The id is copied into a member because the list stores its address, and the caller's object
    // may be gone before the bracket ends.
    object_id_.hi = object_id.hi;
    object_id_.lo = object_id.lo;
    list_.stVersion = 2;
    list_.numObjId = 1;
    list_.objId = &object_id_;
    list_.partialObjData = nullptr;
    const int16_t rc = vlqBeginGetData(handle(), 1, gtArchive, &list_);
    if (rc != VLQ_RC_OK) {
        session_->ApiOut(rc);
        return rc;
    }
    live_ = true;
    return 0;
}

int16_t GetData::end() {
    if (!live_) detail::check_failed(__FILE__, __LINE__, "GetData::end()", "GetData is not live. ");
    // Cleared before the call, so a refused end is not repeated by the destructor.
    live_ = false;
    const int16_t rc = vlqEndGetData(handle());
    if (rc != VLQ_RC_OK) session_->ApiOut(rc);
    return rc;
}

int16_t Get_Operation::receive_block(vlqDataBlk& block) {
    const int16_t rc = vlqGetData(bracket_->handle(), &block);
    if (rc == VLQ_RC_MORE_DATA || rc == VLQ_RC_FINISHED) return rc;
    throw Exception(bracket_->handle(), rc, StoreCall::Read);
}

Retrieve_Operation::Retrieve_Operation(GetData& bracket, const dsStruct64_t& object_id)
    : Get_Operation(bracket) {
    const vlqU64 id{object_id.hi, object_id.lo};
    // No data block is passed, so the object's bytes are fetched by receive_block.
    const int16_t rc = vlqGetObj(bracket.handle(), &id, nullptr);
    // 2: the object is not there, a lasting fault of its entries (storage/wrapper/store-answer.h).
    if (rc != VLQ_RC_MORE_DATA && rc != VLQ_RC_FINISHED)
        throw Exception(bracket.handle(), rc, StoreCall::ReadObject);
}

}  // namespace OKR_Vorn
