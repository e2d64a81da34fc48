// The registry as data: keys, their values, and the text form of the registry export format.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Kestel]
//   "ImagePath"="/usr/sbin/kestel"
//   "Start"=dword:00000003
//
// Key paths are compared without regard to (ASCII) case; a path without a root key name
// ("HKEY_...") lies under HKEY_LOCAL_MACHINE. Value names are compared exactly; "@" in the text is
// the default value, whose name is empty. Values of other types (hex:...) are kept as they were
// written. A key exists when it has a section of its own or a descendant has one. Plain value
// type: not thread-safe; Registry (registry.h) binds it to its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvz::os {

struct RegistryValue {
    enum class Type { String, Dword, Other };
    Type type = Type::String;
    std::string text;     // String: the text; Other: the raw text after '=' (e.g. "hex:01,02")
    uint32_t number = 0;  // Dword

    static RegistryValue string(std::string text) { return {Type::String, std::move(text), 0}; }
    static RegistryValue dword(uint32_t number) { return {Type::Dword, {}, number}; }
    // The text of a String, the decimal number of a Dword, the raw text of Other.
    std::string asText() const;
    bool operator==(const RegistryValue&) const = default;
};

class RegistryData {
  public:
    using Values = std::vector<std::pair<std::string, RegistryValue>>;

    // Reads the export text; throws OsError(EINVAL) naming the line of a malformed entry.
    static RegistryData parse(std::string_view text);
    // The export text, keys in stored order, values in stored order.
    std::string serialize() const;

    // The full stored form of a path: root key name first, single backslashes, no trailing one.
    // Throws OsError(EINVAL) for an empty path or one holding a line break or "]".
    static std::string normalizeKey(std::string_view key);

    bool hasKey(std::string_view key) const;
    void createKey(std::string_view key);
    // Removes the key, its values and every key below it; false when there was none.
    bool deleteKey(std::string_view key);

    std::optional<RegistryValue> value(std::string_view key, std::string_view name) const;
    // Creates the key when needed and replaces or appends the value. Names and texts holding line
    // breaks or NUL cannot be written in this format: OsError(EINVAL).
    void setValue(std::string_view key, std::string_view name, RegistryValue value);
    bool deleteValue(std::string_view key, std::string_view name);

    // Names of the direct subkeys, sorted without regard to case.
    std::vector<std::string> subkeys(std::string_view key) const;
    // The key's values in stored order (empty when the key does not exist).
    Values values(std::string_view key) const;

  private:
    struct Key {
        std::string path;
        Values values;
    };
    Key* find(std::string_view normalized);
    const Key* find(std::string_view normalized) const;

    std::vector<Key> keys_;
};

}  // namespace kvz::os
