/*
 * Fills the query records for the storage API and makes the begin, fetch and end calls shared by
 * the kinds of the Query template. Query passes a filled record to begin_query, calls
 * next_response for each answer and end_query once. A refused begin or end comes back as a code
 * that Query judges, while a refused fetch throws here. The two list functions run such a query to
 * its last answer and collect one entry per object.
 */
#include "storage/wrapper/query.h"

#include "framework/text/file-names.h"
#include "storage/wrapper/store-answer.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

namespace {

// Both date ranges open: year 0 below, year 65535 above.
void open_range(vlqDate& lower, vlqDate& upper) {
    std::memset(&lower, 0, sizeof lower);
    std::memset(&upper, 0, sizeof upper);
    lower.year = 0;
    upper.year = 65535;
}

std::string op_text(const char* name, const char* operation) {
    return std::string(name) + "::" + operation;
}

}  // namespace

// The record borrows pointers to the object name and the texts held in the same struct. Passing
// the unique_ptr on leaves them valid because the struct does not move, but assigning one of those
// members afterwards can leave its pointer dangling.
std::unique_ptr<Archive_Query_Data> new_archive_query_data(Object_Name_Ptr object_name,
                                                           const std::string& description) {
    auto data = std::make_unique<Archive_Query_Data>();
    std::memset(&data->record, 0, sizeof data->record);
    data->object_name = std::move(object_name);
    data->description = description;
    data->record.stVersion = 1;
    data->record.objName = data->object_name.get();
    data->record.owner = data->owner.c_str();
    open_range(data->record.insDateLowerBound, data->record.insDateUpperBound);
    open_range(data->record.expDateLowerBound, data->record.expDateUpperBound);
    data->record.descr = data->description.c_str();
    return data;
}

std::unique_ptr<Backup_Query_Data> new_backup_query_data(Object_Name_Ptr object_name) {
    auto data = std::make_unique<Backup_Query_Data>();
    std::memset(&data->record, 0, sizeof data->record);
    data->object_name = std::move(object_name);
    data->record.stVersion = 2;
    data->record.objName = data->object_name.get();
    data->record.owner = data->owner.c_str();
    data->record.objState = VLQ_STATE_ANY;
    data->record.pitDate.year = 0;
    return data;
}

std::unique_ptr<MC_Query_Data> new_mc_query_data() {
    auto data = std::make_unique<MC_Query_Data>();
    std::memset(&data->record, 0, sizeof data->record);
    data->record.stVersion = 1;
    data->record.mcName = data->mc_pattern.c_str();
    data->record.mcDetail = 1;
    return data;
}

namespace detail {

// A refusal is returned for Query's constructor to throw. The destructor of an object whose
// constructor threw does not run, so no vlqEndQuery follows a failed begin.
int16_t begin_query(Session& session, uint32_t type, const void* record, const char* name) {
    const int16_t rc = vlqBeginQuery(session.handle(), type, record);
    if (rc != VLQ_RC_OK) {
        VORN_TRACE(70, op_text(name, "Query(parent,query_data)").c_str(), "vlqBeginQuery failed");
        session.ApiOut(rc);
    }
    return rc;
}

int16_t next_response(Session& session, vlqDataBlk& data_block, bool first_answer, const char* name) {
    const std::string op = op_text(name, "get_next()");
    const int16_t rc = vlqGetNextQObj(session.handle(), &data_block);
    switch (storeAnswer(StoreCall::QueryAnswer, rc, first_answer)) {
        case StoreAnswer::NothingMatched:
            return rc;
        case StoreAnswer::Goes:
            // An answer without data ends the answers: nothing is lost by it.
            if (rc == VLQ_RC_MORE_DATA && data_block.numBytes == 0) {
                VORN_TRACE(70, op.c_str(), "vlqGetNextQObj returned VLQ_RC_MORE_DATA without data");
                // Turning 2200 with numBytes 0 into 121 makes get_next end the query without
                // counting an answer, and keeps a caller's loop from reading a response that was
                // not filled.
                return VLQ_RC_FINISHED;
            }
            return rc;
        default:
            break;
    }
    // The server's answer, for the caller to judge: never an internal error. "Nothing matched"
    // after answers came breaks the query off: it is no end of the answers.
    VORN_TRACE(70, op.c_str(), "vlqGetNextQObj refused");
    session.ApiOut(rc);
    // The throw leaves get_next before it sets ended_, so the query still counts as open and
    // Query's destructor ends it.
    throw Exception(session.handle(), rc, StoreCall::QueryAnswer, first_answer);
}

// get_next throws when this is not VLQ_RC_OK; the destructor drops the code, since an exception
// leaving a destructor would terminate the program.
int16_t end_query(Session& session, const char* name) {
    const int16_t rc = vlqEndQuery(session.handle());
    if (rc != VLQ_RC_OK) {
        VORN_TRACE(70, op_text(name, "~Query()").c_str(), "vlqEndQuery failed");
        session.ApiOut(rc);
    }
    return rc;
}

// Called at the end of construction and before each fetch, because the API writes the answer
// through bufferPtr and must find response_ there with its full length.
void check_query_invariant(bool version_ok, bool length_ok, bool pointer_ok, const char* name) {
    const std::string op = op_text(name, "check_invariant()");
    if (!version_ok)
        check_failed(__FILE__, __LINE__, op.c_str(),
                     "(response_.stVersion == ResponseVersion) not satisfied.");
    if (!length_ok)
        check_failed(__FILE__, __LINE__, op.c_str(),
                     "(data_block.bufferLen == sizeof(response_)) not satisfied.");
    if (!pointer_ok)
        check_failed(__FILE__, __LINE__, op.c_str(),
                     "(data_block.bufferPtr == (char*)&response_) not satisfied.");
}

}  // namespace detail

void Object_List::append(const dsStruct64_t& id, const std::u16string& t1, const std::u16string& t2,
                         const std::u16string& t3) {
    entries_.push_back(Object_Entry{id, t1, t2, t3});
}

// Does nothing on an empty list, whereas first() needs an entry, so ask empty() before calling
// that.
void Object_List::remove_first() {
    if (!entries_.empty()) entries_.pop_front();
}

int query_backup_files(Session& session, Object_List& list, const std::u16string& save_name) {
    auto data = new_backup_query_data(new_object_name(session.filespace(), u"", save_name, VLQ_OBJ_ANY));
    // The query borrows the record, so data is declared first and thereby destroyed last.
    Backup_Query query(session, *data);
    while (query.get_next() == VLQ_RC_MORE_DATA) {
        list.append(ds64_from_low(0), kvz::fromMultibyte(query.response().objName.ll), u"0", u"0");
    }
    return 0;
}

int query_archive_files(Session& session, Object_List& list, const std::u16string& name,
                        const std::u16string& description) {
    auto data = new_archive_query_data(new_file_object_name(session.filespace(), u"", name),
                                       kvz::toMultibyte(description));
    Archive_Query query(session, *data);
    // Entries go behind whatever list already holds, and those appended before an exception stay
    // in it.
    while (query.get_next() == VLQ_RC_MORE_DATA) {
        const vlqArchiveResp& r = query.response();
        list.append(dsStruct64_t{r.objId.hi, r.objId.lo}, kvz::fromMultibyte(r.objName.ll),
                    kvz::fromMultibyte(r.descr), u"0");
    }
    return 0;
}

}  // namespace OKR_Vorn
