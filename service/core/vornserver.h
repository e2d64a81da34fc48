// A storage server of a job's profile and the management classes listed for it.
//
// The profile parser builds the entries; the job's parameter block owns them, in profile
// order, and each entry owns its classes, in profile order. Names are kept in capitals
// (ASCII mapping), so lookups that compare exactly also find a name written in lower case.
// An entry is used by the thread of its job only; it takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestel {

// The capital form of a text as entry and class names are kept.
std::u16string upperName(std::u16string_view text);

class Mgmtclass {
  public:
    explicit Mgmtclass(std::string_view name);
    explicit Mgmtclass(std::u16string_view name);

    std::u16string getName() const { return name; }
    uint8_t getAvailable() const { return available; }
    int32_t getUsed() const { return used; }
    int16_t getCopy() const { return copy; }

    uint8_t available = 0;  // the server reported the class with an archive copy group
    int32_t used = 0;       // sessions of the job storing under the class now
    std::u16string name;    // in capitals
    int16_t copy = 0;       // copy number of an archive class; 0 = none
};

class Vornserver {
  public:
    explicit Vornserver(std::string_view name);
    explicit Vornserver(std::u16string_view name);
    Vornserver(const Vornserver&) = delete;
    Vornserver& operator=(const Vornserver&) = delete;

    std::u16string getVORNServername() const { return name; }
    std::u16string getNodename() const { return node; }
    std::u16string getPasswd() const { return password; }
    void setPasswd(const std::u16string& text) { password = text; }

    // Sets the weekday flag (0 Sunday .. 6 Saturday); any other day changes nothing.
    void setDay(int32_t day, uint8_t flag);
    void clearDays() { use_at.fill(0); }

    // True when no class of the list has the name in capitals.
    bool isNewBackupMgmtclass(std::string_view name) const;
    bool isNewArchiveMgmtclass(std::string_view name) const;

    std::u16string name;            // in capitals
    std::u16string node;            // client node, in capitals; empty leaves it to the API
    int32_t session_limit = 0;      // most sessions of the job on this server
    uint8_t password_required = 1;  // kept with the entry; nothing decides by it
    std::array<uint8_t, 7> use_at{1, 1, 1, 1, 1, 1, 1};  // weekdays taking backups, Sunday first
    std::vector<std::unique_ptr<Mgmtclass>> backup_classes;
    std::vector<std::unique_ptr<Mgmtclass>> archive_classes;
    std::u16string password;         // from the configuration file
    int32_t assigned_sessions = -1;  // the job's share of sessions; -1 until the set-up checks
    uint8_t ok = 0;                  // the server passed its check
    int32_t active_sessions = 0;     // sessions working on this server now

    // A backup's job: the prefix of its ids, which the check asks the server about (reset by each
    // check; a server whose check failed is not asked: neither answered nor refused).
    std::optional<std::u16string> ids_prefix;
    bool stored_ids_answered = false;                // the server answered that query
    std::optional<std::u16string> newest_stored_id;  // its answer; none when it holds no id
    std::string stored_ids_refusal;                  // the server's reason when it did not answer

    // Server check, class choice and what the server reports about itself.

    // Whether the entry may be used for the job's function now: always for the function
    // password; else it must have passed its check, have a share other than 0 and, for a backup,
    // take backups on today's weekday (kvz::clock(), local time).
    bool isAvailable(int32_t function) const;

    // Signs on to the server with the job's storage-API texts and marks the listed classes the
    // server has with an archive copy group. True on success; a failure sets ok 0 and throws
    // OKR_Vorn::Exception. The caller holds jobInitLock(). `uid` names the program-name file
    // ($TMP, else /tmp, + "/_kvz4sap_kestel.<uid>"). With ids_prefix set the check also asks the
    // server for the greatest backup id of that prefix it holds (storage/run/newest-backup-id.h),
    // by the query rule: a refusal is asked again once on a new session; one that stays is kept in
    // stored_ids_refusal and leaves the check's result as it is.
    bool setVornServerInfo(const std::u16string& vlqi_dir, const std::u16string& vlqi_config,
                           const std::u16string& vlqi_log, int32_t uid);

    // The first class of the list that is available, unused (or iuc 1) and of copy number `copy`
    // (or copy 0, or flag set); it gets one use more. Empty when none qualifies.
    std::u16string getnextBackupMgmtclass(int32_t iuc, int32_t copy, uint8_t flag);
    std::u16string getnextArchiveMgmtclass(int32_t iuc, int32_t copy, uint8_t flag);
    // One use more of the first class of that name; its count before, -1 when there is none.
    int32_t takeBackupMgmtclass(const std::u16string& name);
    int32_t takeArchiveMgmtclass(const std::u16string& name);
    // One use less of the first class of that name; its count after, -1 when there is none.
    int32_t releaseBackupMgmtclass(const std::u16string& name);
    int32_t releaseArchiveMgmtclass(const std::u16string& name);
    // Marks every class of both lists of exactly that name available.
    void setMgmtclassAvailable(const std::u16string& name);
    int32_t countAvailableBackupMgmtclasses() const;
    int32_t countAvailableArchiveMgmtclasses() const;
    // The copy number of the first available archive class of that name; -1 when none.
    int32_t getArchiveMgmtclassCopy(const std::u16string& name) const;
    // The classes in order: "NAME " when available, "[NAME] " otherwise.
    std::u16string getBackupMgmtclassList() const;
    std::u16string getArchiveMgmtclassList() const;

    std::u16string getServerVersion() const { return version_text; }
    std::u16string getServerAddress() const;
    std::u16string getServerHost() const;
    std::u16string getServerType() const;
    std::u16string getSigninId() const;
    int32_t getCompression() const { return compression; }
    int32_t getArchiveDelete() const { return archive_delete; }

    int32_t server_version = 0, server_release = 0, server_level = 0, server_sublevel = 0;
    std::u16string version_text;  // "%d.%d.%d.%d"
    int32_t compression = 0;
    int32_t archive_delete = 0;
    std::string signin_id;       // at most 64 characters
    std::string server_address;  // at most 64 characters
    std::string server_host;     // reverse look-up of the address, at most 64; "???" when none
    std::string server_type;     // at most 32 characters
};

}  // namespace kestel
