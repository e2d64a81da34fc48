// The session's queries: the request records read into a QueryState, and one record filler per
// query kind for the responses.
#include "platform/vrqapi/session-query.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/session-support.h"
#include "platform/vrqapi/session.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq {
namespace {

using namespace detail;

// One object row of the catalog that passed the query's filters, in the form the responses take.
struct ObjectRow {
    uint64_t id = 0;
    vlqObjName name{};
    std::string owner, descr, info, mc;
    // The number of info bytes a response carries, already capped; info itself keeps the full
    // text, so the fillers copy by this length and not by info.size().
    size_t infoLength = 0;
    uint8_t state = 0;
    vlqDate insDate{}, expDate{};
    uint64_t sizeEstimate = 0;
};

// The current row of an object query, or none when the query's filters leave it out.
std::optional<ObjectRow> matchObject(const QueryState& q, Statement& s) {
    // Column numbers count from 0 in the order of the SELECT in prepareObjectQuery, so a column
    // added or moved there must be changed here too.
    std::string fs = s.text(1), hl = s.text(2), ll = s.text(3), owner = s.text(5), descr = s.text(6);
    uint8_t objType = static_cast<uint8_t>(s.i64(4));
    if (q.fs && !patternMatch(*q.fs, fs)) return std::nullopt;
    if (q.hl && !patternMatch(*q.hl, hl)) return std::nullopt;
    if (q.ll && !patternMatch(*q.ll, ll)) return std::nullopt;
    if (q.objType != VLQ_OBJ_ANY && q.objType != objType) return std::nullopt;
    if (q.owner && !patternMatch(*q.owner, owner)) return std::nullopt;
    if (q.descr && !patternMatch(*q.descr, descr)) return std::nullopt;
    int64_t ins = s.i64(9), exp = s.i64(10);
    uint8_t state = static_cast<uint8_t>(s.i64(12));
    int64_t deact = s.i64(13);
    if (q.state != VLQ_STATE_ANY && q.state != state) return std::nullopt;
    vlqDate insDate = toDate(ins);
    // Archive rows report their expiration, where a stored 0 means never. Both backup queries
    // report the deactivation date in the same field instead.
    vlqDate expDate = q.type == qtArchive ? (exp == 0 ? kNoExpiry : toDate(exp)) : toDate(deact);
    // The date bounds apply to archive queries only and include both ends; the defaults in
    // QueryState let through all but the bounds the caller's record replaces.
    if (q.type == qtArchive && (!inRange(insDate, q.insLo, q.insHi) || !inRange(expDate, q.expLo, q.expHi)))
        return std::nullopt;
    // Keeps the version that was current at the given moment: inserted at or before it and not yet
    // deactivated. A version inserted on day 1 and deactivated on day 5 matches day 4 but not day
    // 5, when its successor takes over. A deact of 0 means it was never deactivated.
    if (q.pit) {
        uint64_t pit = dateKey(*q.pit);
        if (dateKey(insDate) > pit || (deact != 0 && dateKey(toDate(deact)) <= pit)) return std::nullopt;
    }
    ObjectRow r;
    r.id = static_cast<uint64_t>(s.i64(0));
    copyText(r.name.fs, sizeof r.name.fs, fs);
    copyText(r.name.hl, sizeof r.name.hl, hl);
    copyText(r.name.ll, sizeof r.name.ll, ll);
    r.name.objType = objType;
    r.owner = std::move(owner);
    r.descr = std::move(descr);
    r.info = s.text(7);
    r.mc = s.text(8);
    // The cap bounds the memcpy into the response's objInfo and keeps the later cast to uint16_t
    // from losing bits.
    r.infoLength = std::min<size_t>(r.info.size(), VLQ_MAX_OBJINFO_LENGTH);
    r.state = state;
    r.insDate = insDate;
    r.expDate = expDate;
    r.sizeEstimate = static_cast<uint64_t>(s.i64(11));
    return r;
}

// The fields the archive and backup responses share.
template <class Resp>
void fillVersioned(Resp& r, const ObjectRow& o) {
    r.stVersion = 2;
    r.objName = o.name;
    r.copyGroup = 1;
    copyText(r.mcName, sizeof r.mcName, o.mc);
    copyText(r.owner, sizeof r.owner, o.owner);
    r.objId = toU64(o.id);
    r.insDate = o.insDate;
    r.expDate = o.expDate;
    r.objInfolen = static_cast<uint16_t>(o.infoLength);
    std::memcpy(r.objInfo, o.info.data(), o.infoLength);
    // The id goes out as two 32-bit halves, high first: id 0x100000002 gives 1 in slot 3 and 2 in
    // slot 4.
    r.restoreOrderExt[3] = static_cast<uint32_t>(o.id >> 32);
    r.restoreOrderExt[4] = static_cast<uint32_t>(o.id);
    r.sizeEstimate = toU64(o.sizeEstimate);
}

// Copies bytes rather than assigning through a cast pointer, so the caller's char buffer needs no
// particular alignment. It checks no length: nextQueryObject must have compared the buffer with
// the kind's responseSize first.
template <class Resp>
void put(char* out, const Resp& r) {
    std::memcpy(out, &r, sizeof r);
}

// Record fillers: each writes the response of the statement's current row into `out` and returns
// true, or returns false when the query's filters leave the row out.

bool fillArchive(const QueryState& q, Statement& s, char* out) {
    auto o = matchObject(q, s);
    if (!o) return false;
    // Value initialization makes the fields that no filler sets go out as zeros instead of stack
    // contents.
    vlqArchiveResp r{};
    fillVersioned(r, *o);
    copyText(r.descr, sizeof r.descr, o->descr);
    put(out, r);
    return true;
}

bool fillBackup(const QueryState& q, Statement& s, char* out) {
    auto o = matchObject(q, s);
    if (!o) return false;
    vlqBackupResp r{};
    fillVersioned(r, *o);
    r.objState = o->state;
    put(out, r);
    return true;
}

// Has no state test of its own: beginQuery sets the state filter to active, and matchObject
// applies it.
bool fillActiveBackup(const QueryState& q, Statement& s, char* out) {
    auto o = matchObject(q, s);
    if (!o) return false;
    vlqABackupResp r{};
    r.stVersion = 1;
    r.objName = o->name;
    copyText(r.mcName, sizeof r.mcName, o->mc);
    copyText(r.owner, sizeof r.owner, o->owner);
    r.objId = toU64(o->id);
    r.objInfolen = static_cast<uint16_t>(o->infoLength);
    std::memcpy(r.objInfo, o->info.data(), o->infoLength);
    put(out, r);
    return true;
}

// The SQL selects all file spaces of the node, so the name pattern is applied only here. Columns
// are numbered in the order of beginQuery's file-space SELECT.
bool fillFilespace(const QueryState& q, Statement& s, char* out) {
    std::string name = s.text(0);
    if (q.name && !patternMatch(*q.name, name)) return false;
    vlqFSResp r{};
    r.stVersion = 3;
    copyText(r.fsName, sizeof r.fsName, name);
    copyText(r.fsType, sizeof r.fsType, s.text(1));
    r.occupancy = toU64(static_cast<uint64_t>(s.i64(4)));
    r.capacity = toU64(static_cast<uint64_t>(s.i64(5)));
    r.fsAttr.driveLetter = static_cast<char>(s.i64(2));
    std::string info = s.text(3);
    r.fsAttr.fsInfoLength = static_cast<uint16_t>(std::min<size_t>(info.size(), VLQ_MAX_FSINFO_LENGTH));
    std::memcpy(r.fsAttr.fsInfo, info.data(), r.fsAttr.fsInfoLength);
    r.regDate = toDate(s.i64(6));
    r.backStartDate = toDate(s.i64(7));
    r.backCompleteDate = toDate(s.i64(8));
    put(out, r);
    return true;
}

bool fillMgmtClass(const QueryState& q, Statement& s, char* out) {
    std::string name = s.text(0);
    if (q.name && !patternMatch(*q.name, name)) return false;
    vlqMCResp r{};
    r.stVersion = 1;
    copyText(r.mcName, sizeof r.mcName, name);
    copyText(r.mcDesc, sizeof r.mcDesc, s.text(1));
    // A class without an archive copy group leaves these fields zero and empty, which is how the
    // response shows that the group is absent; the backup group below works the same way.
    if (s.i64(2)) {
        copyText(r.archCopyGroupName, sizeof r.archCopyGroupName, "STANDARD");
        r.archRetainDays = static_cast<uint16_t>(s.i64(3));
        copyText(r.archDestination, sizeof r.archDestination, "STOREPOOL");
    }
    if (s.i64(4)) {
        copyText(r.backCopyGroupName, sizeof r.backCopyGroupName, "STANDARD");
        r.backVerDataExists = static_cast<uint16_t>(s.i64(5));
        r.backVerDataDeleted = static_cast<uint16_t>(s.i64(6));
        r.backRetainExtra = static_cast<uint16_t>(s.i64(7));
        r.backRetainOnly = static_cast<uint16_t>(s.i64(8));
        copyText(r.backDestination, sizeof r.backDestination, "STOREPOOL");
    }
    put(out, r);
    return true;
}

// Ties a query type to its response. responseSize must be the size of the very struct that fill
// copies out, because it is the only bound checked on the caller's buffer.
struct QueryKind {
    uint32_t type;
    size_t responseSize;
    bool (*fill)(const QueryState&, Statement&, char*);
};

constexpr QueryKind kQueryKinds[] = {
    {qtArchive, sizeof(vlqArchiveResp), fillArchive},
    {qtBackup, sizeof(vlqBackupResp), fillBackup},
    {qtBackupActive, sizeof(vlqABackupResp), fillActiveBackup},
    {qtFilespace, sizeof(vlqFSResp), fillFilespace},
    {qtMC, sizeof(vlqMCResp), fillMgmtClass},
};

// The reference points into the constant table, so it stays valid for the life of the program. A
// new query type needs a row here as well as a case in beginQuery.
const QueryKind& queryKind(uint32_t type) {
    for (const QueryKind& k : kQueryKinds)
        if (k.type == type) return k;
    fail(VLQ_RC_INVALID_FIELD, "query type " + std::to_string(type));
}

// The object query's statement.  Each name pattern narrows it in SQL by its
// fixed prefix, as a range of the name column that the indexes serve; the
// matcher then checks the whole pattern on the rows in range.  The SQL is
// joined from the constant pieces below only; every value is bound.
void prepareObjectQuery(QueryState& q, Catalog& c, int64_t nodeId) {
    std::string sql =
        "SELECT o.id, f.name, o.hl, o.ll, o.obj_type, o.owner, o.descr, o.obj_info, o.mc, o.ins_date, "
        "o.exp_date, o.size_estimate, o.state, o.deact_date FROM filespaces f JOIN objects o ON o.fs_id = "
        "f.id"
        " WHERE f.node_id = ?1 AND o.kind = ?2";
    // Refers to the filters inside q rather than copying them; the references last only while the
    // statement is being built.
    struct Column {
        const std::optional<std::string>& pattern;
        const char *equal, *from, *below;
    };
    const Column columns[] = {
        {q.fs, " AND f.name = ?", " AND f.name >= ?", " AND f.name < ?"},
        {q.hl, " AND o.hl = ?", " AND o.hl >= ?", " AND o.hl < ?"},
        {q.ll, " AND o.ll = ?", " AND o.ll >= ?", " AND o.ll < ?"},
    };
    // Values in the order of their placeholders: values[i] belongs to ?(i + 3), since ?1 and ?2
    // are the node and the object kind.
    std::vector<std::string> values;
    for (const Column& col : columns) {
        if (!col.pattern) continue;
        // The value is pushed before the number is taken, so the first one gets 1 + 2 = ?3. An
        // exact fs pattern with an hl range yields f.name = ?3, o.hl >= ?4 and o.hl < ?5.
        auto placeholder = [&](const char* piece, std::string value) {
            values.push_back(std::move(value));
            sql += piece;
            sql += std::to_string(values.size() + 2);
        };
        std::string_view prefix = patternPrefix(*col.pattern);
        // A prefix as long as the pattern means the whole pattern is fixed text, so equality
        // serves. An empty prefix of a longer pattern adds no condition and leaves the work to
        // matchObject.
        if (prefix.size() == col.pattern->size()) {
            placeholder(col.equal, *col.pattern);
        } else if (!prefix.empty()) {
            placeholder(col.from, std::string(prefix));
            // Without an end for the prefix the range stays open above. That only reads more rows,
            // as matchObject still tests the full pattern.
            if (auto end = prefixEnd(prefix)) placeholder(col.below, *end);
        }
    }
    sql += " ORDER BY o.id";
    q.stmt.emplace(c.prepare(sql.c_str()));
    // Kind 1 is archive and 0 is backup, as commit stores them; the active query shares kind 0 and
    // differs by its state filter.
    q.stmt->bind(1, nodeId).bind(2, q.type == qtArchive ? 1 : 0);
    for (size_t i = 0; i < values.size(); ++i) q.stmt->bind(static_cast<int>(i + 3), values[i]);
}

}  // namespace

