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

#include "platform/vrqapi/return-codes.h"
#include "platform/vrqapi/session-query.h"
#include "platform/vrqapi/session-support.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq {

using namespace detail;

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

Session::Session(std::unique_ptr<Store> store, int64_t nodeId, bool archiveDelete, SignOn signOn)
    : store_(std::move(store)), nodeId_(nodeId), archiveDelete_(archiveDelete), signOn_(std::move(signOn)) {}

Session::~Session() {
    closeAll();
}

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
    if (logType > VLQ_LOG_BOTH || severity > VLQ_SEV_SEVERE)
        fail(VLQ_RC_INVALID_FIELD, "log type or severity");
    std::string text(message, strnlen(message, 65535));
    if (logType == VLQ_LOG_SERVER || logType == VLQ_LOG_BOTH) {
        store_->catalog()
            .prepare(
                "INSERT INTO activity_log(time, node, severity, msg_id, log_type, message) VALUES(?1, ?2, "
                "?3, ?4, ?5, ?6)")
            .bind(1, nowSeconds())
            .bind(2, signOn_.node)
            .bind(3, severity)
            .bind(4, msgId)
            .bind(5, logType)
            .bind(6, text)
            .run();
    }
    if ((logType == VLQ_LOG_LOCAL || logType == VLQ_LOG_BOTH) && !signOn_.errorLog.empty()) {
        int fd = ::open(signOn_.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open " + signOn_.errorLog);
        char stamp[32];
        vlqDate d = toDate(nowSeconds());
        std::snprintf(stamp, sizeof stamp, "%02u/%02u/%04u %02u:%02u:%02u ", d.month, d.day, d.year, d.hour,
                      d.minute, d.second);
        std::string line = stamp + text + "\n";
        try {
            writeAll(fd, line.data(), line.size());
        } catch (const Error&) {
            ::close(fd);
            fail(VLQ_RC_STORE_ERROR, "cannot write " + signOn_.errorLog);
        }
        ::close(fd);
    }
}

void Session::noteFailure(const Failure& f) {
    lastFailure_ = f;
    auto storeCode = [](int code) { return code >= VLQ_RC_STORE_ERROR && code <= VLQ_RC_STORE_NOT_FOUND; };
    // A refused send is logged when its transaction ends.
    if (f.rc == VLQ_RC_SEND_REFUSED || !(storeCode(f.rc) || storeCode(f.reason))) return;
    try {
        store_->catalog()
            .prepare(
                "INSERT INTO activity_log(time, node, severity, msg_id, log_type, message) VALUES(?1, ?2, "
                "?3, ?4, ?5, ?6)")
            .bind(1, nowSeconds())
            .bind(2, signOn_.node)
            .bind(3, VLQ_SEV_ERROR)
            .bind(4, rcMessage(f.rc).substr(0, 8))
            .bind(5, VLQ_LOG_SERVER)
            .bind(6, failureText(f))
            .run();
    } catch (const Error&) {
        // A store that cannot take the entry keeps the failure for vlqRCMsg only.
    }
}

std::string failureText(const Failure& f) {
    std::string text = rcMessage(f.rc);
    if (f.reason == 0 && f.detail.empty()) return text;
    text += " Cause: ";
    if (f.reason) text += "reason " + std::to_string(f.reason) + (f.detail.empty() ? "" : ", ");
    return text + f.detail;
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
    // Registering a file space that exists is the common case: it is answered without waiting
    // for the writers' turn.
    if (fileSpaceId(name)) fail(VLQ_RC_FS_ALREADY_REGED);
    Catalog::WriteTxn txn(c);
    if (fileSpaceId(name)) fail(VLQ_RC_FS_ALREADY_REGED);
    c.prepare(
         "INSERT INTO filespaces(node_id, name, type, drive, info, occupancy, capacity, reg_date)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, nodeId_)
        .bind(2, name)
        .bind(3, type)
        .bind(4, static_cast<unsigned char>(reg.fsAttr.driveLetter))
        .bindBlob(5, std::string_view(reg.fsAttr.fsInfo, reg.fsAttr.fsInfoLength))
        .bind(6, static_cast<int64_t>(fromU64(reg.occupancy)))
        .bind(7, static_cast<int64_t>(fromU64(reg.capacity)))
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
            .bindBlob(2, std::string_view(upd.fsAttr.fsInfo, upd.fsAttr.fsInfoLength))
            .bind(3, *id)
            .run();
    if (action & VLQ_FSUPD_BACKSTARTDATE)
        c.prepare("UPDATE filespaces SET back_start = ?1 WHERE id = ?2").bind(1, now).bind(2, *id).run();
    if (action & VLQ_FSUPD_BACKCOMPLETEDATE)
        c.prepare("UPDATE filespaces SET back_complete = ?1 WHERE id = ?2").bind(1, now).bind(2, *id).run();
    if (action & VLQ_FSUPD_OCCUPANCY)
        c.prepare("UPDATE filespaces SET occupancy = ?1 WHERE id = ?2")
            .bind(1, static_cast<int64_t>(fromU64(upd.occupancy)))
            .bind(2, *id)
            .run();
    if (action & VLQ_FSUPD_CAPACITY)
        c.prepare("UPDATE filespaces SET capacity = ?1 WHERE id = ?2")
            .bind(1, static_cast<int64_t>(fromU64(upd.capacity)))
            .bind(2, *id)
            .run();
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

}  // namespace vrq
