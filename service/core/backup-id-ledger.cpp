/*
 * Picks a per-minute backup id for a set of names and remembers which names each id went to, in
 * memory and in a small text file. handOut drives it under the mutex: the first call loads the
 * file, entries of past minutes are dropped, and minutes are tried from the current one onward
 * until an id fits. The whole record is then written back before the id is returned. Reader and
 * parse undo what appendText and serialize write, so the two sides must change together.
 */
#include "service/core/backup-id-ledger.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/file-util.h"
#include "platform/os/registry.h"
#include "service/core/backup-id.h"

namespace kestel {

namespace {

// The state file: this header line, then per id the line "<minute> <0|1> <length>:<id> <names>"
// and one line "<length>:<name>" per name. Lengths keep blanks and any other byte of a text intact.
constexpr std::string_view kHeader = "kestel backup ids 1\n";

// The length counts bytes and leaves out the colon: "ab c" becomes "4:ab c".
void appendText(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// Reads the state file's fields in order; any field that is not there makes the whole file void.
class Reader {
  public:
    explicit Reader(std::string_view text) : rest_(text) {}
    bool atEnd() const { return rest_.empty(); }
    std::optional<int64_t> number(char end) {
        int64_t value = 0;
        auto [after, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
        // Digits that run up to the end of the input are refused before the end character is
        // looked at, so nothing past the view is read.
        if (ec != std::errc() || after == rest_.data() + rest_.size() || *after != end) return std::nullopt;
        rest_.remove_prefix(static_cast<size_t>(after - rest_.data()) + 1);
        return value;
    }
    std::optional<std::string_view> text(char end) {
        const std::optional<int64_t> length = number(':');
        // The length must be less than what is left, not equal to it, as the end character still
        // has to follow: for "4:ab c " five bytes remain after the colon, and index 4 is the
        // closing blank.
        if (!length || *length < 0 || static_cast<uint64_t>(*length) >= rest_.size() ||
            rest_[static_cast<size_t>(*length)] != end)
            return std::nullopt;
        const std::string_view value = rest_.substr(0, static_cast<size_t>(*length));
        rest_.remove_prefix(value.size() + 1);
        return value;
    }

  private:
    // Only a view: the text must outlive the reader and the views that text() returns.
    std::string_view rest_;
};

std::time_t currentMinute() {
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    // The remainder is negative for times before the epoch; adding 60 and reducing again rounds
    // down on both sides: 125 gives 120, and -5 gives -60.
    return now - ((now % 60) + 60) % 60;
}

bool disjoint(const std::set<std::string>& taken, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (taken.count(name) != 0) return false;
    return true;
}

}  // namespace

BackupIdLedger::BackupIdLedger(std::string statePath) : path_(std::move(statePath)) {}

std::u16string BackupIdLedger::handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                                       bool appServer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) load();
    const std::time_t now = currentMinute();
    // Minutes past are never handed out again.
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.minute < now; });
    // If "a" is handed out twice within minute 600, the second call finds it taken there and moves
    // on to 660; a later "b" can still join 600.
    for (std::time_t minute = now;; minute += 60) {
        const std::u16string id = backupIdAt(prefix, minute);
        auto [at, fresh] = entries_.try_emplace(id);
        Entry& entry = at->second;
        // An id already present is shared only while the names do not overlap and at most one of
        // its hand-outs is for an application server. A fresh entry always passes, so no empty
        // entry stays behind.
        if (!fresh && ((appServer && entry.appServer) || !disjoint(entry.names, names))) continue;
        entry.minute = minute;
        entry.appServer = entry.appServer || appServer;
        entry.names.insert(names.begin(), names.end());
        save();
        return id;
    }
}

void BackupIdLedger::load() {
    // Set before reading, so a failed load is not tried again and cannot later mix with entries
    // handed out since.
    loaded_ = true;
    if (path_.empty()) return;
    std::optional<std::string> text;
    try {
        text = kvz::os::readWholeFile(path_);
    } catch (const std::exception& e) {
        std::cerr << "kestel: backup ids: " << e.what() << "; starting with none" << std::endl;
        return;
    }
    if (!text) return;
    if (!parse(*text, entries_)) {
        // parse fills the map as it reads, so a file damaged halfway leaves entries behind.
        entries_.clear();
        std::cerr << "kestel: backup ids: " << path_ << " is damaged; starting with none" << std::endl;
    }
}

// A std::exception from the write ends here, so handOut still returns its id.
void BackupIdLedger::save() {
    if (path_.empty()) return;
    try {
        kvz::os::replaceFile(path_, serialize(entries_), 0600);
        unsaved_ = false;
    } catch (const std::exception& e) {
        // Once, not at every backup, until a write succeeds again.
        if (!unsaved_)
            std::cerr << "kestel: backup ids: " << e.what() << "; kept in memory only" << std::endl;
        unsaved_ = true;
    }
}

bool BackupIdLedger::parse(const std::string& text, Entries& out) {
    // A text shorter than the header compares unequal too, so an empty file counts as damaged and
    // the substr below stays in range.
    if (text.compare(0, kHeader.size(), kHeader) != 0) return false;
    Reader in(std::string_view(text).substr(kHeader.size()));
    while (!in.atEnd()) {
        const std::optional<int64_t> minute = in.number(' ');
        const std::optional<int64_t> kind = minute ? in.number(' ') : std::nullopt;
        const std::optional<std::string_view> id = kind ? in.text(' ') : std::nullopt;
        const std::optional<int64_t> count = id ? in.number('\n') : std::nullopt;
        // Each field is read only when the one before was found, so a missing count stands for a
        // failure in any of them, and kind is known to be set once count is.
        if (!count || (*kind != 0 && *kind != 1) || *count < 0) return false;
        Entry& entry = out[kvz::fromMultibyte(*id)];
        entry.minute = static_cast<std::time_t>(*minute);
        entry.appServer = *kind == 1;
        for (int64_t i = 0; i < *count; ++i) {
            const std::optional<std::string_view> name = in.text('\n');
            if (!name) return false;
            entry.names.emplace(*name);
        }
    }
    return true;
}

// An entry of minute 600 with id "X1" and names "a" and "bc" becomes "600 0 2:X1 2", then "1:a"
// and "2:bc" on their own lines.
std::string BackupIdLedger::serialize(const Entries& entries) {
    std::string out(kHeader);
    for (const auto& [id, entry] : entries) {
        out += std::to_string(static_cast<int64_t>(entry.minute));
        out += entry.appServer ? " 1 " : " 0 ";
        appendText(out, kvz::toMultibyte(id));
        out += ' ';
        out += std::to_string(entry.names.size());
        out += '\n';
        for (const std::string& name : entry.names) {
            appendText(out, name);
            out += '\n';
        }
    }
    return out;
}

std::string backupIdStatePath() {
    const std::filesystem::path registry(kvz::os::Registry::defaultPath());
    return (registry.parent_path() / "kestel-backup-ids").string();
}

BackupIdLedger& backupIdLedger() {
    static BackupIdLedger* instance = new BackupIdLedger(backupIdStatePath());  // used until the end
    return *instance;
}

}  // namespace kestel
