// The session's transactions: objects sent into staging files, deletions, and the commit that
// moves the data into place under the catalog's write lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "platform/vrqapi/session-support.h"
#include "platform/vrqapi/session.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq {

using namespace detail;

namespace {

constexpr uint64_t kWriteBackStep = 4 << 20;

}  // namespace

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

void Session::refuse(uint16_t reason, const std::string& detail) {
    if (!txn_.active) return;
    if (txn_.refused == 0) {
        txn_.refused = reason;
        txn_.refusedDetail = detail;
    }
    if (txn_.current && txn_.current->fd >= 0) {
        ::close(txn_.current->fd);
        txn_.current->fd = -1;
    }
}

int16_t Session::endTxn(uint8_t vote, uint16_t& reason, const std::optional<FaultHit>& fault,
                        std::vector<int64_t>* stored) {
    reason = 0;
    if (stored) stored->clear();
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    if (vote != VLQ_VOTE_COMMIT && vote != VLQ_VOTE_ABORT) fail(VLQ_RC_INVALID_FIELD, "vote");
    auto aborted = [&](uint16_t why, std::string detail) {  // a copy: dropTxn clears the refusal
        reason = why;
        dropTxn();
        noteFailure(Failure{VLQ_RC_CHECK_REASON_CODE, why, detail});
        return VLQ_RC_CHECK_REASON_CODE;
    };
    if (txn_.refused) return aborted(txn_.refused, txn_.refusedDetail);
    if (vote == VLQ_VOTE_ABORT) {
        dropTxn();
        return VLQ_RC_OK;
    }
    // An object still being sent cannot be committed.
    if (txn_.current) return aborted(VLQ_RC_INVALID_CALL_SEQUENCE, "an object is still being sent");
    std::vector<int64_t> ids;
    try {
        ids = commit(fault);
    } catch (const Error& e) {
        return aborted(static_cast<uint16_t>(e.rc), e.detail);
    }
    dropTxn();
    if (stored) *stored = std::move(ids);
    return VLQ_RC_OK;
}

