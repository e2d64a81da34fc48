// Storage queries: begin a query with a query record, fetch one response at a time,
// end the query.
//
// One query class per kind (archive, backup, active backup, file space, management
// class), all of one shape. A query is active from construction (begun; a refusal
// throws OKR_Vorn::Exception and nothing is left to end) to destruction (ended). One
// query at a time per session; no locks: the thread that owns the session uses it.
// The query record is borrowed: the caller keeps it until the query is destroyed.
//
// Callers loop: construct, call get_next while it returns 2200 and read response()
// each time, destroy.
//
// Every code of the server (begin, each answer, end) is judged by the query rule of
// storage/wrapper/store-answer.h: a refusal throws OKR_Vorn::Exception with the server's
// code and is never an internal error; what to do about it is the caller's. The last
// answer (121 or 2) ends the query at once, so a refused end reaches the caller as a
// throw from that get_next; a query destroyed before its last answer ends silently.
//
// The tries of one query (store-retry.h) share a QueryTries: once a try had answers, "nothing
// matched" of a later try is no first answer either, so a query that broke after answers is never
// taken for one that found nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "framework/task/ds64.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/object-name.h"
#include "storage/wrapper/session.h"

namespace OKR_Vorn {

// Query records together with the texts and the object name they point at.
struct Archive_Query_Data {
    vlqQryArchiveData record{};
    Object_Name_Ptr object_name;
    std::string owner;
    std::string description;
};
struct Backup_Query_Data {
    vlqQryBackupData record{};
    Object_Name_Ptr object_name;
    std::string owner;
};
struct ABackup_Query_Data {
    vlqQryABackupData record{};
    Object_Name_Ptr object_name;
};
struct FS_Query_Data {
    vlqQryFSData record{};
    std::string fs_pattern;
};
struct MC_Query_Data {
    vlqQryMCData record{};
    std::string mc_pattern;
};

// Every archive object matching the name (its patterns) and the description pattern,
// whatever its dates and owner.
std::unique_ptr<Archive_Query_Data> new_archive_query_data(Object_Name_Ptr object_name,
                                                           const std::string& description);
// Every version, active or not, of the objects matching the name.
std::unique_ptr<Backup_Query_Data> new_backup_query_data(Object_Name_Ptr object_name);
// Every management class, with its copy groups.
std::unique_ptr<MC_Query_Data> new_mc_query_data();

struct Archive_Query_Traits {
    using Data = Archive_Query_Data;
    using Response = vlqArchiveResp;
    static constexpr uint32_t kType = qtArchive;
    static constexpr uint16_t kQueryVersion = 1;
    static constexpr uint16_t ResponseVersion = 2;
    static constexpr const char* kName = "Archive_Query";
};
struct Backup_Query_Traits {
    using Data = Backup_Query_Data;
    using Response = vlqBackupResp;
    static constexpr uint32_t kType = qtBackup;
    static constexpr uint16_t kQueryVersion = 2;
    static constexpr uint16_t ResponseVersion = 2;
    static constexpr const char* kName = "Backup_Query";
};
struct ABackup_Query_Traits {
    using Data = ABackup_Query_Data;
    using Response = vlqABackupResp;
    static constexpr uint32_t kType = qtBackupActive;
    static constexpr uint16_t kQueryVersion = 1;
    static constexpr uint16_t ResponseVersion = 1;
    static constexpr const char* kName = "ABackup_Query";
};
struct FS_Query_Traits {
    using Data = FS_Query_Data;
    using Response = vlqFSResp;
    static constexpr uint32_t kType = qtFilespace;
    static constexpr uint16_t kQueryVersion = 1;
    static constexpr uint16_t ResponseVersion = 3;
    static constexpr const char* kName = "FS_Query";
};
struct MC_Query_Traits {
    using Data = MC_Query_Data;
    using Response = vlqMCResp;
    static constexpr uint32_t kType = qtMC;
    static constexpr uint16_t kQueryVersion = 1;
    static constexpr uint16_t ResponseVersion = 1;
    static constexpr const char* kName = "MC_Query";
};

namespace detail {
// The parts of a query that do not depend on its kind.
int16_t begin_query(Session& session, uint32_t type, const void* record, const char* name);
// The code of the next answer; a refusal, or "nothing matched" after answers came, throws.
int16_t next_response(Session& session, vlqDataBlk& data_block, bool first_answer, const char* name);
// The server's code of vlqEndQuery.
int16_t end_query(Session& session, const char* name);
void check_query_invariant(bool version_ok, bool length_ok, bool pointer_ok, const char* name);
}  // namespace detail

// What the tries of one query have had so far, kept by the caller across its tries.
struct QueryTries {
    bool answered = false;  // a try had at least one answer with data
};

template <class Traits>
class Query {
  public:
    using Response = typename Traits::Response;

