#include "platform/vrqapi/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq {
namespace {

constexpr int64_t kDay = 86400;

// A text field of a caller's record: must be terminated inside the field.
std::string field(const char* p, size_t size, const char* what) {
    size_t n = strnlen(p, size);
    if (n == size) fail(VLQ_RC_INVALID_FIELD, std::string(what) + " is not terminated");
    return std::string(p, n);
}

void copyText(char* dst, size_t size, const std::string& src) {
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

vlqU64 toU64(uint64_t v) { return vlqU64{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}; }
uint64_t fromU64(const vlqU64& v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

uint64_t dateKey(const vlqDate& d) {
    return ((((static_cast<uint64_t>(d.year) * 100 + d.month) * 100 + d.day) * 100 + d.hour) * 100 + d.minute) * 100 +
           d.second;
}

// Never-expiring objects report this expiration date.
constexpr vlqDate kNoExpiry{9999, 12, 31, 23, 59, 59};

bool inRange(const vlqDate& d, const vlqDate& lo, const vlqDate& hi) {
    uint64_t k = dateKey(d);
    return k >= dateKey(lo) && (hi.year == 65535 || k <= dateKey(hi));
}

int16_t writeFailCode(int err) { return (err == ENOSPC || err == EDQUOT) ? VLQ_RC_STORE_FULL : VLQ_RC_STORE_ERROR; }

void checkVersion(uint16_t have, uint16_t want, const char* what) {
    if (have != want) fail(VLQ_RC_WRONG_VERSION, std::string(what) + " has structure version " + std::to_string(have));
}

struct McRow {
    std::string name, description;
    bool archive, backup;
    int archiveDays, backupVersions, backupDeleted, backupExtra, backupOnly;
};

std::optional<McRow> findMc(Catalog& c, const std::string& name) {
    Statement s = name.empty()
                      ? c.prepare("SELECT name, description, archive, archive_days, backup, backup_versions,"
                                  " backup_deleted_versions, backup_extra_days, backup_only_days FROM mgmt_classes"
                                  " WHERE is_default = 1")
                      : c.prepare("SELECT name, description, archive, archive_days, backup, backup_versions,"
                                  " backup_deleted_versions, backup_extra_days, backup_only_days FROM mgmt_classes"
                                  " WHERE name = ?1");
    if (!name.empty()) s.bind(1, upperName(name));
    if (!s.step()) return std::nullopt;
    return McRow{s.text(0), s.text(1), s.i64(2) != 0, s.i64(4) != 0, static_cast<int>(s.i64(3)),
                 static_cast<int>(s.i64(5)), static_cast<int>(s.i64(6)), static_cast<int>(s.i64(7)),
                 static_cast<int>(s.i64(8))};
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

vlqDate toDate(int64_t seconds) {
    vlqDate d{};
    if (seconds == 0) return d;
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&t, &tm);
    d.year = static_cast<uint16_t>(tm.tm_year + 1900);
    d.month = static_cast<uint8_t>(tm.tm_mon + 1);
    d.day = static_cast<uint8_t>(tm.tm_mday);
    d.hour = static_cast<uint8_t>(tm.tm_hour);
    d.minute = static_cast<uint8_t>(tm.tm_min);
    d.second = static_cast<uint8_t>(tm.tm_sec);
    return d;
}

struct Session::Query {
    uint32_t type = 0;
    // A query reads through a connection of its own: its read snapshot,
    // held from call to call, must not keep the session's own writes (a
    // commit, a registration, a log event) from taking the write lock when
    // another session committed meanwhile.  Declared before the statement,
    // so the statement is finalized first.
    std::unique_ptr<Catalog> db;
    std::optional<Statement> stmt;
    std::optional<std::string> fs, hl, ll, owner, descr, name;
    uint8_t objType = VLQ_OBJ_ANY;
    uint8_t state = VLQ_STATE_ANY;
    vlqDate insLo{}, insHi{65535, 0, 0, 0, 0, 0}, expLo{}, expHi{65535, 0, 0, 0, 0, 0};
    std::optional<vlqDate> pit;
    uint64_t given = 0;
    bool done = false;
};

Session::Session(std::unique_ptr<Store> store, int64_t nodeId, bool archiveDelete, SignOn signOn)
    : store_(std::move(store)), nodeId_(nodeId), archiveDelete_(archiveDelete), signOn_(std::move(signOn)) {}

Session::~Session() { closeAll(); }

void Session::closeAll() {
    query_.reset();
    closeGetFile();
    get_ = Get{};
    dropTxn();
    staging_.reset();
}

void Session::checkIdle(bool allowTxn) {
    if (query_ || get_.active || (txn_.active && !allowTxn) || txn_.current)
        fail(VLQ_RC_INVALID_CALL_SEQUENCE, "another operation is open in this session");
}

void Session::sessionInfo(vlqSessInfo& info) {
    checkVersion(info.stVersion, 2, "session information");
    std::memset(&info, 0, sizeof info);
    info.stVersion = 2;
    copyText(info.serverHost, sizeof info.serverHost, "127.0.0.1");
    info.serverPort = 0;
    info.serverDate = toDate(nowSeconds());
    copyText(info.serverType, sizeof info.serverType, "Linux/embedded");
    info.serverVer = 1;
    info.serverRel = 0;
    info.serverLev = 0;
    info.serverSubLev = 0;
    info.compression = 0;
    info.fsdelim = store_->settings().delimiter;
    info.hldelim = store_->settings().delimiter;
    info.archDel = archiveDelete_ ? VLQ_ARCHDEL_YES : VLQ_ARCHDEL_NO;
    info.backDel = VLQ_ARCHDEL_NO;
    info.maxBytesPerTxn = 0xFFFFFFFFu;
    info.maxObjPerTxn = store_->settings().maxObjPerTxn;
    copyText(info.nodeType, sizeof info.nodeType, signOn_.appType);
    copyText(info.id, sizeof info.id, signOn_.node);
    copyText(info.owner, sizeof info.owner, signOn_.owner);
    copyText(info.confFile, sizeof info.confFile, signOn_.optionFile);
    copyText(info.domainName, sizeof info.domainName, "STANDARD");
    copyText(info.policySetName, sizeof info.policySetName, "ACTIVE");
    if (auto mc = findMc(store_->catalog(), "")) copyText(info.dfltMCName, sizeof info.dfltMCName, mc->name);
    info.gpBackRetn = 30;
    info.gpArchRetn = 365;
}

void Session::logEvent(const char* message, uint8_t logType, uint32_t severity, const std::string& msgId) {
    if (!message) fail(VLQ_RC_NULL_ARGUMENT, "log message is null");
    if (logType > VLQ_LOG_BOTH || severity > VLQ_SEV_SEVERE) fail(VLQ_RC_INVALID_FIELD, "log type or severity");
    std::string text(message, strnlen(message, 65535));
    if (logType == VLQ_LOG_SERVER || logType == VLQ_LOG_BOTH) {
        store_->catalog()
            .prepare("INSERT INTO activity_log(time, node, severity, msg_id, log_type, message) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
            .bind(1, nowSeconds()).bind(2, signOn_.node).bind(3, severity).bind(4, msgId).bind(5, logType).bind(6, text)
            .run();
    }
    if ((logType == VLQ_LOG_LOCAL || logType == VLQ_LOG_BOTH) && !signOn_.errorLog.empty()) {
        int fd = ::open(signOn_.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open " + signOn_.errorLog);
        char stamp[32];
        vlqDate d = toDate(nowSeconds());
        std::snprintf(stamp, sizeof stamp, "%02u/%02u/%04u %02u:%02u:%02u ", d.month, d.day, d.year, d.hour, d.minute,
                      d.second);
        std::string line = stamp + text + "\n";
        try {
            writeAll(fd, line.data(), line.size());
        } catch (int) {
            ::close(fd);
            fail(VLQ_RC_STORE_ERROR, "cannot write " + signOn_.errorLog);
        }
        ::close(fd);
    }
}

std::optional<int64_t> Session::fileSpaceId(const std::string& name) {
    Statement s = store_->catalog().prepare("SELECT id FROM filespaces WHERE node_id = ?1 AND name = ?2");
    s.bind(1, nodeId_).bind(2, name);
    if (!s.step()) return std::nullopt;
    return s.i64(0);
}

void Session::registerFS(const vlqRegFSData& reg) {
    checkVersion(reg.stVersion, 1, "file-space registration");
    if (!reg.fsName || !reg.fsType) fail(VLQ_RC_NULL_ARGUMENT, "file-space name or type is null");
    std::string name(reg.fsName, strnlen(reg.fsName, VLQ_MAX_FSNAME_LENGTH));
    std::string type(reg.fsType, strnlen(reg.fsType, VLQ_MAX_FSTYPE_LENGTH));
    if (name.empty() || name.size() >= VLQ_MAX_FSNAME_LENGTH || type.size() >= VLQ_MAX_FSTYPE_LENGTH ||
        reg.fsAttr.fsInfoLength > VLQ_MAX_FSINFO_LENGTH)
        fail(VLQ_RC_INVALID_FIELD, "file-space name, type or info length");
    Catalog& c = store_->catalog();
    Catalog::WriteTxn txn(c);
    if (fileSpaceId(name)) fail(VLQ_RC_FS_ALREADY_REGED);
    c.prepare("INSERT INTO filespaces(node_id, name, type, drive, info, occupancy, capacity, reg_date)"
              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, nodeId_).bind(2, name).bind(3, type).bind(4, static_cast<unsigned char>(reg.fsAttr.driveLetter))
        .bindBlob(5, std::string_view(reg.fsAttr.fsInfo, reg.fsAttr.fsInfoLength))
        .bind(6, static_cast<int64_t>(fromU64(reg.occupancy))).bind(7, static_cast<int64_t>(fromU64(reg.capacity)))
        .bind(8, nowSeconds())
        .run();
    txn.commit();
}

void Session::updateFS(const char* fsName, const vlqUpdFSData& upd, uint32_t action) {
    checkVersion(upd.stVersion, 1, "file-space update");
    constexpr uint32_t known = VLQ_FSUPD_FSTYPE | VLQ_FSUPD_FSINFO | VLQ_FSUPD_BACKSTARTDATE |
                               VLQ_FSUPD_BACKCOMPLETEDATE | VLQ_FSUPD_OCCUPANCY | VLQ_FSUPD_CAPACITY;
    if (action == 0 || (action & ~known) != 0) fail(VLQ_RC_INVALID_FIELD, "file-space update action");
    std::string name(fsName, strnlen(fsName, VLQ_MAX_FSNAME_LENGTH));
    if ((action & VLQ_FSUPD_FSTYPE) && !upd.fsType) fail(VLQ_RC_NULL_ARGUMENT, "file-space type is null");
    if ((action & VLQ_FSUPD_FSINFO) && upd.fsAttr.fsInfoLength > VLQ_MAX_FSINFO_LENGTH)
        fail(VLQ_RC_INVALID_FIELD, "file-space info length");
    Catalog& c = store_->catalog();
    Catalog::WriteTxn txn(c);
    auto id = fileSpaceId(name);
    if (!id) fail(VLQ_RC_FS_NOT_REGISTERED);
    int64_t now = nowSeconds();
    if (action & VLQ_FSUPD_FSTYPE) {
        std::string type(upd.fsType, strnlen(upd.fsType, VLQ_MAX_FSTYPE_LENGTH));
        if (type.size() >= VLQ_MAX_FSTYPE_LENGTH) fail(VLQ_RC_INVALID_FIELD, "file-space type");
        c.prepare("UPDATE filespaces SET type = ?1 WHERE id = ?2").bind(1, type).bind(2, *id).run();
    }
    if (action & VLQ_FSUPD_FSINFO)
        c.prepare("UPDATE filespaces SET drive = ?1, info = ?2 WHERE id = ?3")
            .bind(1, static_cast<unsigned char>(upd.fsAttr.driveLetter))
            .bindBlob(2, std::string_view(upd.fsAttr.fsInfo, upd.fsAttr.fsInfoLength)).bind(3, *id).run();
    if (action & VLQ_FSUPD_BACKSTARTDATE)
        c.prepare("UPDATE filespaces SET back_start = ?1 WHERE id = ?2").bind(1, now).bind(2, *id).run();
    if (action & VLQ_FSUPD_BACKCOMPLETEDATE)
        c.prepare("UPDATE filespaces SET back_complete = ?1 WHERE id = ?2").bind(1, now).bind(2, *id).run();
    if (action & VLQ_FSUPD_OCCUPANCY)
        c.prepare("UPDATE filespaces SET occupancy = ?1 WHERE id = ?2")
            .bind(1, static_cast<int64_t>(fromU64(upd.occupancy))).bind(2, *id).run();
    if (action & VLQ_FSUPD_CAPACITY)
        c.prepare("UPDATE filespaces SET capacity = ?1 WHERE id = ?2")
            .bind(1, static_cast<int64_t>(fromU64(upd.capacity))).bind(2, *id).run();
    txn.commit();
}

void Session::bindMC(const vlqObjName& name, uint32_t sendType, vlqMcBindKey& key) {
    checkVersion(key.stVersion, 1, "bind key");
    if (sendType > stArchiveMountWait) fail(VLQ_RC_INVALID_FIELD, "send type");
    field(name.fs, sizeof name.fs, "file-space name");
    auto mc = findMc(store_->catalog(), "");
    if (!mc) fail(VLQ_RC_MC_NOT_FOUND, "the store has no default management class");
    std::memset(&key, 0, sizeof key);
    key.stVersion = 1;
    copyText(key.mcName, sizeof key.mcName, mc->name);
    key.backup_cg_exists = mc->backup ? 1 : 0;
    key.archive_cg_exists = mc->archive ? 1 : 0;
    copyText(key.backup_copy_dest, sizeof key.backup_copy_dest, mc->backup ? "STOREPOOL" : "");
    copyText(key.archive_copy_dest, sizeof key.archive_copy_dest, mc->archive ? "STOREPOOL" : "");
}

// ---- Queries --------------------------------------------------------------

void Session::beginQuery(uint32_t type, const void* record) {
    checkIdle(true);
    auto q = std::make_unique<Query>();
    q->type = type;
    q->db = std::make_unique<Catalog>(store_->dir() + "/catalog.db", false);
    Catalog& c = *q->db;
    auto patterns = [&](const vlqObjName* on) {
        if (!on) return;
        q->fs = field(on->fs, sizeof on->fs, "file-space pattern");
        q->hl = field(on->hl, sizeof on->hl, "high-level pattern");
        q->ll = field(on->ll, sizeof on->ll, "low-level pattern");
        q->objType = on->objType;
    };
    auto optText = [](const char* p) -> std::optional<std::string> {
        if (!p || !*p) return std::nullopt;
        return std::string(p, strnlen(p, 4096));
    };
    const char* objectSql =
        "SELECT o.id, f.name, o.hl, o.ll, o.obj_type, o.owner, o.descr, o.obj_info, o.mc, o.ins_date, o.exp_date,"
        " o.size_estimate, o.state, o.deact_date FROM objects o JOIN filespaces f ON f.id = o.fs_id"
        " WHERE f.node_id = ?1 AND o.kind = ?2 AND (?3 IS NULL OR f.name = ?3) AND (?4 IS NULL OR o.ll = ?4)"
        " ORDER BY o.id";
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
            if (auto n = optText(r->mcName)) q->name = upperName(*n);
            q->stmt.emplace(c.prepare(
                "SELECT name, description, archive, archive_days, backup, backup_versions, backup_deleted_versions,"
                " backup_extra_days, backup_only_days FROM mgmt_classes ORDER BY name"));
            break;
        }
        default:
            fail(VLQ_RC_INVALID_FIELD, "query type " + std::to_string(type));
    }
    if (type <= qtBackupActive) {
        q->stmt.emplace(c.prepare(objectSql));
        q->stmt->bind(1, nodeId_).bind(2, type == qtArchive ? 1 : 0);
        if (q->fs && patternIsLiteral(*q->fs)) q->stmt->bind(3, *q->fs);
        if (q->ll && patternIsLiteral(*q->ll)) q->stmt->bind(4, *q->ll);
    }
    query_ = std::move(q);
}

int16_t Session::nextQueryObject(vlqDataBlk& blk) {
    if (!query_) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no query is open");
    Query& q = *query_;
    size_t need = 0;
    switch (q.type) {
        case qtArchive: need = sizeof(vlqArchiveResp); break;
        case qtBackup: need = sizeof(vlqBackupResp); break;
        case qtBackupActive: need = sizeof(vlqABackupResp); break;
        case qtFilespace: need = sizeof(vlqFSResp); break;
        default: need = sizeof(vlqMCResp); break;
    }
    blk.numBytes = 0;
    if (!blk.bufferPtr) fail(VLQ_RC_NULL_ARGUMENT, "response buffer is null");
    if (blk.bufferLen < need) fail(VLQ_RC_BUFFER_TOO_SMALL, "response needs " + std::to_string(need) + " bytes");
    auto finished = [&]() -> int16_t {
        bool first = !q.done;
        q.done = true;
        if (first && q.given == 0) return q.type == qtMC && q.name ? VLQ_RC_MC_NOT_FOUND : VLQ_RC_ABORT_NO_MATCH;
        return VLQ_RC_FINISHED;
    };
    if (q.done) return VLQ_RC_FINISHED;
    Statement& s = *q.stmt;
    while (s.step()) {
        if (q.type == qtFilespace) {
            std::string name = s.text(0);
            if (q.name && !patternMatch(*q.name, name)) continue;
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
            std::memcpy(blk.bufferPtr, &r, sizeof r);
        } else if (q.type == qtMC) {
            std::string name = s.text(0);
            if (q.name && !patternMatch(*q.name, name)) continue;
            vlqMCResp r{};
            r.stVersion = 1;
            copyText(r.mcName, sizeof r.mcName, name);
            copyText(r.mcDesc, sizeof r.mcDesc, s.text(1));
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
            std::memcpy(blk.bufferPtr, &r, sizeof r);
        } else {
            std::string fs = s.text(1), hl = s.text(2), ll = s.text(3), owner = s.text(5), descr = s.text(6);
            uint8_t objType = static_cast<uint8_t>(s.i64(4));
            if (q.fs && !patternMatch(*q.fs, fs)) continue;
            if (q.hl && !patternMatch(*q.hl, hl)) continue;
            if (q.ll && !patternMatch(*q.ll, ll)) continue;
            if (q.objType != VLQ_OBJ_ANY && q.objType != objType) continue;
            if (q.owner && !patternMatch(*q.owner, owner)) continue;
            if (q.descr && !patternMatch(*q.descr, descr)) continue;
            int64_t ins = s.i64(9), exp = s.i64(10);
            uint8_t state = static_cast<uint8_t>(s.i64(12));
            int64_t deact = s.i64(13);
            if (q.state != VLQ_STATE_ANY && q.state != state) continue;
            vlqDate insDate = toDate(ins);
            vlqDate expDate = q.type == qtArchive ? (exp == 0 ? kNoExpiry : toDate(exp)) : toDate(deact);
            if (q.type == qtArchive && (!inRange(insDate, q.insLo, q.insHi) || !inRange(expDate, q.expLo, q.expHi)))
                continue;
            if (q.pit) {
                uint64_t pit = dateKey(*q.pit);
                if (dateKey(insDate) > pit || (deact != 0 && dateKey(toDate(deact)) <= pit)) continue;
            }
            uint64_t id = static_cast<uint64_t>(s.i64(0));
            std::string info = s.text(7), mc = s.text(8);
            vlqObjName on{};
            copyText(on.fs, sizeof on.fs, fs);
            copyText(on.hl, sizeof on.hl, hl);
            copyText(on.ll, sizeof on.ll, ll);
            on.objType = objType;
            size_t infoLen = std::min<size_t>(info.size(), VLQ_MAX_OBJINFO_LENGTH);
            uint64_t sizeEst = static_cast<uint64_t>(s.i64(11));
            // The fields the archive and backup responses share.
            auto fillVersioned = [&](auto& r) {
                r.stVersion = 2;
                r.objName = on;
                r.copyGroup = 1;
                copyText(r.mcName, sizeof r.mcName, mc);
                copyText(r.owner, sizeof r.owner, owner);
                r.objId = toU64(id);
                r.insDate = insDate;
                r.expDate = expDate;
                r.objInfolen = static_cast<uint16_t>(infoLen);
                std::memcpy(r.objInfo, info.data(), infoLen);
                r.restoreOrderExt[3] = static_cast<uint32_t>(id >> 32);
                r.restoreOrderExt[4] = static_cast<uint32_t>(id);
                r.sizeEstimate = toU64(sizeEst);
            };
            if (q.type == qtArchive) {
                vlqArchiveResp r{};
                fillVersioned(r);
                copyText(r.descr, sizeof r.descr, descr);
                std::memcpy(blk.bufferPtr, &r, sizeof r);
            } else if (q.type == qtBackup) {
                vlqBackupResp r{};
                fillVersioned(r);
                r.objState = state;
                std::memcpy(blk.bufferPtr, &r, sizeof r);
            } else {
                vlqABackupResp r{};
                r.stVersion = 1;
                r.objName = on;
                copyText(r.mcName, sizeof r.mcName, mc);
                copyText(r.owner, sizeof r.owner, owner);
                r.objId = toU64(id);
                r.objInfolen = static_cast<uint16_t>(infoLen);
                std::memcpy(r.objInfo, info.data(), infoLen);
                std::memcpy(blk.bufferPtr, &r, sizeof r);
            }
        }
        ++q.given;
        blk.numBytes = static_cast<uint32_t>(need);
        return VLQ_RC_MORE_DATA;
    }
    return finished();
}

void Session::endQuery() {
    if (!query_) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no query is open");
    query_.reset();
}

// ---- Transactions -----------------------------------------------------------

void Session::beginTxn() {
    checkIdle(false);
    txn_ = Txn{};
    txn_.active = true;
}

void Session::dropTxn() {
    if (txn_.current && txn_.current->fd >= 0) ::close(txn_.current->fd);
    if (staging_) staging_->clear();
    txn_ = Txn{};
}

void Session::abortTxn() {
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    dropTxn();
}

void Session::refuse(uint16_t reason) {
    if (!txn_.active) return;
    if (txn_.refused == 0) txn_.refused = reason;
    if (txn_.current && txn_.current->fd >= 0) {
        ::close(txn_.current->fd);
        txn_.current->fd = -1;
    }
}

int16_t Session::endTxn(uint8_t vote, uint16_t& reason, const std::optional<FaultHit>& fault) {
    reason = 0;
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    if (vote != VLQ_VOTE_COMMIT && vote != VLQ_VOTE_ABORT) fail(VLQ_RC_INVALID_FIELD, "vote");
    if (txn_.refused) {
        reason = txn_.refused;
        dropTxn();
        return VLQ_RC_CHECK_REASON_CODE;
    }
    if (vote == VLQ_VOTE_ABORT) {
        dropTxn();
        return VLQ_RC_OK;
    }
    if (txn_.current) {
        reason = VLQ_RC_INVALID_CALL_SEQUENCE;   // an object still being sent cannot be committed
        dropTxn();
        return VLQ_RC_CHECK_REASON_CODE;
    }
    try {
        commit(fault);
    } catch (const Error& e) {
        reason = static_cast<uint16_t>(e.rc);
        dropTxn();
        return VLQ_RC_CHECK_REASON_CODE;
    }
    dropTxn();
    return VLQ_RC_OK;
}

void Session::commit(const std::optional<FaultHit>& fault) {
    if (txn_.objects.empty() && txn_.deletes.empty()) return;
    Catalog& c = store_->catalog();
    int64_t now = nowSeconds();
    std::vector<std::pair<std::string, std::string>> moves;   // part -> final
    std::vector<std::string> moved;
    Catalog::WriteTxn txn(c);
    try {
        std::vector<int64_t> ids;
        Statement ins = c.prepare(
            "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date, exp_date,"
            " size_estimate, size, compressed, state) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        Statement deact = c.prepare(
            "UPDATE objects SET state = 2, deact_date = ?1 WHERE fs_id = ?2 AND hl = ?3 AND ll = ?4 AND kind = 0"
            " AND state = 1 AND id <> ?5");
        for (const Pending& p : txn_.objects) {
            int64_t exp = 0;
            if (p.kind == 1 && p.archiveDays != VLQ_RETAIN_NOLIMIT) exp = now + p.archiveDays * kDay;
            ins.reset();
            ins.bind(1, p.fsId).bind(2, p.kind).bind(3, p.hl).bind(4, p.ll).bind(5, p.objType).bind(6, p.owner)
                .bind(7, p.descr).bindBlob(8, p.objInfo).bind(9, p.mc).bind(10, now).bind(11, exp)
                .bind(12, static_cast<int64_t>(p.sizeEstimate)).bind(13, static_cast<int64_t>(p.size))
                .bind(14, p.compressed ? 1 : 0).bind(15, p.kind == 0 ? VLQ_STATE_ACTIVE : 0);
            ins.run();
            int64_t id = c.lastInsertId();
            ids.push_back(id);
            moves.emplace_back(p.partPath, store_->dataPath(id));
            if (p.kind == 0) {
                deact.reset();
                deact.bind(1, now).bind(2, p.fsId).bind(3, p.hl).bind(4, p.ll).bind(5, id);
                deact.run();
            }
        }
        std::vector<int64_t> deleted;
        Statement del = c.prepare("DELETE FROM objects WHERE id = ?1");
        for (int64_t id : txn_.deletes) {
            del.reset();
            del.bind(1, id);
            del.run();
            if (c.changes() == 1) {
                deleted.push_back(id);
                ids.push_back(id);
            }
        }
        // The manifest names every data file this commit creates or frees, so
        // a crash before the catalog commit can be cleaned up.
        std::string manifest = staging_ ? staging_->path() + "/manifest" : std::string();
        if (!moves.empty() || !deleted.empty()) {
            if (!staging_) staging_ = std::make_unique<Staging>(store_->dir());
            manifest = staging_->path() + "/manifest";
            std::string text;
            for (int64_t id : ids) text += std::to_string(id) + "\n";
            int fd = ::open(manifest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
            if (fd < 0) fail(writeFailCode(errno), "cannot write manifest: " + std::string(std::strerror(errno)));
            try {
                writeAll(fd, text.data(), text.size());
                if (::fsync(fd) != 0) throw errno;
            } catch (int err) {
                ::close(fd);
                fail(writeFailCode(err), "cannot write manifest: " + std::string(std::strerror(err)));
            }
            ::close(fd);
            syncDir(staging_->path());
        }
        std::set<std::string> dirs;
        for (const auto& [part, final] : moves) {
            std::string dir = final.substr(0, final.rfind('/'));
            if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST)
                fail(writeFailCode(errno), "cannot create " + dir + ": " + std::strerror(errno));
            if (::rename(part.c_str(), final.c_str()) != 0)
                fail(writeFailCode(errno), "cannot move data into place: " + std::string(std::strerror(errno)));
            moved.push_back(final);
            dirs.insert(dir);
        }
        for (const std::string& d : dirs) syncDir(d);
        if (!dirs.empty()) syncDir(store_->dir() + "/data");
        faultKillAt(fault, "files");
        txn.commit();
        for (int64_t id : deleted) ::unlink(store_->dataPath(id).c_str());
        if (!manifest.empty()) ::unlink(manifest.c_str());
    } catch (...) {
        // Still under the write lock: no other commit can own these paths yet.
        for (const std::string& f : moved) ::unlink(f.c_str());
        throw;
    }
}

void Session::sendObj(uint32_t sendType, const void* sendBuff, const vlqObjName& name, const vlqObjAttr& attr) {
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    if (txn_.current) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "an object is being sent");
    if (txn_.refused) fail(VLQ_RC_SEND_REFUSED, "the transaction was refused");
    Pending p;
    if (sendType == stArchiveMountWait || sendType == stArchive) {
        p.kind = 1;
        if (!sendBuff) fail(VLQ_RC_NULL_ARGUMENT, "archive send record is null");
        auto* a = static_cast<const vlqSndArchiveData*>(sendBuff);
        checkVersion(a->stVersion, 1, "archive send record");
        if (a->descr) {
            size_t n = strnlen(a->descr, VLQ_MAX_DESCR_LENGTH + 1);
            if (n > VLQ_MAX_DESCR_LENGTH) fail(VLQ_RC_INVALID_FIELD, "description longer than 255 bytes");
            p.descr.assign(a->descr, n);
        }
    } else if (sendType == stBackupMountWait || sendType == stBackup) {
        p.kind = 0;
    } else {
        fail(VLQ_RC_INVALID_FIELD, "send type");
    }
    std::string fs = field(name.fs, sizeof name.fs, "file-space name");
    p.hl = field(name.hl, sizeof name.hl, "high-level name");
    p.ll = field(name.ll, sizeof name.ll, "low-level name");
    p.objType = name.objType;
    if (p.objType != VLQ_OBJ_FILE && p.objType != VLQ_OBJ_DIRECTORY) fail(VLQ_RC_INVALID_FIELD, "object type");
    checkVersion(attr.stVersion, 2, "object attributes");
    p.owner = field(attr.owner, sizeof attr.owner, "owner");
    if (attr.objInfoLength > VLQ_MAX_OBJINFO_LENGTH) fail(VLQ_RC_INVALID_FIELD, "object info longer than 255 bytes");
    if (attr.objInfoLength > 0 && !attr.objInfo) fail(VLQ_RC_NULL_ARGUMENT, "object info is null");
    if (attr.objInfoLength > 0) p.objInfo.assign(attr.objInfo, attr.objInfoLength);
    p.sizeEstimate = fromU64(attr.sizeEstimate);
    p.compressed = attr.objCompressed != 0;
    auto fsId = fileSpaceId(fs);
    if (!fsId) fail(VLQ_RC_FS_NOT_REGISTERED, "file space " + fs + " is not registered");
    p.fsId = *fsId;
    std::string mcName = attr.mcNameP ? std::string(attr.mcNameP, strnlen(attr.mcNameP, 64)) : std::string();
    auto mc = findMc(store_->catalog(), mcName);
    if (!mc) fail(VLQ_RC_MC_NOT_FOUND, "management class " + mcName + " does not exist");
    if ((p.kind == 1 && !mc->archive) || (p.kind == 0 && !mc->backup))
        fail(VLQ_RC_NO_COPY_GROUP, "management class " + mc->name + " has no copy group for this object");
    p.mc = mc->name;
    p.archiveDays = mc->archiveDays;
    if (txn_.count + 1 > store_->settings().maxObjPerTxn)
        fail(VLQ_RC_TXN_OBJECT_LIMIT, "the transaction holds the most objects allowed");
    if (!staging_) staging_ = std::make_unique<Staging>(store_->dir());
    p.partPath = staging_->path() + "/" + std::to_string(++partCounter_) + ".part";
    p.fd = ::open(p.partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (p.fd < 0) {
        int err = errno;
        refuse(static_cast<uint16_t>(writeFailCode(err)));
        fail(VLQ_RC_SEND_REFUSED, "cannot create staging file: " + std::string(std::strerror(err)));
    }
    ++txn_.count;
    txn_.current = std::move(p);
}

int16_t Session::sendData(vlqDataBlk& blk, std::optional<uint32_t> accept) {
    if (!txn_.current) {
        blk.numBytes = 0;
        fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no object is being sent");
    }
    if (txn_.refused) {
        blk.numBytes = 0;
        return VLQ_RC_SEND_REFUSED;
    }
    // A block refused for its own fields leaves the object short of data:
    // the transaction is refused, so that no incomplete object can be
    // committed by a caller that ends the object and commits after an error.
    if (blk.numBytes > blk.bufferLen) {
        blk.numBytes = 0;
        refuse(VLQ_RC_INVALID_FIELD);
        fail(VLQ_RC_INVALID_FIELD, "numBytes exceeds bufferLen");
    }
    if (blk.numBytes > 0 && !blk.bufferPtr) {
        blk.numBytes = 0;
        refuse(VLQ_RC_NULL_ARGUMENT);
        fail(VLQ_RC_NULL_ARGUMENT, "data buffer is null");
    }
    uint32_t n = blk.numBytes;
    if (accept && *accept < n) n = *accept;
    try {
        writeAll(txn_.current->fd, blk.bufferPtr, n);
    } catch (int err) {
        blk.numBytes = 0;
        refuse(static_cast<uint16_t>(writeFailCode(err)));
        return VLQ_RC_SEND_REFUSED;
    }
    txn_.current->size += n;
    blk.numBytes = n;
    return VLQ_RC_OK;
}

int16_t Session::endSendObj() {
    if (!txn_.current) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no object is being sent");
    Pending p = std::move(*txn_.current);
    txn_.current.reset();
    if (txn_.refused) {
        if (p.fd >= 0) ::close(p.fd);
        return VLQ_RC_SEND_REFUSED;
    }
    int err = 0;
    if (::fsync(p.fd) != 0) err = errno;
    if (::close(p.fd) != 0 && err == 0) err = errno;
    p.fd = -1;
    if (err != 0) {
        refuse(static_cast<uint16_t>(writeFailCode(err)));
        return VLQ_RC_SEND_REFUSED;
    }
    txn_.objects.push_back(std::move(p));
    return VLQ_RC_OK;
}

void Session::deleteObj(uint32_t delType, const vlqDelArchive& del) {
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    if (txn_.current) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "an object is being sent");
    if (delType != dtArchive) fail(VLQ_RC_INVALID_FIELD, "deletion type");
    checkVersion(del.stVersion, 1, "deletion record");
    if (!archiveDelete_) fail(VLQ_RC_DELETE_NOT_ALLOWED);
    int64_t id = static_cast<int64_t>(fromU64(del.objId));
    Statement s = store_->catalog().prepare(
        "SELECT 1 FROM objects o JOIN filespaces f ON f.id = o.fs_id WHERE o.id = ?1 AND o.kind = 1 AND f.node_id = ?2");
    s.bind(1, id).bind(2, nodeId_);
    if (!s.step()) fail(VLQ_RC_ABORT_NO_MATCH, "no archive object " + std::to_string(id));
    if (std::find(txn_.deletes.begin(), txn_.deletes.end(), id) != txn_.deletes.end()) return;
    if (txn_.count + 1 > store_->settings().maxObjPerTxn)
        fail(VLQ_RC_TXN_OBJECT_LIMIT, "the transaction holds the most objects allowed");
    ++txn_.count;
    txn_.deletes.push_back(id);
}

// ---- Get ------------------------------------------------------------------

void Session::closeGetFile() {
    if (get_.fd >= 0) ::close(get_.fd);
    get_.fd = -1;
    get_.size = get_.pos = 0;
}

void Session::beginGetData(uint32_t getType, const vlqGetList& list) {
    checkIdle(false);
    checkVersion(list.stVersion, 2, "object list");
    if (getType != gtArchive && getType != gtBackup) fail(VLQ_RC_INVALID_FIELD, "get type");
    if (list.numObjId > 0 && !list.objId) fail(VLQ_RC_NULL_ARGUMENT, "object ids are null");
    if (list.partialObjData) fail(VLQ_RC_INVALID_FIELD, "partial-object data is not supported");
    Get g;
    g.active = true;
    g.kind = getType == gtArchive ? 1 : 0;
    for (uint32_t i = 0; i < list.numObjId; ++i) g.ids.push_back(fromU64(list.objId[i]));
    get_ = std::move(g);
}

int16_t Session::getObj(const vlqU64& idRec, vlqDataBlk* blk) {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    uint64_t id = fromU64(idRec);
    if (std::find(get_.ids.begin(), get_.ids.end(), id) == get_.ids.end())
        fail(VLQ_RC_INVALID_FIELD, "object " + std::to_string(id) + " is not in the get list");
    closeGetFile();
    Statement s = store_->catalog().prepare(
        "SELECT o.size FROM objects o JOIN filespaces f ON f.id = o.fs_id WHERE o.id = ?1 AND o.kind = ?2 AND f.node_id = ?3");
    s.bind(1, static_cast<int64_t>(id)).bind(2, get_.kind).bind(3, nodeId_);
    if (!s.step()) fail(VLQ_RC_ABORT_NO_MATCH, "no object " + std::to_string(id));
    uint64_t size = static_cast<uint64_t>(s.i64(0));
    std::string path = store_->dataPath(static_cast<int64_t>(id));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open data of object " + std::to_string(id));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    get_.fd = fd;
    get_.size = size;
    get_.pos = 0;
    if (blk) return getData(*blk);
    return size > 0 ? VLQ_RC_MORE_DATA : VLQ_RC_FINISHED;
}

int16_t Session::getData(vlqDataBlk& blk) {
    if (!get_.active || get_.fd < 0) {
        blk.numBytes = 0;
        fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no object is being read");
    }
    blk.numBytes = 0;
    if (!blk.bufferPtr) fail(VLQ_RC_NULL_ARGUMENT, "data buffer is null");
    if (blk.bufferLen == 0) fail(VLQ_RC_INVALID_FIELD, "bufferLen is 0");
    uint64_t want = std::min<uint64_t>(blk.bufferLen, get_.size - get_.pos);
    uint64_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(get_.fd, blk.bufferPtr + got, want - got, static_cast<off_t>(get_.pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(VLQ_RC_STORE_ERROR, "cannot read object data: " + std::string(std::strerror(errno)));
        }
        if (r == 0) fail(VLQ_RC_STORE_ERROR, "object data is shorter than the catalog says");
        got += static_cast<uint64_t>(r);
    }
    get_.pos += got;
    blk.numBytes = static_cast<uint32_t>(got);
    return get_.pos < get_.size ? VLQ_RC_MORE_DATA : VLQ_RC_FINISHED;
}

void Session::endGetObj() {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    closeGetFile();
}

void Session::endGetData() {
    if (!get_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no get bracket is open");
    closeGetFile();
    get_ = Get{};
}

}  // namespace vrq
