/*
 * Hands out backup ids so that each is greater than the ids of its prefix known from memory, the
 * state file and the storage servers. handOut works on a copy of the entries: it merges the file
 * into it, prunes it, lets choose find the id, writes the file and only then replaces the shared
 * entries. The mutex keeps threads apart, the locked file other processes. With an empty path
 * there is no file and memory alone is the record.
 */
#include "storage/run/backup-id-ledger.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/locked-file.h"
#include "platform/os/os-error.h"
#include "platform/os/registry.h"
#include "storage/run/backup-id.h"

namespace kestel {

namespace {

// The state file: this header line, then per id the line "<handed out> <0|1> <length>:<id> <names>"
// and one line "<length>:<name>" per name. Lengths keep blanks and any other byte of a text intact.
constexpr std::string_view kHeader = "kestel backup ids 1\n";

// The length counts bytes, not characters: "ab c" is written as "4:ab c".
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
        // The end character must be there, so a text cut off after its digits is refused. With end
        // ' ', "12 x" gives 12 and leaves "x". A minus sign is accepted, so callers check the
        // range themselves.
        if (ec != std::errc() || after == rest_.data() + rest_.size() || *after != end) return std::nullopt;
        rest_.remove_prefix(static_cast<size_t>(after - rest_.data()) + 1);
        return value;
    }
    std::optional<std::string_view> text(char end) {
        const std::optional<int64_t> length = number(':');
        // The length must be below what is left, because the end character follows the text; this
        // test also has to come before the indexing. The view returned points into the text being
        // parsed and is valid only as long as that is.
        if (!length || *length < 0 || static_cast<uint64_t>(*length) >= rest_.size() ||
            rest_[static_cast<size_t>(*length)] != end)
            return std::nullopt;
        const std::string_view value = rest_.substr(0, static_cast<size_t>(*length));
        rest_.remove_prefix(value.size() + 1);
        return value;
    }

  private:
    std::string_view rest_;
};

// No id of the format is left to hand out.
class IdsExhausted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a failed step of the hand-out did to the record, as its message says it.
std::string reasonOf(const kvz::os::OsError& e, const char* step) {
    // Each reason continues a sentence that begins with the record's path, and step is a
    // participle: ENOSPC with "written" gives "cannot be written: its file system is full".
    switch (e.code()) {
        case EISDIR:
            return "is a folder";
        case ELOOP:
            return "is a symbolic link";
        case EINVAL:
            return "is not a regular file";
        case ETIMEDOUT:
            return "is locked by another process for longer than " +
                   std::to_string(BackupIdLedger::kLockWait.count() / 1000) + " s";
        case ENOSPC:
        case EDQUOT:
            return std::string("cannot be ") + step + ": its file system is full";
        case EROFS:
            return std::string("cannot be ") + step + ": its file system is read-only";
        default:
            return std::string("cannot be ") + step + ": " + kvz::os::systemErrorText(e.code());
    }
}

}  // namespace

BackupIdLedger::BackupIdLedger(std::string statePath) : path_(std::move(statePath)) {}

