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
};

}  // namespace kestel