    // `tries`, when given, is the caller's record across the tries of this query; it outlives the
    // query.
    Query(Session& parent, typename Traits::Data& query_data, QueryTries* tries = nullptr)
        : parent_(&parent), tries_(tries) {
        query_data.record.stVersion = Traits::kQueryVersion;
        const int16_t rc = detail::begin_query(parent, Traits::kType, &query_data.record, Traits::kName);
        if (rc != VLQ_RC_OK) throw Exception(parent.handle(), rc, StoreCall::QueryBegin);
        std::memset(&response_, 0, sizeof response_);
        response_.stVersion = Traits::ResponseVersion;
        data_block.stVersion = 1;
        data_block.bufferLen = sizeof(response_);
        data_block.numBytes = 0;
        data_block.bufferPtr = reinterpret_cast<char*>(&response_);
        check_invariant();
    }
    virtual ~Query() {
        if (!ended_) detail::end_query(*parent_, Traits::kName);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // 2200: response() holds the next object; 121: finished; 2 as the first answer: nothing
    // matched (the query is ended then). A 2200 without data ends the loop as 121; any other
    // code, 2 after answers came (in this try or an earlier one), or a refused end throws
    // (storage/wrapper/store-answer.h).
    int16_t get_next() {
        check_invariant();
        const bool first = answers_ == 0 && !(tries_ && tries_->answered);
        const int16_t rc = detail::next_response(*parent_, data_block, first, Traits::kName);
        if (rc == VLQ_RC_MORE_DATA) {
            ++answers_;
            if (tries_) tries_->answered = true;
        }
        if (rc != VLQ_RC_MORE_DATA && !ended_) {
            ended_ = true;
            const int16_t end = detail::end_query(*parent_, Traits::kName);
            if (end != VLQ_RC_OK) throw Exception(parent_->handle(), end, StoreCall::QueryEnd);
        }
        return rc;
    }

    const Response& response() const { return response_; }

    void check_invariant() const {
        detail::check_query_invariant(
            response_.stVersion == Traits::ResponseVersion, data_block.bufferLen == sizeof(response_),
            data_block.bufferPtr == reinterpret_cast<const char*>(&response_), Traits::kName);
    }

  private:
    Session* parent_;
    QueryTries* tries_;
    bool ended_ = false;
    int answers_ = 0;
    Response response_;
    vlqDataBlk data_block{};
};

using Archive_Query = Query<Archive_Query_Traits>;
using Backup_Query = Query<Backup_Query_Traits>;
using ABackup_Query = Query<ABackup_Query_Traits>;
using FS_Query = Query<FS_Query_Traits>;
using MC_Query = Query<MC_Query_Traits>;

// One object found by a list query: its id and three texts.
struct Object_Entry {
    dsStruct64_t id;
    std::u16string text1;
    std::u16string text2;
    std::u16string text3;
};

class Object_List {
  public:
    void append(const dsStruct64_t& id, const std::u16string& t1, const std::u16string& t2,
                const std::u16string& t3);
    void remove_first();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Object_Entry& first() const { return entries_.front(); }
    const std::list<Object_Entry>& entries() const { return entries_; }

  private:
    std::list<Object_Entry> entries_;
};

// The backup versions of `save_name` in the session's current file space: id 0, the
// low-level name, "0", "0" per response. Returns 0; query exceptions pass through.
int query_backup_files(Session& session, Object_List& list, const std::u16string& save_name);
// The archive objects of `name` with a description matching `description`: the object
// id, the low-level name, the description, "0" per response. Returns 0.
int query_archive_files(Session& session, Object_List& list, const std::u16string& name,
                        const std::u16string& description);

}  // namespace OKR_Vorn
