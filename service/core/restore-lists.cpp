// The inquire, restore and delete lists: reading them, keeping the newest backup of every object
// the library reports (and the older ones a request names), choosing the copy to restore and
// handing restore requests out.
#include <algorithm>

#include "framework/log/function-trace.h"
#include "framework/text/format.h"
#include "framework/text/list-names.h"
#include "framework/text/wide.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "storage/run/request-limits.h"

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

// A request with this id wants the newest backup of its file, whichever that is; genrestorelist()
// looks it up among the inquired objects.
constexpr std::u16string_view kAnyBackup = u"#NULL";

bool restorable(const Fileinfo& record) {
    return record.state == STATE_NEW || record.state == STATE_WAITING_RESTORE;
}

// Orders restore entries by backup (prefix and time stamp) and then by stored object.
std::string sortKey(const Fileinfo& record) {
    // The id is cut or padded to 16 characters and the sequence gets leading zeros, so plain
    // string comparison orders the keys: "0009" comes before "0010".
    return kvz::format("%16.16s %04d", kvz::narrow(record.getShortBID()), record.sequence);
}

// An empty name stays empty instead of being resolved against the working directory.
std::u16string wideName(std::string_view name, const std::u16string& workdir) {
    return name.empty() ? std::u16string() : kvz::fromMultibyte(absoluteName(std::string(name), workdir));
}

void trimBlanks(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
}

// The text between the quote at `pos` and the next quote; empty (and pos at the end) when the
// quote is not closed. pos ends behind the closing quote.
std::string_view quoted(std::string_view text, size_t& pos) {
    // With text "a b" in quotes and pos 0, the closing quote is at 4, so the result is a b and pos
    // becomes 5.
    const size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) {
        pos = text.size();
        return {};
    }
    const std::string_view inside = text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    return inside;
}

// Reads a list file line by line: each line with a leading backup id goes to `add`
// (the line, the position behind the id, the id), which says whether it counted. -1 after
// ZUQ1210E when the file cannot be read.
template <class Add>
int32_t readListFile(Para& para, const std::u16string& name, Add add) {
    // Set before the open, so the parameter names the list even when it cannot be read.
    para.parameter.in_file = name;
    LineReader list(localName(name));
    if (!list.isOpen()) {
        para.report(jobMessage(Kind::Stop, zuq::ZUQ1210E, name));
        return -1;
    }
    int32_t count = 0;
    for (std::string line; list.next(line);) {
        size_t pos = 0;
        const std::string_view bid = nextWord(line, pos);
        // Lines without a leading id, such as blank ones, are skipped and not counted.
        if (bid.empty()) continue;
        if (add(line, pos, bid)) ++count;
    }
    // Counts the lines that add accepted; a failed open leaves the old number in place.
    para.num_objects = count;
    return count;
}

}  // namespace

int32_t Para::readrestorefile(const std::u16string& name) {
    return readListFile(*this, name, [&](const std::string& line, size_t pos, std::string_view bid) {
        auto record = std::make_unique<Fileinfo>();
        record->setBID(kvz::fromMultibyte(bid));
        record->setfilename(wideName(kvz::listName(line, pos), workdir));
        addFileinfo(std::move(record));
        return true;
    });
}

// Lines hold an id, an object and optionally a target folder. Without quotes both are single
// words; names with blanks need quotes. Here the answer of addFileinfo() decides whether the line
// counts, whereas readrestorefile() counts the line in any case.
int32_t Para::readrestoretargetfile(const std::u16string& name) {
    return readListFile(*this, name, [&](const std::string& line, size_t pos, std::string_view bid) {
        std::string_view rest = std::string_view(line).substr(pos);
        trimBlanks(rest);
        std::string_view object, target;
        const size_t quote = rest.find('"');
        if (quote != std::string_view::npos) {
            size_t at = 0;
            if (quote == 0) {
                object = quoted(rest, at);
            } else {
                // Only the target is quoted: for /a/b "/t x" the object is the text before the
                // quote at 5, less its trailing blank. at stays on that quote, so the search below
                // finds it again and yields /t x.
                object = rest.substr(0, quote);
                while (!object.empty() && object.back() == ' ') object.remove_suffix(1);
                at = quote;
            }
            size_t next = rest.find('"', at);
            if (next != std::string_view::npos) target = quoted(rest, next);
        } else {
            size_t at = 0;
            object = nextWord(rest, at);
            target = nextWord(rest, at);
        }
        auto record = std::make_unique<Fileinfo>();
        record->setBID(kvz::fromMultibyte(bid));
        record->setfilename(wideName(object, workdir));
        // Unlike the object name, the target is taken as written and not resolved against workdir.
        record->setTargetname(kvz::fromMultibyte(target));
        return addFileinfo(std::move(record));
    });
}