// Builds the query in a local state and hands it to the session as the last step, so a bad record
// or a failed prepare leaves no half-open query. The type decides which struct record is read as,
// so the two must agree.
void Session::beginQuery(uint32_t type, const void* record) {
    checkIdle(true);
    auto q = std::make_unique<QueryState>();
    q->type = type;
    q->db = std::make_unique<Catalog>(store_->dir() + "/catalog.db", false);
    Catalog& c = *q->db;
    // A null name record sets no filter. An empty name inside a record does set one: it is a
    // pattern of length 0, which prepareObjectQuery turns into equality with the empty text.
    auto patterns = [&](const vlqObjName* on) {
        if (!on) return;
        q->fs = field(on->fs, sizeof on->fs, "file-space pattern");
        q->hl = field(on->hl, sizeof on->hl, "high-level pattern");
        q->ll = field(on->ll, sizeof on->ll, "low-level pattern");
        q->objType = on->objType;
    };
    // Here null and empty both mean no filter, unlike the name fields above. Text is read up to
    // 4096 bytes and cut there without an error.
    auto optText = [](const char* p) -> std::optional<std::string> {
        if (!p || !*p) return std::nullopt;
        return std::string(p, strnlen(p, 4096));
    };
    switch (type) {
        case qtArchive: {
            auto* r = static_cast<const vlqQryArchiveData*>(record);
            checkVersion(r->stVersion, 1, "archive query");
            patterns(r->objName);
            q->owner = optText(r->owner);
            q->descr = optText(r->descr);
            q->insLo = r->insDateLowerBound;
            q->insHi = r->insDateUpperBound;
            q->expLo = r->expDateLowerBound;
            q->expHi = r->expDateUpperBound;
            break;
        }
        case qtBackup: {
            auto* r = static_cast<const vlqQryBackupData*>(record);
            checkVersion(r->stVersion, 2, "backup query");
            patterns(r->objName);
            q->owner = optText(r->owner);
            q->state = r->objState;
            // A year of 0 marks the point in time as not given.
            if (r->pitDate.year != 0) q->pit = r->pitDate;
            break;
        }
        case qtBackupActive: {
            auto* r = static_cast<const vlqQryABackupData*>(record);
            checkVersion(r->stVersion, 1, "active backup query");
            patterns(r->objName);
            q->state = VLQ_STATE_ACTIVE;
            break;
        }
        case qtFilespace: {
            auto* r = static_cast<const vlqQryFSData*>(record);
            checkVersion(r->stVersion, 1, "file-space query");
            q->name = optText(r->fsName);
            q->stmt.emplace(c.prepare(
                "SELECT name, type, drive, info, occupancy, capacity, reg_date, back_start, back_complete"
                " FROM filespaces WHERE node_id = ?1 ORDER BY name"));
            q->stmt->bind(1, nodeId_);
            break;
        }
        case qtMC: {
            auto* r = static_cast<const vlqQryMCData*>(record);
            checkVersion(r->stVersion, 1, "management-class query");
            // Upper-cased as in findMc, so a caller's lower-case name finds the same class.
            if (auto n = optText(r->mcName)) q->name = upperName(*n);
            q->stmt.emplace(
                c.prepare("SELECT name, description, archive, archive_days, backup, backup_versions, "
                          "backup_deleted_versions,"
                          " backup_extra_days, backup_only_days FROM mgmt_classes ORDER BY name"));
            break;
        }
        default:
            fail(VLQ_RC_INVALID_FIELD, "query type " + std::to_string(type));
    }
    // The object cases above only collect filters; their statement can be built once those are
    // known. The comparison relies on the object query types numbering no higher than
    // qtBackupActive.
    if (type <= qtBackupActive) prepareObjectQuery(*q, c, nodeId_);
    query_ = std::move(q);
}