std::u16string BackupIdLedger::handOut(const std::u16string& prefix, const std::vector<std::string>& names,
                                       bool appServer, const StoredBackupIds& stored) {
    const std::string where = path_.empty() ? std::string("in memory") : path_;
    // Both refusals on behalf of the servers come before the mutex and the file are touched. They
    // alone pass true as the third argument.
    if (!stored.refusal.empty()) throw BackupIdRecordError(where, stored.refusal, true);
    // A server that was not asked may hold ids the record does not: no record can show otherwise.
    if (!stored.unasked.empty()) {
        std::string servers;
        for (const std::string& name : stored.unasked) servers += (servers.empty() ? "" : ", ") + name;
        const bool one = stored.unasked.size() == 1;
        throw BackupIdRecordError(where,
                                  std::string(one ? "server " : "servers ") + servers +
                                      " of the job could not be asked for " + (one ? "its" : "their") +
                                      " ids (" + (one ? "its check" : "their checks") + " failed)",
                                  true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    Entries entries = entries_;  // taken over only once the record holds the new id
    // Declared outside the try block so that the file stays held from reading to rewriting. Were
    // it let go in between, two processes could read the same record and choose the same id.
    std::optional<kvz::os::LockedFile> record;
    if (!path_.empty()) {
        try {
            // A missing folder is made, as the registry makes its own; a missing file then follows.
            const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
            std::error_code made;
            // The error-code form does not throw a filesystem error; a failure becomes an OsError
            // and is worded like a failed open. A folder that already exists is no error.
            if (!folder.empty()) std::filesystem::create_directories(folder, made);
            if (made) throw kvz::os::OsError(made.value(), "cannot create " + folder.string());
            record.emplace(kvz::os::LockedFile::open(path_, 0600, kLockWait));
        } catch (const kvz::os::OsError& e) {
            throw BackupIdRecordError(path_, reasonOf(e, "opened"));
        }
        record->removeLeftTemporaries();
        std::string text;
        try {
            text = record->read();
        } catch (const kvz::os::OsError& e) {
            throw BackupIdRecordError(path_, reasonOf(e, "read"));
        }
        Entries recorded;
        // An empty file is a new record. Any other text that does not parse ends the call before
        // replace, so a damaged file is not overwritten.
        if (!text.empty() && !parse(text, recorded))
            throw BackupIdRecordError(path_, "is damaged; it is kept as it is");
        // Memory is joined with the file, not replaced by it, so ids this process handed out still
        // count if the file was removed meanwhile.
        merge(entries, std::move(recorded));
    }
    prune(entries, now);
    std::u16string id;
    try {
        id = choose(entries, prefix, stored.newest, now);
    } catch (const IdsExhausted& e) {
        throw BackupIdRecordError(where, e.what());
    }
    Entry& entry = entries[id];
    entry.handedOut = std::max(entry.handedOut, now);
    entry.appServer = entry.appServer || appServer;
    entry.names.insert(names.begin(), names.end());
    // The write comes before the entries are taken over: if it fails, memory stays unchanged and
    // the id is not given out.
    if (record) {
        try {
            record->replace(serialize(entries), 0600);
        } catch (const kvz::os::OsError& e) {
            throw BackupIdRecordError(path_, reasonOf(e, "written"));
        }
    }
    entries_ = std::move(entries);
    return id;
}

std::u16string BackupIdLedger::choose(const Entries& entries, const std::u16string& prefix,
                                      const std::optional<std::u16string>& stored, std::time_t now) {
    // The id of the current minute is preferred; if it is not above the greatest known one, the
    // successor of that is taken. Of two calls in one minute, the first gets the minute's id, and
    // the second finds it as floor and gets what backupIdAfter gives. A clock set back ends in the
    // same branch, so ids keep rising.
    const std::u16string lead = backupIdLead(prefix);
    // The greatest id of the prefix the record or the servers hold, whatever it was handed out for.
    const std::u16string* floor = nullptr;
    // Keeps a pointer, not a copy, so entries and stored must stay unchanged until the end of the
    // function. Ids with another lead are passed over.
    auto consider = [&](const std::u16string& id) {
        if (id.compare(0, lead.size(), lead) != 0) return;
        if (floor == nullptr || id > *floor) floor = &id;
    };
    for (const auto& entry : entries) consider(entry.first);
    if (stored) consider(*stored);
    const std::u16string current = backupIdAt(prefix, now);
    // An id whose stamp does not have the format's length is not handed out.
    if (current.size() == lead.size() + kBackupIdStampLength && (floor == nullptr || current > *floor))
        return current;
    if (floor != nullptr) {
        const std::optional<std::u16string> after = backupIdAfter(prefix, *floor);
        if (after && *after > *floor) return *after;
        // Compares addresses, not texts. When the record and a server hold the same id, the
        // record's was considered first and stays the floor, so the message names the record.
        const bool fromStore = stored && floor == &*stored;
        throw IdsExhausted(
            std::string(fromStore ? "cannot follow the storage servers' id " : "holds the id ") +
            kvz::toMultibyte(*floor) + ", after which the format of backup ids has none left");
    }
    // Reached only without a floor, when the current id itself has the wrong length.
    throw IdsExhausted("cannot give the id of " + kvz::toMultibyte(current) +
                       ": it is beyond the format of backup ids");
}

void BackupIdLedger::merge(Entries& into, Entries&& recorded) {
    for (auto& [id, entry] : recorded) {
        Entry& mine = into[id];
        // The later time wins and the flag, once set, stays, so the order of merging does not
        // matter for them.
        mine.handedOut = std::max(mine.handedOut, entry.handedOut);
        mine.appServer = mine.appServer || entry.appServer;
        mine.names.merge(entry.names);
    }
}

void BackupIdLedger::prune(Entries& entries, std::time_t now) {
    // The minute as the ids' last characters give it: "YYMMDDhhmm".
    const std::u16string minute = backupIdAt(u"", now).substr(6);
    // An entry goes only if its stamp lies before the current minute and it was handed out longer
    // than kKept ago. At 2405011200 an id ending in 2405011205 stays whatever its age: choose
    // needs it as floor, since the current id would be smaller. An old id ending in 2404011200 can
    // go, because the current one is above it anyway.
    std::erase_if(entries, [&](const auto& item) {
        const std::u16string& id = item.first;
        // The size test comes first because the subtraction would wrap for an id shorter than the
        // stamp; such an id counts as behind.
        const bool behind =
            id.size() < minute.size() || id.compare(id.size() - minute.size(), minute.size(), minute) < 0;
        return behind && item.second.handedOut + kKept.count() < now;
    });
}

bool BackupIdLedger::parse(const std::string& text, Entries& out) {
    if (text.compare(0, kHeader.size(), kHeader) != 0) return false;
    Reader in(std::string_view(text).substr(kHeader.size()));
    while (!in.atEnd()) {
        // Each field is read only if the one before it was there, so testing count covers all
        // four.
        const std::optional<int64_t> handedOut = in.number(' ');
        const std::optional<int64_t> kind = handedOut ? in.number(' ') : std::nullopt;
        const std::optional<std::string_view> id = kind ? in.text(' ') : std::nullopt;
        const std::optional<int64_t> count = id ? in.number('\n') : std::nullopt;
        if (!count || (*kind != 0 && *kind != 1) || *count < 0) return false;
        Entry& entry = out[kvz::fromMultibyte(*id)];
        entry.handedOut = static_cast<std::time_t>(*handedOut);
        entry.appServer = *kind == 1;
        for (int64_t i = 0; i < *count; ++i) {
            const std::optional<std::string_view> name = in.text('\n');
            // A count larger than the names present ends here. The entries read so far remain in
            // out, so a caller must discard it on false.
            if (!name) return false;
            entry.names.emplace(*name);
        }
    }
    return true;
}

// Writes what parse reads. An entry handed out at 900 for the application server, with id "ab" and
// the name "x y", gives the line "900 1 2:ab 1" and then the line "3:x y".
std::string BackupIdLedger::serialize(const Entries& entries) {
    std::string out(kHeader);
    for (const auto& [id, entry] : entries) {
        out += std::to_string(static_cast<int64_t>(entry.handedOut));
        out += entry.appServer ? " 1 " : " 0 ";
        // Converted first, so that the length is that of the bytes written.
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
    // The record lies beside the registry file and so moves with the registry's default path.
    return (registry.parent_path() / "kestel-backup-ids").string();
}

BackupIdLedger& backupIdLedger() {
    // One ledger serves the whole process, so its callers share one mutex and one set of entries.
    // It is not destroyed at exit, when other static objects may still call it.
    static BackupIdLedger* instance = new BackupIdLedger(backupIdStatePath());  // used until the end
    return *instance;
}

}  // namespace kestel
