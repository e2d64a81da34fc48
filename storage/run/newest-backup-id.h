// The greatest backup id of a prefix that a storage server holds: what a new id must sort after.
//
// Every backup's data lies in file space "kvzmux" as objects named "\" + the first 16 characters
// of their description, which begins with the backup's id and "_" (service/core/backup-id.h). The
// query asks the session's node for those objects, whatever their owner, dates and class, and
// takes from each description that begins with `lead` (the prefix as ids begin with it), goes on
// with digits and upper-case hexadecimal digits (the time stamp) up to its first `length`
// characters and has "_" behind them those characters; ids of other prefixes and descriptions of
// another shape do not count. The session's current file space is left as it was.
// Every code of the query goes by the query rule of storage/wrapper/store-answer.h: nothing matched
// is no id; a refusal throws OKR_Vorn::Exception (the caller asks again on a new session). Used on
// the thread that owns the session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "storage/wrapper/query.h"
#include "storage/wrapper/session.h"

// The earlier generation's engine keeps an object of every file of its backups in this file space,
// under this high-level name (classic/agent/layout.h names them for the engine).
inline constexpr const char* kEarlierEngineFilespace = "sapdba";
inline constexpr const char* kEarlierEngineHighLevel = "\\oracle";

// What the earlier tries of the two queries of newestBackupIdOfPrefix had, kept by the caller
// across its retry (storage/wrapper/query.h).
struct BackupIdQueryTries {
    OKR_Vorn::QueryTries service;
    OKR_Vorn::QueryTries earlier;
};

// What a new id of `lead` must sort after: the greatest id of both programs' objects, the service's
// data objects and the earlier engine's objects, as every hand-out's server check asks it (the
// service's and the earlier engine's alike). None when the server holds no id of the prefix.
std::optional<std::u16string> newestBackupIdOfPrefix(OKR_Vorn::Session& session, const std::u16string& lead,
                                                     std::size_t length, BackupIdQueryTries* tries = nullptr);

// The service's data objects only. None when the server holds no id of the prefix. `tries`: what
// the earlier tries of this query had, kept by the caller across its retry (storage/wrapper/query.h).
std::optional<std::u16string> newestStoredBackupId(OKR_Vorn::Session& session, const std::u16string& lead,
                                                   std::size_t length, OKR_Vorn::QueryTries* tries = nullptr);

// The same asked of the objects of file space `filespace` whose names match `path` and `name`
// (patterns) by the same rule of their descriptions: the earlier generation's engine keeps an
// object of every file of its backups in a file space of its own (classic/agent/layout.h).
std::optional<std::u16string> newestStoredBackupId(OKR_Vorn::Session& session, const std::string& filespace,
                                                   const std::u16string& path, const std::u16string& name,
                                                   const std::u16string& lead, std::size_t length,
                                                   OKR_Vorn::QueryTries* tries = nullptr);