int32_t Para::readdeletefile(const std::u16string& name) {
    bool told = false;  // a line that names a file after its id: said once
    return readListFile(*this, name, [&](const std::string& line, size_t pos, std::string_view bid) {
        std::string_view rest = std::string_view(line).substr(pos);
        trimBlanks(rest);
        // A delete works on whole backup ids, so further text on the line is ignored; the message
        // shows the first such line.
        if (!rest.empty() && !told) {
            told = true;
            report(jobMessage(Kind::Info, zuq::ZUQ1233I, name, kvz::fromMultibyte(line)));
        }
        auto record = std::make_unique<Fileinfo>();
        record->setBID(kvz::fromMultibyte(bid));
        addFileinfo(std::move(record));
        return true;
    });
}

// Builds the one request of a restore that has no list file: the stub name made from the
// description, in any backup.
void Para::gendummyrestorefile() {
    auto record = std::make_unique<Fileinfo>();
    record->setfilename(stubName(description, StubCaller::Library));
    record->setBID(std::u16string(kAnyBackup));
    record->size = 0;
    if (log) OKR_TRACE_LINE(50, log.get(), "Para::gendummyrestorefile", u"restore: " + record->getfilename());
    addFileinfo(std::move(record));
    num_objects = 1;
}

// Fills one slot per request with the id, name and target to inquire about. "#NULL" is not a real
// id, so the backup id prefix goes out in its place.
int32_t Para::getInquireList(std::vector<Fileinfo>& slots) const {
    slots.assign(backup_list.size(), Fileinfo());
    for (size_t i = 0; i < backup_list.size(); ++i) {
        const Fileinfo& entry = *backup_list[i];
        const std::u16string bid = entry.getShortBID();
        slots[i].setBID(bid == kAnyBackup ? parameter.bidprefix : bid);
        slots[i].setfilename(entry.getfilename());
        slots[i].setTargetname(entry.getTargetname());
    }
    return static_cast<int32_t>(slots.size());
}

// Slots carry the id alone, passed on unchanged.
int32_t Para::getDeleteList(std::vector<Fileinfo>& slots) const {
    slots.assign(backup_list.size(), Fileinfo());
    for (size_t i = 0; i < backup_list.size(); ++i) slots[i].setBID(backup_list[i]->getShortBID());
    return static_cast<int32_t>(slots.size());
}

// Takes one object the library reported. False means a null record or one already listed; a record
// dropped as outdated still gives true. Records with the same name and the same id are further
// copies and stay side by side.
bool Para::addInquiredObject(std::unique_ptr<Fileinfo> record) {
    if (!record) return false;
    for (const auto& entry : inquire_list) {
        if (entry->equals(*record)) return false;
    }
    // Taken before the filtering below, so a record that is then dropped still counts towards the
    // copy range. genrestorelist() copes with objects that have no copy numbered min_copy.
    min_copy = std::min(min_copy, record->copy);
    max_copy = std::max(max_copy, record->copy);
    // The newest backup of a name serves "#NULL"; an older one stays only when a request names it.
    const auto named = [this](const Fileinfo& entry) {
        return std::any_of(backup_list.begin(), backup_list.end(),
                           [&](const std::unique_ptr<Fileinfo>& r) { return r->sameObject(entry); });
    };
    const std::u16string bid = record->getShortBID();
    for (auto it = inquire_list.begin(); it != inquire_list.end();) {
        if ((*it)->getfilename() != record->getfilename()) {
            ++it;
            continue;
        }
        const std::u16string listed = (*it)->getShortBID();
        // Ids are compared as text. If ids ending in 01 and 02 arrive for one file and no request
        // names the first, 02 remains in either order of arrival: it erases 01 here, or 01 is
        // refused below.
        if (listed < bid && !named(**it)) {
            it = inquire_list.erase(it);
            continue;
        }
        if (listed > bid && !named(*record)) return true;  // an older backup: dropped
        ++it;
    }
    inquire_list.push_back(std::move(record));
    return true;
}

