// The reversible scrambling of the passwords kept in configuration files (.zuq).
//
// This is obfuscation, not encryption: anyone with the key reads the passwords, so the files that
// hold them are kept at mode 0600. The service and the earlier generation's engine use this one
// routine, so either reads what the other wrote. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/registry.h"

namespace kvz {

// The key used when the registry sets none (or an empty one).
inline constexpr std::string_view kDefaultScrambleKey = "KVZ-zuq-4711";

// Byte i of `text` (when not 0) becomes 1 + ((k[i mod n] - (b - 1)) mod 255) over the n bytes of
// `key` (the default key when `key` is empty); zero bytes stay zero. Applying it twice gives the
// text back, no non-zero byte becomes 0 and the length is kept.
std::string scramblePassword(std::string_view text, std::string_view key);

// The key of a registry value: the value itself, or the default when it is missing or empty.
std::string scrambleKeyFrom(const std::optional<std::string>& value);

// The key of this installation: the value "zuqkey" of the service's parameters key in the registry
// (KVZ_REGISTRY), else the default. An unreadable registry gives the default too. Inline, so that
// only its callers (who link the OS layer) need the registry.
inline std::string scrambleKey() {
    std::optional<std::string> value;
    try {
        value = os::Registry::standard().text("SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters",
                                              "zuqkey");
    } catch (const std::exception&) {
        value.reset();
    }
    return scrambleKeyFrom(value);
}

}  // namespace kvz