// Gives one matching row per call. The buffer is checked before the statement steps, so a call
// refused for a null or short buffer loses no row and can be repeated with a better one.
int16_t Session::nextQueryObject(vlqDataBlk& blk) {
    if (!query_) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no query is open");
    QueryState& q = *query_;
    const QueryKind& kind = queryKind(q.type);
    const size_t need = kind.responseSize;
    blk.numBytes = 0;
    if (!blk.bufferPtr) fail(VLQ_RC_NULL_ARGUMENT, "response buffer is null");
    if (blk.bufferLen < need)
        fail(VLQ_RC_BUFFER_TOO_SMALL, "response needs " + std::to_string(need) + " bytes");
    // Keeps an exhausted statement from being stepped again, which could start its rows over.
    if (q.done) return VLQ_RC_FINISHED;
    Statement& s = *q.stmt;
    while (s.step()) {
        if (!kind.fill(q, s, blk.bufferPtr)) continue;
        ++q.given;
        blk.numBytes = static_cast<uint32_t>(need);
        return VLQ_RC_MORE_DATA;
    }
    const bool first = !q.done;
    q.done = true;
    // An empty result is reported once, with a code of its own for a named management class; later
    // calls end at the done check above with VLQ_RC_FINISHED.
    if (first && q.given == 0) return q.type == qtMC && q.name ? VLQ_RC_MC_NOT_FOUND : VLQ_RC_ABORT_NO_MATCH;
    return VLQ_RC_FINISHED;
}

// May be called before the rows run out; the reset finalizes the statement and then closes the
// query's connection.
void Session::endQuery() {
    if (!query_) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no query is open");
    query_.reset();
}

}  // namespace vrq