// Joins the requests with the inquired objects into restore_list, then makes one copy of an object
// active and parks the others as reserves for getInactiveRedolog(). It needs the inquiry to be
// finished, because min_copy and the newest ids come from it.
int32_t Para::genrestorelist() {
    for (const auto& requested : backup_list) {
        std::u16string wanted = requested->getShortBID();
        if (wanted == kAnyBackup) {
            // Any backup: the newest of the name's inquired ones.
            wanted.clear();
            // If nothing was inquired under this name, the loop below matches nothing either and
            // the request adds no entry.
            for (const auto& inquired : inquire_list) {
                if (inquired->getfilename() == requested->getfilename())
                    wanted = std::max(wanted, inquired->getShortBID());
            }
        }
        for (const auto& inquired : inquire_list) {
            if (inquired->getfilename() != requested->getfilename()) continue;
            if (wanted != inquired->getShortBID()) continue;
            // A copy, because one inquired object can serve several requests, each with its own
            // target.
            auto entry = std::make_unique<Fileinfo>(*inquired);
            entry->setTargetname(requested->getTargetname());
            entry->state = STATE_WAITING_RESTORE;
            {
                JobLock lock(job_mutex);
                total_bytes += entry->size;
            }
            addRestoreinfo(std::move(entry));
        }
    }

    // Prefers the lowest copy number seen. With copies 1 and 2 of a file, copy 1 waits for restore
    // and copy 2 is parked.
    int32_t number = 1;
    for (auto& entry : restore_list) {
        if (entry->copy == min_copy) {
            entry->state = STATE_WAITING_RESTORE;
            entry->number = number++;
        } else {
            entry->state = STATE_PARKED;
        }
    }

    // The copies of one object: the same name in the same backup.
    auto sameObject = [this](const Fileinfo& x, auto&& test) {
        for (auto& other : restore_list) {
            if (other->sameObject(x) && test(*other)) return true;
        }
        return false;
    };
    // Covers objects that lack the preferred copy. If one exists only as copies 2 and 3 while
    // min_copy is 1, the first in the list is activated; the other then finds an active copy and
    // stays parked. Parked copies take the number of the active one, so a later switch keeps the
    // numbering.
    for (auto& x : restore_list) {
        if (x->state == STATE_PARKED) {
            // The first parked copy of an object without an active copy becomes active.
            if (!sameObject(*x, [](const Fileinfo& o) { return o.state != STATE_PARKED; }))
                x->state = STATE_WAITING_RESTORE;
        }
        if (x->state == STATE_WAITING_RESTORE) {
            for (auto& other : restore_list) {
                if (other->sameObject(*x) && other->state == STATE_PARKED) other->number = x->number;
            }
        }
    }

    // Counted afresh, since the sum so far includes parked copies: a 100 byte file held twice
    // counts as one object of 100 bytes.
    total_bytes = 0;
    num_objects = 0;
    for (const auto& entry : restore_list) {
        if (entry->state != STATE_WAITING_RESTORE) continue;
        ++num_objects;
        total_bytes += entry->size;
    }
    return 0;
}

void Para::addRestoreinfo(std::unique_ptr<Fileinfo> record) {
    if (!record) return;
    const std::string key = sortKey(*record);
    // Inserting before the first greater key keeps the list sorted and leaves equal keys in order
    // of arrival.
    auto at = std::find_if(restore_list.begin(), restore_list.end(),
                           [&](const std::unique_ptr<Fileinfo>& e) { return sortKey(*e) > key; });
    restore_list.insert(at, std::move(record));
}

