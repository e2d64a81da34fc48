/*
 * Holds registry keys and values in memory and converts them from and to registry text. Key paths
 * pass through normalizeKey() before they are looked up or stored, and are then compared without
 * regard to ASCII case. keys_ is a flat list in insertion order: a parent exists if anything lies
 * below it, even without an entry of its own. parse() applies its lines with the same setValue(),
 * deleteValue() and deleteKey() that callers use, and serialize() writes the entries in list
 * order.
 */
#include "platform/os/registry-data.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/os/os-error.h"

namespace kvz::os {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";
constexpr std::string_view kDefaultRoot = "HKEY_LOCAL_MACHINE";

// Bytes outside A to Z stay as they are, whatever the locale, so non-ASCII letters match only in
// the same case.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool lessNoCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

// True when path lies strictly below key, both normalized.
bool isBelow(std::string_view path, std::string_view key) {
    // The backslash test keeps HKEY_X\Foobar from counting as below HKEY_X\Foo; the size test
    // guards path[key.size()] and demands at least one character after it.
    return path.size() > key.size() + 1 && path[key.size()] == '\\' &&
           equalNoCase(path.substr(0, key.size()), key);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// serialize() writes one line per value, so a line break inside a name or value would be read back
// as separate lines. The length 3 is given because the NUL would otherwise end the view early.
void checkWritable(std::string_view text, const char* what) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw OsError(EINVAL, std::string("registry ") + what + " holds a line break or NUL");
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

[[noreturn]] void malformed(size_t line, const std::string& why) {
    throw OsError(EINVAL, "registry text line " + std::to_string(line) + ": " + why);
}

// Reads a quoted text at the start of s; returns the text and moves s past the closing quote.
std::string unquote(std::string_view& s, size_t line) {
    if (s.empty() || s.front() != '"') malformed(line, "expected '\"'");
    std::string out;
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        // A backslash makes the next character literal, the reverse of quote(): a"b is written as
        // a\"b and read back whole.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    if (i >= s.size()) malformed(line, "unterminated text");
    s.remove_prefix(i + 1);
    return out;
}

}  // namespace

std::string RegistryValue::asText() const {
    return type == Type::Dword ? std::to_string(number) : text;
}

std::string RegistryData::normalizeKey(std::string_view key) {
    // A ']' is refused along with line breaks, since serialize() writes the path between brackets
    // on one line.
    if (key.find_first_of(std::string_view("\r\n\0]", 4)) != std::string_view::npos)
        throw OsError(EINVAL, "registry key path holds a line break, NUL or ']'");
    std::string out;
    size_t parts = 0;
    while (!key.empty()) {
        size_t cut = key.find('\\');
        std::string_view part = key.substr(0, cut);
        key = cut == std::string_view::npos ? std::string_view() : key.substr(cut + 1);
        if (part.empty()) continue;
        if (parts++ == 0 && !equalNoCase(part.substr(0, std::min<size_t>(part.size(), 5)), "HKEY_"))
            out.append(kDefaultRoot).append("\\");
        else if (!out.empty())
            out += '\\';
        out.append(part);
    }
    if (parts == 0) throw OsError(EINVAL, "empty registry key path");
    return out;
}

RegistryData::Key* RegistryData::find(std::string_view normalized) {
    // Matches only entries of keys_ itself, not parents implied by a deeper key. The pointer
    // refers into keys_, so it must not be kept across a change to that list.
    for (auto& key : keys_)
        if (equalNoCase(key.path, normalized)) return &key;
    return nullptr;
}

const RegistryData::Key* RegistryData::find(std::string_view normalized) const {
    return const_cast<RegistryData*>(this)->find(normalized);
}

bool RegistryData::hasKey(std::string_view key) const {
    std::string path = normalizeKey(key);
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](const Key& k) { return equalNoCase(k.path, path) || isBelow(k.path, path); });
}

void RegistryData::createKey(std::string_view key) {
    // A key implied by a subkey counts as existing, so no entry is added for it and serialize()
    // shows only the subkey.
    if (!hasKey(key)) keys_.push_back({normalizeKey(key), {}});
}

bool RegistryData::deleteKey(std::string_view key) {
    std::string path = normalizeKey(key);
    auto end = std::remove_if(keys_.begin(), keys_.end(), [&](const Key& k) {
        return equalNoCase(k.path, path) || isBelow(k.path, path);
    });
    bool removed = end != keys_.end();
    keys_.erase(end, keys_.end());
    return removed;
}

std::optional<RegistryValue> RegistryData::value(std::string_view key, std::string_view name) const {
    const Key* k = find(normalizeKey(key));
    if (k == nullptr) return std::nullopt;
    // Value names are compared byte for byte, unlike key paths; the empty name is the default
    // value, written as @ in the text.
    for (const auto& [n, v] : k->values)
        if (n == name) return v;
    return std::nullopt;
}

void RegistryData::setValue(std::string_view key, std::string_view name, RegistryValue value) {
    // All checks, normalizeKey() included, run before the first change, so a refused call leaves
    // the data as it was.
    checkWritable(name, "value name");
    checkWritable(value.text, "value");
    std::string path = normalizeKey(key);
    Key* k = find(path);
    if (k == nullptr) {
        keys_.push_back({path, {}});
        k = &keys_.back();
    }
    for (auto& [n, v] : k->values) {
        if (n == name) {
            // Overwriting keeps the value's place in the list, and so in the serialized text.
            v = std::move(value);
            return;
        }
    }
    k->values.emplace_back(std::string(name), std::move(value));
}