std::vector<int64_t> Session::commit(const std::optional<FaultHit>& fault) {
    if (txn_.objects.empty() && txn_.deletes.empty()) return {};
    Catalog& c = store_->catalog();
    int64_t now = nowSeconds();
    std::vector<std::pair<std::string, std::string>> moves;  // part -> final
    std::vector<std::string> moved;
    // A transaction that only deletes must go through on a full disk: it
    // commits in the space of the reserve, taken again after the data files went.
    std::optional<SpaceRelease> release;
    if (txn_.objects.empty()) release.emplace(store_->dir());
    Catalog::WriteTxn txn(c);
    try {
        std::vector<int64_t> ids;
        Statement ins = c.prepare(
            "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date, "
            "exp_date,"
            " size_estimate, size, compressed, state) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, ?13, ?14, ?15)");
        Statement deact = c.prepare(
            "UPDATE objects SET state = 2, deact_date = ?1 WHERE fs_id = ?2 AND hl = ?3 AND ll = ?4 AND kind "
            "= 0"
            " AND state = 1 AND id <> ?5");
        for (const Pending& p : txn_.objects) {
            int64_t exp = 0;
            if (p.kind == 1 && p.archiveDays != VLQ_RETAIN_NOLIMIT) exp = now + p.archiveDays * kDay;
            ins.reset();
            ins.bind(1, p.fsId)
                .bind(2, p.kind)
                .bind(3, p.hl)
                .bind(4, p.ll)
                .bind(5, p.objType)
                .bind(6, p.owner)
                .bind(7, p.descr)
                .bindBlob(8, p.objInfo)
                .bind(9, p.mc)
                .bind(10, now)
                .bind(11, exp)
                .bind(12, static_cast<int64_t>(p.sizeEstimate))
                .bind(13, static_cast<int64_t>(p.size))
                .bind(14, p.compressed ? 1 : 0)
                .bind(15, p.kind == 0 ? VLQ_STATE_ACTIVE : 0);
            ins.run();
            int64_t id = c.lastInsertId();
            ids.push_back(id);
            if (!p.partPath.empty()) {
                moves.emplace_back(p.partPath, store_->dataPath(id));
            } else {
                // A file an earlier, uncommitted use of this id left behind is no data of this one.
                ::unlink(store_->dataPath(id).c_str());
            }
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
        // Data files moved in before a lost catalog commit carry ids above the last one
        // committed, where the store's recovery looks for them. The files a delete frees go after
        // the catalog commit: the manifest names them, so that a crash between can be cleaned up.
        std::string manifest = staging_ ? staging_->path() + "/manifest" : std::string();
        if (!deleted.empty()) {
            // Staged objects keep their directory; a delete may make it again.
            manifest = (moves.empty() ? staging() : *staging_).path() + "/manifest";
            std::string text;
            for (int64_t id : ids) text += std::to_string(id) + "\n";
            int fd = ::open(manifest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
            if (fd < 0) {
                const int err = errno;
                fail(writeFailCode(err), "cannot write " + manifest + ": " + std::strerror(err));
            }
            try {
                writeAll(fd, text.data(), text.size());
                if (::fsync(fd) != 0) {
                    const int err = errno;
                    fail(writeFailCode(err), std::strerror(err));
                }
            } catch (const Error& e) {
                ::close(fd);
                fail(e.rc, "cannot write " + manifest + ": " + e.detail);
            }
            ::close(fd);
            syncDir(manifest.substr(0, manifest.rfind('/')));
        }
        std::set<std::string> dirs;
        bool madeDir = false;
        for (const auto& [part, final] : moves) {
            std::string dir = final.substr(0, final.rfind('/'));
            if (::mkdir(dir.c_str(), 0770) == 0)
                madeDir = true;
            else if (errno != EEXIST)
                fail(writeFailCode(errno), "cannot create " + dir + ": " + std::strerror(errno));
            if (::rename(part.c_str(), final.c_str()) != 0)
                fail(writeFailCode(errno),
                     "cannot move data into place: " + std::string(std::strerror(errno)));
            moved.push_back(final);
            dirs.insert(dir);
        }
        for (const std::string& d : dirs) syncDir(d);
        // The subdirectories are made with the store; one made here is synced into data/.
        if (madeDir) syncDir(store_->dir() + "/data");
        faultKillAt(fault, "files");
        txn.commit();
        for (int64_t id : deleted) ::unlink(store_->dataPath(id).c_str());
        if (!manifest.empty()) ::unlink(manifest.c_str());
        ids.resize(txn_.objects.size());  // the deleted ones follow the stored ones
        return ids;
    } catch (...) {
        // Still under the write lock: no other commit can own these paths yet.
        for (const std::string& f : moved) ::unlink(f.c_str());
        throw;
    }
}

Staging& Session::staging() {
    if (staging_ && ::access(staging_->path().c_str(), F_OK) != 0 && errno == ENOENT) staging_.reset();
    if (!staging_) staging_ = std::make_unique<Staging>(store_->dir());
    return *staging_;
}

void Session::failRefused(uint16_t reason, const std::string& detail) {
    refuse(reason, detail);
    throw Error{VLQ_RC_SEND_REFUSED, detail, reason};
}

void Session::sendObj(uint32_t sendType, const void* sendBuff, const vlqObjName& name,
                      const vlqObjAttr& attr) {
    if (!txn_.active) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no transaction is open");
    if (txn_.current) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "an object is being sent");
    if (txn_.refused) throw Error{VLQ_RC_SEND_REFUSED, txn_.refusedDetail, txn_.refused};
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
    if (p.objType != VLQ_OBJ_FILE && p.objType != VLQ_OBJ_DIRECTORY)
        fail(VLQ_RC_INVALID_FIELD, "object type");
    checkVersion(attr.stVersion, 2, "object attributes");
    p.owner = field(attr.owner, sizeof attr.owner, "owner");
    if (attr.objInfoLength > VLQ_MAX_OBJINFO_LENGTH)
        fail(VLQ_RC_INVALID_FIELD, "object info longer than 255 bytes");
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
    // A send that cannot stage dooms the transaction like a refused one.  The
    // first object may make the staging directory again; later ones need the
    // directory that holds the objects before them.
    Staging* stage = staging_.get();
    if (txn_.objects.empty()) {
        try {
            stage = &staging();
        } catch (const Error& e) {
            failRefused(static_cast<uint16_t>(e.rc), e.detail);
        }
    }
    p.partPath = stage->path() + "/" + std::to_string(++partCounter_) + ".part";
    p.fd = ::open(p.partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (p.fd < 0) {
        int err = errno;
        failRefused(static_cast<uint16_t>(writeFailCode(err)),
                    "cannot create staging file " + p.partPath + ": " + std::strerror(err));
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
        noteFailure(Failure{VLQ_RC_SEND_REFUSED, txn_.refused, txn_.refusedDetail});
        return VLQ_RC_SEND_REFUSED;
    }
    // A block refused for its own fields leaves the object short of data:
    // the transaction is refused, so that no incomplete object can be
    // committed by a caller that ends the object and commits after an error.
    if (blk.numBytes > blk.bufferLen) {
        blk.numBytes = 0;
        refuse(VLQ_RC_INVALID_FIELD, "numBytes exceeds bufferLen");
        fail(VLQ_RC_INVALID_FIELD, "numBytes exceeds bufferLen");
    }
    if (blk.numBytes > 0 && !blk.bufferPtr) {
        blk.numBytes = 0;
        refuse(VLQ_RC_NULL_ARGUMENT, "data buffer is null");
        fail(VLQ_RC_NULL_ARGUMENT, "data buffer is null");
    }
    uint32_t n = blk.numBytes;
    if (accept && *accept < n) n = *accept;
    try {
        writeAll(txn_.current->fd, blk.bufferPtr, n);
    } catch (const Error& e) {
        blk.numBytes = 0;
        refuse(static_cast<uint16_t>(e.rc),
               "cannot write staging file " + txn_.current->partPath + ": " + e.detail);
        noteFailure(Failure{VLQ_RC_SEND_REFUSED, txn_.refused, txn_.refusedDetail});
        return VLQ_RC_SEND_REFUSED;
    }
    Pending& p = *txn_.current;
    p.size += n;
    // Writing back as the data comes keeps the disk busy while the caller reads its next data,
    // and leaves the sync at the object's end only the rest to wait for.
    if (p.size - p.writtenBack >= kWriteBackStep) {
        ::sync_file_range(p.fd, static_cast<off_t>(p.writtenBack), static_cast<off_t>(p.size - p.writtenBack),
                          SYNC_FILE_RANGE_WRITE);
        p.writtenBack = p.size;
    }
    blk.numBytes = n;
    return VLQ_RC_OK;
}

int16_t Session::endSendObj() {
    if (!txn_.current) fail(VLQ_RC_INVALID_CALL_SEQUENCE, "no object is being sent");
    Pending p = std::move(*txn_.current);
    txn_.current.reset();
    if (txn_.refused) {
        if (p.fd >= 0) ::close(p.fd);
        noteFailure(Failure{VLQ_RC_SEND_REFUSED, txn_.refused, txn_.refusedDetail});
        return VLQ_RC_SEND_REFUSED;
    }
    int err = 0;
    // An object without data keeps no data file: the catalog row is all of it.
    if (p.size > 0 && ::fsync(p.fd) != 0) err = errno;
    if (::close(p.fd) != 0 && err == 0) err = errno;
    p.fd = -1;
    if (err == 0 && p.size == 0) {
        ::unlink(p.partPath.c_str());
        p.partPath.clear();
    }
    if (err != 0) {
        refuse(static_cast<uint16_t>(writeFailCode(err)),
               "cannot write staging file " + p.partPath + ": " + std::strerror(err));
        noteFailure(Failure{VLQ_RC_SEND_REFUSED, txn_.refused, txn_.refusedDetail});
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
        "SELECT 1 FROM objects o JOIN filespaces f ON f.id = o.fs_id WHERE o.id = ?1 AND o.kind = 1 AND "
        "f.node_id = ?2");
    s.bind(1, id).bind(2, nodeId_);
    if (!s.step()) fail(VLQ_RC_ABORT_NO_MATCH, "no archive object " + std::to_string(id));
    if (std::find(txn_.deletes.begin(), txn_.deletes.end(), id) != txn_.deletes.end()) return;
    if (txn_.count + 1 > store_->settings().maxObjPerTxn)
        fail(VLQ_RC_TXN_OBJECT_LIMIT, "the transaction holds the most objects allowed");
    ++txn_.count;
    txn_.deletes.push_back(id);
}

}  // namespace vrq
