// One signed-on storage-server session.
//
// A Session exists only signed on: the constructors either return an open session or
// throw OKR_Vorn::Exception (nothing is left signed on then), and the destructor signs
// off. It owns its API handle and is never copied. No locks: one thread at a time uses
// a session (the stage or the operation that made it). The session information is read
// once at sign-on; the server name is fixed; the current file-space name changes with
// set_filespace. Passwords never reach a trace line in clear.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "framework/log/c-string-ptr.h"
#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/vorn-exception.h"

namespace OKR_Vorn {

class Filespace;

// Severity of an activity-log event for a framework level: up to 20 severe (3), up to
// 25 error (2), up to 35 warning (1), above that information (0).
uint32_t log_severity(int32_t level);

class Session {
  public:
    explicit Session(const Session_Description& sd);
    // The options pick the server's stanza in the option file ("-se=<server>").
    Session(const std::u16string& node, const std::u16string& owner, const std::u16string& passwd,
            const std::u16string& apptype, const std::u16string& cfgfile, const std::u16string& options,
            const std::u16string& server);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint32_t handle() const { return handle_; }
    const std::u16string& server() const { return server_; }
    const std::string& filespace() const { return filespace_; }

    // Session information as the API filled it at sign-on.
    const char* server_host() const { return info_.serverHost; }
    uint16_t server_port() const { return info_.serverPort; }
    const vlqDate* server_date() const { return &info_.serverDate; }
    const char* server_type() const { return info_.serverType; }
    uint16_t server_version() const { return info_.serverVer; }
    uint16_t server_release() const { return info_.serverRel; }
    uint16_t server_level() const { return info_.serverLev; }
    uint16_t server_sublevel() const { return info_.serverSubLev; }
    const char* node_type() const { return info_.nodeType; }
    char fs_delimiter() const { return info_.fsdelim; }
    char hl_delimiter() const { return info_.hldelim; }
    uint8_t compression() const { return info_.compression; }
    uint8_t archive_delete() const { return info_.archDel; }
    uint8_t backup_delete() const { return info_.backDel; }
    uint32_t max_bytes_per_txn() const { return info_.maxBytesPerTxn; }
    uint16_t max_objects_per_txn() const { return info_.maxObjPerTxn; }
    const char* node_id() const { return info_.id; }
    const char* owner() const { return info_.owner; }
    const char* config_file() const { return info_.confFile; }
    uint8_t no_trace() const { return info_.opNoTrace; }
    const char* domain_name() const { return info_.domainName; }
    const char* policy_set_name() const { return info_.policySetName; }
    const vlqDate* policy_activation_date() const { return &info_.polActDate; }
    const char* default_mc_name() const { return info_.dfltMCName; }
    uint16_t grace_backup_retention() const { return info_.gpBackRetn; }
    uint16_t grace_archive_retention() const { return info_.gpArchRetn; }

    // The API's text of `rc`; handle 0 when no session exists. A code the API does not
    // know keeps the API's text, or gets its number as text when there is none. Only a
    // null-buffer answer of the API throws (a narrow text).
    static OKR_CStringPtr MsgText(uint32_t handle, int16_t rc);
    // The text of `reason` when `rc` is 2302 and a reason was given, else of `rc`.
    static OKR_CStringPtr MsgText(uint32_t handle, int16_t rc, uint16_t reason);
    // One trace line with the code and its text, at verbosity 70 and more only.
    void ApiOut(int16_t rc) const;

    // Activity-log events; the API's code is returned, nothing is thrown for it.
    int16_t logEvent(OKR_CStringPtr message, int32_t logtype);
    int16_t logEvent(const std::string& message, int32_t logtype, int32_t verbosity, int32_t level,
                     const std::string& appMsgID);

    // Makes the file space current, then registers it (already registered counts as
    // success); the new name stays current whatever the registration answers.
    int16_t set_filespace(const Filespace& fs);
    int16_t set_filespace(const std::string& name, const std::string& type, const std::string& info);
    // Makes `name` current without registering it; returns 0.
    int16_t set_filespace(const std::string& name);
    // Updates a registered file space; a refusal throws OKR_Vorn::Exception.
    int16_t update_filespace(const Filespace& fs, uint32_t action);

  private:
    void init(const std::u16string& node, const std::u16string& owner, const std::u16string& password,
              const std::u16string& app_type, const std::u16string& config_file,
              const std::u16string& options);

    uint32_t handle_ = 0;
    vlqSessInfo info_{};
    std::string filespace_;
    std::u16string server_;
};

// "Session[handle=<h>]"
std::ostream& operator<<(std::ostream& os, const Session& s);
// "month/day/year, hour:minute:second"
std::ostream& operator<<(std::ostream& os, const vlqDate& d);

}  // namespace OKR_Vorn