bool RegistryData::deleteValue(std::string_view key, std::string_view name) {
    Key* k = find(normalizeKey(key));
    if (k == nullptr) return false;
    auto it =
        std::find_if(k->values.begin(), k->values.end(), [&](const auto& p) { return p.first == name; });
    if (it == k->values.end()) return false;
    // The key stays, even when its last value goes.
    k->values.erase(it);
    return true;
}

std::vector<std::string> RegistryData::subkeys(std::string_view key) const {
    std::string path = normalizeKey(key);
    std::vector<std::string> names;
    for (const auto& k : keys_) {
        if (!isBelow(k.path, path)) continue;
        // For path HKEY_LOCAL_MACHINE\A, the entry HKEY_LOCAL_MACHINE\A\B\C gives rest B\C and
        // name B. Several entries can share a child, so each name is collected once, in the
        // spelling met first.
        std::string_view rest = std::string_view(k.path).substr(path.size() + 1);
        std::string_view name = rest.substr(0, rest.find('\\'));
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return equalNoCase(n, name); }))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return lessNoCase(a, b); });
    return names;
}

RegistryData::Values RegistryData::values(std::string_view key) const {
    const Key* k = find(normalizeKey(key));
    return k == nullptr ? Values{} : k->values;
}

RegistryData RegistryData::parse(std::string_view text) {
    RegistryData data;
    // A UTF-8 byte order mark left in place would keep the header line from being recognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Key* current = nullptr;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t cut = text.find('\n');
        std::string_view raw = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        ++lineNo;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trim(raw);
        // Headers are skipped wherever they stand and are not required; comment lines are not
        // kept.
        if (line.empty() || line.front() == ';' || line == kHeader || line == kOldHeader) continue;

        if (line.front() == '[') {
            // A lone "[" fails here too, so size() - 2 below cannot wrap.
            if (line.back() != ']') malformed(lineNo, "key line without ']'");
            std::string_view inner = line.substr(1, line.size() - 2);
            if (!inner.empty() && inner.front() == '-') {
                data.deleteKey(inner.substr(1));
                // The deletion may leave the pointer stale; clearing it also makes a value line
                // right after [-key] an error.
                current = nullptr;
                continue;
            }
            std::string path = normalizeKey(inner);
            current = data.find(path);
            if (current == nullptr) {
                data.keys_.push_back({path, {}});
                current = &data.keys_.back();
            }
            continue;
        }

        if (current == nullptr) malformed(lineNo, "value outside a key");
        std::string name;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            name = unquote(line, lineNo);
        }
        line = trim(line);
        if (line.empty() || line.front() != '=') malformed(lineNo, "expected '='");
        line = trim(line.substr(1));
        // A copy, so the path handed to setValue() and deleteValue() does not refer into the list
        // they work on.
        std::string key = current->path;
        if (line == "-") {
            data.deleteValue(key, name);
        } else if (!line.empty() && line.front() == '"') {
            std::string value = unquote(line, lineNo);
            if (!trim(line).empty()) malformed(lineNo, "text after the value");
            data.setValue(key, name, RegistryValue::string(std::move(value)));
        } else if (line.substr(0, 6) == "dword:") {
            std::string_view digits = line.substr(6);
            uint32_t number = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
            // from_chars stops at the first character that is not a hex digit, so "0x10" ends
            // after the 0 and is refused, as is a sign. More than 8 digits are refused even when
            // leading zeros would let the number fit.
            if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
                digits.size() > 8)
                malformed(lineNo, "bad dword value");
            data.setValue(key, name, RegistryValue::dword(number));
        } else {
            // Other types: keep the text, joining the lines continued with a trailing backslash.
            std::string other(line);
            while (!other.empty() && other.back() == '\\' && !text.empty()) {
                other.pop_back();
                size_t next = text.find('\n');
                std::string_view more = text.substr(0, next);
                text = next == std::string_view::npos ? std::string_view() : text.substr(next + 1);
                ++lineNo;
                if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
                other.append(trim(more));
            }
            if (other.empty()) malformed(lineNo, "empty value");
            data.setValue(key, name, RegistryValue{RegistryValue::Type::Other, std::move(other), 0});
        }
        current = data.find(key);
    }
    return data;
}

std::string RegistryData::serialize() const {
    std::string out(kHeader);
    out += "\n\n";
    for (const auto& key : keys_) {
        out += "[" + key.path + "]\n";
        for (const auto& [name, value] : key.values) {
            out += name.empty() ? std::string("@") : quote(name);
            out += '=';
            switch (value.type) {
                case RegistryValue::Type::String:
                    out += quote(value.text);
                    break;
                case RegistryValue::Type::Dword: {
                    char hex[9];
                    auto end = std::to_chars(hex, hex + 8, value.number, 16).ptr;
                    // Pads to eight digits: 4096 is 1000 in hex and is written as dword:00001000.
                    out += "dword:" + std::string(8 - (end - hex), '0') + std::string(hex, end);
                    break;
                }
                case RegistryValue::Type::Other:
                    out += value.text;
                    break;
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

}  // namespace kvz::os
