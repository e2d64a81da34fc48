#include "platform/vrqapi/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "platform/vrqapi/password-hash.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE nodes(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  pw_hash TEXT NOT NULL,
  pw_expired INTEGER NOT NULL DEFAULT 0,
  archive_delete INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL);
CREATE TABLE filespaces(
  id INTEGER PRIMARY KEY,
  node_id INTEGER NOT NULL REFERENCES nodes(id),
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  drive INTEGER NOT NULL,
  info BLOB NOT NULL,
  occupancy INTEGER NOT NULL,
  capacity INTEGER NOT NULL,
  reg_date INTEGER NOT NULL,
  back_start INTEGER NOT NULL DEFAULT 0,
  back_complete INTEGER NOT NULL DEFAULT 0,
  UNIQUE(node_id, name));
CREATE TABLE mgmt_classes(
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL,
  is_default INTEGER NOT NULL,
  archive INTEGER NOT NULL,
  archive_days INTEGER NOT NULL,
  backup INTEGER NOT NULL,
  backup_versions INTEGER NOT NULL,
  backup_deleted_versions INTEGER NOT NULL,
  backup_extra_days INTEGER NOT NULL,
  backup_only_days INTEGER NOT NULL);
CREATE TABLE objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  fs_id INTEGER NOT NULL REFERENCES filespaces(id),
  kind INTEGER NOT NULL,
  hl TEXT NOT NULL,
  ll TEXT NOT NULL,
  obj_type INTEGER NOT NULL,
  owner TEXT NOT NULL,
  descr TEXT NOT NULL,
  obj_info BLOB NOT NULL,
  mc TEXT NOT NULL,
  ins_date INTEGER NOT NULL,
  exp_date INTEGER NOT NULL,
  size_estimate INTEGER NOT NULL,
  size INTEGER NOT NULL,
  compressed INTEGER NOT NULL,
  state INTEGER NOT NULL,
  deact_date INTEGER NOT NULL DEFAULT 0);
CREATE INDEX objects_by_name ON objects(fs_id, ll);
CREATE TABLE activity_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  node TEXT NOT NULL,
  severity INTEGER NOT NULL,
  msg_id TEXT NOT NULL,
  log_type INTEGER NOT NULL,
  message TEXT NOT NULL);
)SQL";

constexpr int kSchemaVersion = 1;
constexpr mode_t kDirMode = 0770;  // shared by the processes of one group, nobody else

bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why p is no directory, as the system says it.
std::string notDirText(const std::string& p) {
    struct stat st;
    return std::strerror(::stat(p.c_str(), &st) != 0 ? errno : ENOTDIR);
}

void makeDir(const std::string& p) {
    if (::mkdir(p.c_str(), kDirMode) != 0 && errno != EEXIST)
        fail(VLQ_RC_STORE_ERROR, "cannot create " + p + ": " + std::strerror(errno));
}

void removeDirContent(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
}

int16_t spaceCode(int err) {
    return err == ENOSPC || err == EDQUOT ? VLQ_RC_STORE_FULL : VLQ_RC_STORE_ERROR;
}

std::string reservePath(const std::string& storeDir) {
    return storeDir + "/reserve";
}

// Allocates the reserve up to kReserveBytes, in steps: some file systems undo
// a failed allocation whole, and a nearly full disk should still give what it has.
void allocateReserve(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (st.st_size >= kReserveBytes && static_cast<int64_t>(st.st_blocks) * 512 >= kReserveBytes) return;
    constexpr off_t kStep = 256 << 10;
    for (off_t off = 0; off < kReserveBytes; off += kStep)
        if (::posix_fallocate(fd, off, kStep) != 0) break;
}

