// Backup ids of every program that stores backups (the service's jobs and the earlier
// generation's engine, whose ids have the same format) and the readers of the object
// descriptions the service builds (Para::make_description).
//
// A backup id is the prefix, left-aligned in 6 characters (a longer prefix is kept
// whole), then the local time of the injected clock as year - 1846 in two upper-case
// hexadecimal digits, month, day, hour and minute. An object description is
// "<bid>_<server>@<class>#SSKIII VVVVV" or, for a copy, "#SSKIII C.COPY VVVVV".
// All functions keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kestel {

// What every id of `prefix` begins with: the prefix left-aligned in 6 characters.
std::u16string backupIdLead(const std::u16string& prefix);
// Characters of an id behind its lead: YYMMDDhhmm.
inline constexpr size_t kBackupIdStampLength = 10;

// A new backup id made at the clock's current local time.
std::u16string GetNewBID(const std::u16string& prefix);
// The backup id for a given moment (local time).
std::u16string backupIdAt(const std::u16string& prefix, std::time_t when);
// The id of `prefix` for the calendar minute after the one `id` names (plain calendar arithmetic,
// no time zone), so the least id of the prefix that sorts after `id`; none when `id` is not an id
// of that prefix in the format (two year digits), or when it is the format's last (FF12312359).
std::optional<std::u16string> backupIdAfter(const std::u16string& prefix, const std::u16string& id);

// The number behind the first '#' (0 when no digit follows), or -1 without a '#'.
int32_t GetBIDSeq(const std::u16string& description);
// The copy digit of the copy form, or 0.
int32_t GetCopyNr(const std::u16string& description);
// The text between the first '@' and the first '#' behind it (to the end without a '#';
// from the first character without an '@').
std::u16string GetMgmtclass(const std::u16string& description);

}  // namespace kestel
