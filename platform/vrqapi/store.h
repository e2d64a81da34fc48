// A store: a directory with the catalog (catalog.db, SQLite in WAL mode),
// committed object data under data/, and per-session staging directories
// under tmp/.  Any number of processes may open one store at once.
//
// Crash safety: a session stages object data in its own directory under
// tmp/, locked with flock while the session lives, and syncs each data file
// when its object ends.  Commit, under the catalog's write lock, inserts the
// rows, moves the files into data/ under their ids, syncs the directories it
// moved them into and commits the catalog.  Opening a store removes the
// staging directories of dead sessions and the data files without a catalog
// row that a commit of theirs may have left: those of the ids above the last
// one committed, and those the manifest of a delete names (the files a delete
// frees go after its catalog commit).  A crash at any point leaves either the
// whole transaction or none.
//
// Full disk: the file "reserve" holds kReserveBytes of the disk.  A
// transaction that only deletes releases it while it commits (SpaceRelease),
// so the catalog has room for the commit even when sends filled the disk;
// the data files go after the catalog commit and the reserve is taken again
// from the space they freed.  Opening a store tops the reserve up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vrqapi/catalog.h"

namespace vrq {

struct StoreSettings {
    uint16_t maxObjPerTxn = 256;
    char delimiter = '/';
};

struct McDefinition {
    std::string name;
    std::string description;
    bool isDefault = false;
    bool archive = true;
    int archiveDays = 365;  // VLQ_RETAIN_NOLIMIT: never expires
    bool backup = true;
    int backupVersions = 2;
    int backupDeletedVersions = 1;
    int backupExtraDays = 30;
    int backupOnlyDays = 60;
};

class Store {
  public:
    // Makes a new store in `dir` (created if missing, must hold no catalog).
    static void create(const std::string& dir, const StoreSettings& settings);

    // Opens an existing store and cleans the leftovers of dead sessions.
    // Throws Error 2902 when there is no store, 2900 or 2901 when its catalog
    // cannot be read; the detail names the cause and the path.
    explicit Store(const std::string& dir);

    Catalog& catalog() { return *catalog_; }
    const std::string& dir() const { return dir_; }
    const StoreSettings& settings() const { return settings_; }

    // Path of an object's data file, relative to the store and absolute.
    static std::string dataRelPath(int64_t objectId);
    std::string dataPath(int64_t objectId) const { return dir_ + "/" + dataRelPath(objectId); }

    // Removes staging directories of sessions that no longer run.
    void recover();

    // Administration.
    void addNode(const std::string& name, const std::string& password, bool expired, bool archiveDelete);
    void setPassword(const std::string& name, const std::string& password);
    void expirePassword(const std::string& name);
    void defineMc(const McDefinition& mc);
    // Removes one object and its data file as if it had never been stored (Error 2 when the
    // store holds no object of that id).
    void removeObject(int64_t objectId);

  private:
    void openCatalog();
    // The highest object id the catalog has handed out in a commit.
    int64_t lastObjectId();

    std::string dir_;
    std::unique_ptr<Catalog> catalog_;
    StoreSettings settings_;
};

// Space the store holds back for deletes on a full disk.
inline constexpr int64_t kReserveBytes = 4 << 20;

// Takes the reserve back up to kReserveBytes as far as the disk allows;
// skipped while a commit has it released.  Never fails.
void topUpReserve(const std::string& storeDir);

// Releases the reserve for the life of the object (one commit) and tops it up
// again at its end.  Commits that release it wait for each other.
class SpaceRelease {
  public:
    explicit SpaceRelease(const std::string& storeDir);
    ~SpaceRelease();
    SpaceRelease(const SpaceRelease&) = delete;
    SpaceRelease& operator=(const SpaceRelease&) = delete;

  private:
    int fd_ = -1;
};

// The staging directory of one session; removed with its content when the
// object goes away.  Holds an flock on the directory while it lives.
class Staging {
  public:
    // Makes tmp/ again (with the store directory's mode) when it is missing.
    // Throws Error 2901 on a full disk, else 2900, with the cause.
    explicit Staging(const std::string& storeDir);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::string& path() const { return path_; }
    // Removes every file in the directory.
    void clear();

  private:
    std::string path_;
    int fd_ = -1;
};

// Fsyncs a directory (after renames and creates in it).
void syncDir(const std::string& dir);

// Current time as seconds since the epoch.
int64_t nowSeconds();

// Upper-cased copy (node and class names).
std::string upperName(std::string s);

}  // namespace vrq