// Makes the store's tmp/ again, with the mode of the store directory.
void remakeTmp(const std::string& storeDir) {
    struct stat st;
    if (::stat(storeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(VLQ_RC_STORE_ERROR, "cannot create " + storeDir + "/tmp: " + notDirText(storeDir));
    const std::string tmp = storeDir + "/tmp";
    if (::mkdir(tmp.c_str(), st.st_mode & 07777) == 0) {
        ::chmod(tmp.c_str(), st.st_mode & 07777);  // not narrowed by the umask
        syncDir(storeDir);
    } else if (errno != EEXIST) {
        const int err = errno;
        fail(spaceCode(err), "cannot create " + tmp + ": " + std::strerror(err));
    }
}

std::string settingOf(Catalog& c, const char* key, const std::string& fallback) {
    Statement s = c.prepare("SELECT value FROM settings WHERE key = ?1");
    s.bind(1, std::string_view(key));
    return s.step() ? s.text(0) : fallback;
}

}  // namespace

void topUpReserve(const std::string& storeDir) {
    int fd = ::open(reservePath(storeDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) allocateReserve(fd);
    ::close(fd);
}

SpaceRelease::SpaceRelease(const std::string& storeDir) {
    fd_ = ::open(reservePath(storeDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::ftruncate(fd_, 0) != 0) {
        // Nothing to release: the commit goes on with the space there is.
    }
}

SpaceRelease::~SpaceRelease() {
    if (fd_ < 0) return;
    allocateReserve(fd_);
    ::close(fd_);
}

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string upperName(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(VLQ_RC_STORE_ERROR, "cannot open " + dir + ": " + std::strerror(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        fail(err == ENOSPC ? VLQ_RC_STORE_FULL : VLQ_RC_STORE_ERROR,
             "fsync " + dir + ": " + std::strerror(err));
}

void Store::create(const std::string& dir, const StoreSettings& settings) {
    makeDir(dir);
    if (::access((dir + "/catalog.db").c_str(), F_OK) == 0)
        fail(VLQ_RC_STORE_ERROR, "a store exists in " + dir);
    makeDir(dir + "/data");
    // Every subdirectory of data/ exists from the start, so that a commit only syncs the one it
    // moves data into.
    for (int i = 0; i < 256; ++i) {
        char sub[8];
        std::snprintf(sub, sizeof sub, "/%02x", i);
        makeDir(dir + "/data" + sub);
    }
    syncDir(dir + "/data");
    makeDir(dir + "/tmp");
    Catalog c(dir + "/catalog.db", true);
    Catalog::WriteTxn txn(c);
    c.exec(kSchema);
    auto put = [&](const char* key, const std::string& value) {
        c.prepare("INSERT INTO settings(key, value) VALUES(?1, ?2)")
            .bind(1, std::string_view(key))
            .bind(2, value)
            .run();
    };
    put("schema_version", std::to_string(kSchemaVersion));
    put("max_objects_per_txn", std::to_string(settings.maxObjPerTxn));
    put("delimiter", std::string(1, settings.delimiter));
    txn.commit();
    // The catalog holds password hashes: no access for others.
    ::chmod((dir + "/catalog.db").c_str(), 0660);
    topUpReserve(dir);
    syncDir(dir);
    Store s(dir);
    McDefinition def;
    def.name = "DEFAULT";
    def.description = "Default management class";
    def.isDefault = true;
    s.defineMc(def);
}

Store::Store(const std::string& dir) : dir_(dir) {
    if (!isDir(dir)) fail(VLQ_RC_STORE_NOT_FOUND, "no store in " + dir + ": " + notDirText(dir));
    const std::string catalogPath = dir + "/catalog.db";
    if (::access(catalogPath.c_str(), F_OK) != 0)
        fail(VLQ_RC_STORE_NOT_FOUND, "no store in " + dir + ": " + catalogPath + ": " + std::strerror(errno));
    try {
        openCatalog();
    } catch (Error& e) {
        catalog_.reset();
        if (e.rc != VLQ_RC_STORE_FULL) {
            // A read-only store fails for files SQLite cannot make: say so.
            if (::access(dir.c_str(), W_OK) != 0) e.detail += "; " + dir + ": " + std::strerror(errno);
            throw;
        }
        // The catalog's shared-memory and log files need room on a full disk.
        SpaceRelease release(dir_);
        openCatalog();
    }
    topUpReserve(dir_);
    recover();
}

void Store::openCatalog() {
    const std::string catalogPath = dir_ + "/catalog.db";
    catalog_ = std::make_unique<Catalog>(catalogPath, false);
    if (settingOf(*catalog_, "schema_version", "") != std::to_string(kSchemaVersion))
        fail(VLQ_RC_STORE_NOT_FOUND, "catalog " + catalogPath + " has an unknown schema");
    int maxObj = std::atoi(settingOf(*catalog_, "max_objects_per_txn", "256").c_str());
    settings_.maxObjPerTxn = static_cast<uint16_t>(maxObj < 1 ? 1 : (maxObj > 65535 ? 65535 : maxObj));
    std::string delim = settingOf(*catalog_, "delimiter", "/");
    settings_.delimiter = delim.empty() ? '/' : delim[0];
}

int64_t Store::lastObjectId() {
    Statement s = catalog_->prepare(
        "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'objects'), 0),"
        " coalesce((SELECT max(id) FROM objects), 0))");
    return s.step() ? s.i64(0) : 0;
}

std::string Store::dataRelPath(int64_t id) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "data/%02x/%lld.obj", static_cast<unsigned>(id & 0xff),
                  static_cast<long long>(id));
    return buf;
}

void Store::recover() {
    std::string tmp = dir_ + "/tmp";
    DIR* d = ::opendir(tmp.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        std::string path = tmp + "/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // its session still runs
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) continue;  // removed meanwhile
        std::vector<int64_t> ids;
        {
            std::ifstream in(path + "/manifest");
            long long id;
            while (in >> id) ids.push_back(id);
        }
        {
            // Under the write lock no commit is between moving its files and
            // committing, so a file without a row is garbage: one the manifest
            // names, and one a commit that never happened moved in. Those carry
            // the ids that followed the last one committed, up to one
            // transaction's worth, because every commit takes the next free ids
            // and moves its own files over what lies there.
            Catalog::WriteTxn txn(*catalog_);
            Statement q = catalog_->prepare("SELECT 1 FROM objects WHERE id = ?1");
            for (int64_t id : ids) {
                q.reset();
                q.bind(1, id);
                if (!q.step()) ::unlink(dataPath(id).c_str());
            }
            const int64_t last = lastObjectId();
            for (int64_t id = last + 1; id <= last + settings_.maxObjPerTxn; ++id)
                ::unlink(dataPath(id).c_str());
            txn.commit();
        }
        removeDirContent(path);
        ::rmdir(path.c_str());
    }
}

void Store::addNode(const std::string& name, const std::string& password, bool expired, bool archiveDelete) {
    std::string n = upperName(name);
    if (n.empty() || n.size() > VLQ_MAX_NODE_LENGTH)
        fail(VLQ_RC_INVALID_FIELD, "node name must have 1 to 64 characters");
    std::string hash = hashPassword(password);
    Catalog::WriteTxn txn(*catalog_);
    Statement q = catalog_->prepare("SELECT 1 FROM nodes WHERE name = ?1");
    q.bind(1, n);
    if (q.step()) fail(VLQ_RC_INVALID_FIELD, "node " + n + " exists already");
    catalog_
        ->prepare(
            "INSERT INTO nodes(name, pw_hash, pw_expired, archive_delete, created) VALUES(?1, ?2, ?3, ?4, "
            "?5)")
        .bind(1, n)
        .bind(2, hash)
        .bind(3, expired ? 1 : 0)
        .bind(4, archiveDelete ? 1 : 0)
        .bind(5, nowSeconds())
        .run();
    txn.commit();
}

void Store::removeObject(int64_t objectId) {
    Catalog::WriteTxn txn(*catalog_);
    catalog_->prepare("DELETE FROM objects WHERE id = ?1").bind(1, objectId).run();
    if (catalog_->changes() != 1) fail(VLQ_RC_ABORT_NO_MATCH, "no object " + std::to_string(objectId));
    txn.commit();
    ::unlink(dataPath(objectId).c_str());
}

void Store::setPassword(const std::string& name, const std::string& password) {
    std::string hash = hashPassword(password);
    Catalog::WriteTxn txn(*catalog_);
    catalog_->prepare("UPDATE nodes SET pw_hash = ?1, pw_expired = 0 WHERE name = ?2")
        .bind(1, hash)
        .bind(2, upperName(name))
        .run();
    if (catalog_->changes() != 1) fail(VLQ_RC_UNKNOWN_NODE, "no node " + upperName(name));
    txn.commit();
}

void Store::expirePassword(const std::string& name) {
    Catalog::WriteTxn txn(*catalog_);
    catalog_->prepare("UPDATE nodes SET pw_expired = 1 WHERE name = ?1").bind(1, upperName(name)).run();
    if (catalog_->changes() != 1) fail(VLQ_RC_UNKNOWN_NODE, "no node " + upperName(name));
    txn.commit();
}

void Store::defineMc(const McDefinition& mc) {
    std::string n = upperName(mc.name);
    if (n.empty() || n.size() > VLQ_MAX_MC_NAME_LENGTH)
        fail(VLQ_RC_INVALID_FIELD, "class name must have 1 to 30 characters");
    if (mc.description.size() > 255) fail(VLQ_RC_INVALID_FIELD, "description longer than 255 characters");
    auto days = [](int d) { return d >= 0 && d <= VLQ_RETAIN_NOLIMIT; };
    if (!days(mc.archiveDays) || !days(mc.backupExtraDays) || !days(mc.backupOnlyDays) ||
        mc.backupVersions < 1 || mc.backupVersions > VLQ_RETAIN_NOLIMIT || mc.backupDeletedVersions < 0 ||
        mc.backupDeletedVersions > VLQ_RETAIN_NOLIMIT)
        fail(VLQ_RC_INVALID_FIELD, "retention values must lie in 0..9999 (versions 1..9999)");
    Catalog::WriteTxn txn(*catalog_);
    if (mc.isDefault) catalog_->exec("UPDATE mgmt_classes SET is_default = 0");
    catalog_
        ->prepare(
            "INSERT INTO mgmt_classes(name, description, is_default, archive, archive_days, backup, "
            "backup_versions,"
            " backup_deleted_versions, backup_extra_days, backup_only_days)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
            " ON CONFLICT(name) DO UPDATE SET description = excluded.description,"
            " is_default = max(is_default, excluded.is_default), archive = excluded.archive,"
            " archive_days = excluded.archive_days, backup = excluded.backup, backup_versions = "
            "excluded.backup_versions,"
            " backup_deleted_versions = excluded.backup_deleted_versions,"
            " backup_extra_days = excluded.backup_extra_days, backup_only_days = excluded.backup_only_days")
        .bind(1, n)
        .bind(2, mc.description)
        .bind(3, mc.isDefault ? 1 : 0)
        .bind(4, mc.archive ? 1 : 0)
        .bind(5, mc.archiveDays)
        .bind(6, mc.backup ? 1 : 0)
        .bind(7, mc.backupVersions)
        .bind(8, mc.backupDeletedVersions)
        .bind(9, mc.backupExtraDays)
        .bind(10, mc.backupOnlyDays)
        .run();
    txn.commit();
}

Staging::Staging(const std::string& storeDir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string p = storeDir + "/tmp/" + std::to_string(::getpid()) + "-" + randomHex(8);
        if (::mkdir(p.c_str(), kDirMode) != 0) {
            const int err = errno;
            if (err == EEXIST) continue;
            if (err == ENOENT && !isDir(storeDir + "/tmp")) {
                remakeTmp(storeDir);
                continue;
            }
            fail(spaceCode(err), "cannot create " + p + ": " + std::strerror(err));
        }
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::flock(fd, LOCK_EX);
        struct stat st;
        // Another process's recovery may have removed the fresh directory
        // before we held its lock; then take a new one.
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        path_ = p;
        fd_ = fd;
        return;
    }
    fail(VLQ_RC_STORE_ERROR, "cannot create a staging directory in " + storeDir + "/tmp");
}

Staging::~Staging() {
    removeDirContent(path_);
    ::rmdir(path_.c_str());
    ::close(fd_);
}

void Staging::clear() {
    removeDirContent(path_);
}

}  // namespace vrq