// Fills slots for one request and returns how many were used; 0 means the job is stopping, there
// are no slots, or nothing can be handed out now. A request covers one stored object, meaning one
// backup id and one sequence, so the first entry found fixes both for the rest.
int32_t Para::getNextRestoreFiles(std::span<Fileinfo> slots, std::u16string& server, int32_t session,
                                  int32_t index) {
    if (stop_sent) return 0;
    // -1 stands for the job's current stream.
    if (index == -1) index = stream_index;
    const int32_t limit =
        static_cast<int32_t>(std::min<int64_t>(kMaxObjectsPerRequest, static_cast<int64_t>(slots.size())));
    if (limit == 0) return 0;
    // Two backups of one file restored into one folder are never written at the same time.
    auto handable = [this](const Fileinfo& e) {
        // Entries handed out earlier in this same call are already in restore, so they block a
        // clash within the request too.
        return restorable(e) && std::none_of(restore_list.begin(), restore_list.end(), [&e](const auto& o) {
                   return o->state == STATE_IN_RESTORE && o->getfilename() == e.getfilename() &&
                          o->getTargetname() == e.getTargetname();
               });
    };
    auto first = std::find_if(restore_list.begin(), restore_list.end(),
                              [&](const std::unique_ptr<Fileinfo>& e) { return handable(*e); });
    if (first == restore_list.end()) return 0;

    const std::time_t now = nowSeconds();
    // Marks the list entry as in restore and fills the caller's slot in one go. The entry
    // remembers session, start time and stream index.
    auto handOut = [&](Fileinfo& entry, Fileinfo& slot) {
        entry.state = STATE_IN_RESTORE;
        entry.start_time = now;
        entry.session = session;
        const std::u16string shortBid = entry.getShortBID();
        slot.setBID(shortBid == kAnyBackup ? parameter.bidprefix : entry.getBID());
        slot.session = session;
        slot.number = entry.number;
        slot.copy = entry.copy;
        slot.request_index = index;
        slot.setfilename(entry.getfilename());
        slot.size = entry.size;
        slot.setTargetname(entry.getTargetname());
        slot.setServer(entry.getServer());
        entry.request_index = index;
    };

    Fileinfo& e = **first;
    handOut(e, slots[0]);
    server = e.getServer();
    const int32_t sequence = e.sequence;
    const std::u16string bid = e.getShortBID();
    int32_t count = 1;
    for (auto it = std::next(first); it != restore_list.end() && count < limit; ++it) {
        Fileinfo& f = **it;
        // Entries that do not fit keep their state and remain available to a later call.
        if (f.sequence != sequence || f.getShortBID() != bid || !handable(f)) continue;
        // A request restores each stored object once: the same file into another folder goes
        // with a later request.
        const auto taken = slots.first(static_cast<size_t>(count));
        // handable() alone would let such an entry through, because its target differs.
        if (std::any_of(taken.begin(), taken.end(),
                        [&f](const Fileinfo& t) { return t.getfilename() == f.getfilename(); }))
            continue;
        handOut(f, slots[static_cast<size_t>(count)]);
        ++count;
    }
    return count;
}

// Finds a replacement after a copy was lost and returns the copy number now in use, or 0 when no
// parked copy of the object is left. The switch applies to the whole list, so the other objects
// move to the same copy where they have it.
int32_t Para::getInactiveRedolog(const Fileinfo& lost) {
    auto parked = std::find_if(
        restore_list.begin(), restore_list.end(),
        [&](const std::unique_ptr<Fileinfo>& e) { return e->sameObject(lost) && e->state == STATE_PARKED; });
    if (parked == restore_list.end()) return 0;
    const int32_t copy = (*parked)->copy;
    // 0 already means "none" to the caller, so a copy numbered 0 cannot be offered.
    if (copy == 0) return 0;
    // The lost copy itself is parked, so an earlier call has already switched. If copy 1 failed
    // for two sessions, the first call moves the list to copy 2, and the second finds copy 1
    // parked here and gets 2 without switching again.
    if (copy == lost.copy) {
        for (const auto& e : restore_list) {
            if (e->sameObject(lost) && (e->state == STATE_WAITING_RESTORE || e->state == STATE_IN_RESTORE))
                return e->copy;
        }
    }
    for (auto& x : restore_list) {
        if (x->state != STATE_WAITING_RESTORE && x->state != STATE_IN_RESTORE) continue;
        // An entry that already is of the new copy stays as it is.
        if (x->copy == copy) continue;
        // An object without a usable entry of the new copy keeps its present one active.
        for (auto& y : restore_list) {
            if (y->sameObject(*x) && y->copy == copy && y->state != STATE_LOST) {
                // The pair only gets interim marks here; the last loop turns them into the final
                // states once all swaps are chosen.
                y->state = STATE_TO_RESTORE;
                x->state = STATE_TO_PARK;
                break;
            }
        }
    }
    for (auto& e : restore_list) {
        if (e->state == STATE_TO_PARK)
            e->state = STATE_PARKED;
        else if (e->state == STATE_TO_RESTORE)
            e->state = STATE_WAITING_RESTORE;
    }
    return copy;
}

// With version 7 and a maximum of 5 the result is 2; with 3 and 5 the difference is negative and 0
// is returned.
int32_t Para::getDelVersion() const {
    const int32_t version = parameter.akt_version - parameter.max_versions;
    return version > 0 ? version : 0;
}

}  // namespace kestel
