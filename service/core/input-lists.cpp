// The backup input list, the manual sorting file, the disk list with its reader counts and the
// ordering of the object list by size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/log/function-trace.h"
#include "framework/text/list-names.h"
#include "framework/text/wide.h"
#include "service/core/list-reading.h"
#include "service/core/para.h"
#include "service/core/vornserver.h"
#include "storage/run/request-limits.h"

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

// The catalog number of the log line that names an object that cannot be read.
constexpr int32_t kUnreadableObjectLine = 150;

// The first word of a backup-list line: a quoted name runs to the next quote or tab.
std::string_view backupListName(std::string_view line) {
    size_t pos = 0;
    return kvz::listName(line, pos);
}

// The leading number of a word as the C library's text-to-integer conversion reads it, kept in
// a range where 100000 can be added.
int32_t leadingNumber(const std::string& word) {
    // Text without leading digits gives 0 and "12x" gives 12. A value beyond the range is clamped,
    // so the largest result plus 100000 is exactly INT32_MAX.
    const long long value = std::strtoll(word.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN + 100000LL, INT32_MAX - 100000LL));
}

}  // namespace

// Answers the number of records accepted into backup_list, or -1 when the list file cannot be
// opened. Unreadable names, directories, refused names and duplicates are left out of the count
// but do not end the reading.
int32_t Para::readbackupfile(const std::u16string& name) {
    if (parameter.db == DB_BACKINT && parameter.bi_caller == CALLER_BRBACKUP &&
        parameter.bi_request == REQUEST_NEW) {
        drive_map.read();
        // The disks go in before the sort file is read, because addDiskGroup keeps the first entry
        // of a name and numbers new groups after the disks already listed.
        group_list.clear();
        drive_map.getDisks(group_list);
        readsortfile();
    }
    parameter.in_file = name;
    if (log) OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::readbackupfile", u"opening inputfile: " + name);

    LineReader list(localName(name));
    if (!list.isOpen()) {
        report(jobMessage(Kind::Stop, zuq::ZUQ1210E, name));
        return -1;
    }

    double total = 0;
    int32_t count = 0;
    auto take = [&](std::unique_ptr<Fileinfo> record) {
        // The size is copied first because the move gives the record away. Only accepted records
        // add to the total and the count, so both leave duplicates out.
        const double size = record->size;
        if (addFileinfo(std::move(record))) {
            total += size;
            ++count;
        }
    };
    for (std::string line; list.next(line);) {
        const std::string_view word = backupListName(line);
        if (word.empty()) continue;
        const std::string file = absoluteName(std::string(word), workdir);
        struct stat status {};
        if (::access(file.c_str(), R_OK) != 0 || ::stat(file.c_str(), &status) != 0) {
            const std::u16string wide = kvz::fromMultibyte(file);
            report(jobMessage(Kind::Error, zuq::ZUQ1209E, wide));
            report({Kind::Info, "", kUnreadableObjectLine, wide});
            continue;
        }
        // An entry that cannot be saved gets its own line; the others go on.
        if (S_ISDIR(status.st_mode)) {
            report(jobMessage(Kind::Error, zuq::ZUQ1207E));
            report({Kind::Info, "", kUnreadableObjectLine, kvz::fromMultibyte(file)});
            continue;
        }
        // A name that no list line can carry is saved by none, since none could restore it.
        const std::optional<std::string> refusal = savedNameRefusal(
            kvz::fromMultibyte(file), parameter.db == DB_BACKINT ? StubCaller::Backint : StubCaller::Library);
        if (refusal) {
            const std::u16string wide = kvz::fromMultibyte(file);
            report(jobMessage(Kind::Error, zuq::ZUQ5010E, wide, kvz::fromMultibyte(*refusal)));
            report({Kind::Info, "", kUnreadableObjectLine, wide});
            continue;
        }
        // Only a regular file has a size that counts; a device or pipe is listed with 0 bytes.
        const double size = S_ISREG(status.st_mode) ? static_cast<double>(status.st_size) : 0.0;
        if (parameter.bi_caller == CALLER_BRARCHIVE) {
            // One record per copy, each with the full size: with redologs at 2, a 10-byte file
            // adds 20 bytes when both records are accepted.
            for (int32_t copy = 1; copy <= parameter.redologs; ++copy) {
                auto record = std::make_unique<Fileinfo>();
                record->setfilename(kvz::fromMultibyte(file));
                record->size = size;
                record->state = STATE_WAITING_BACKUP;
                record->number = count + 1;
                record->copy = copy;
                take(std::move(record));
            }
        } else {
            auto record = std::make_unique<Fileinfo>(file, drive_map, status);
            record->size = size;
            record->state = STATE_WAITING_BACKUP;
            record->number = count + 1;
            take(std::move(record));
        }
    }

    // An empty result passes -1 as the last index, and the sort then does nothing. The numbers
    // given while reading follow the order of the list file, so they are set anew below, from 1
    // for the largest object.
    sortObjectsBySize(0, count - 1);
    total_bytes = total;
    num_objects = count;
    int32_t position = 0;
    for (auto& record : backup_list) record->number = ++position;
    if (parameter.manual_sorting && parameter.bi_caller == CALLER_BRBACKUP &&
        parameter.bi_request == REQUEST_NEW)
        applySortFile();
    // Must follow applySortFile, which replaces the disks of the records; marked earlier, the
    // flags would belong to the old disks and the sort groups would get no readers.
    markUsedDisks();
    return count;
}

// Takes ownership in every case: a null record or a duplicate answers false, and the duplicate is
// destroyed with the parameter. Callers count only on true. The whole list is searched for each
// new record.
bool Para::addFileinfo(std::unique_ptr<Fileinfo> record) {
    if (!record) return false;
    // A restore list may ask for one file into several folders: each of those is a request.
    for (const auto& listed : backup_list) {
        if (listed->equals(*record) && listed->getTargetname() == record->getTargetname()) return false;
    }
    if (log) {
        const int32_t f = parameter.bi_function;
        const bool other = parameter.bi_caller == CALLER_BRARCHIVE || f == FUNCTION_INQUIRE ||
                           f == FUNCTION_INQUIRE_DETAIL || f == FUNCTION_DELETE;
        OKR_TRACE_LINE(
            LOG__DEBUG, log.get(), "Para::addFileinfo",
            (other ? u"archive/inquire/inquire_detail/delete: " : u"backup: ") + record->getfilename());
    }
    backup_list.push_back(std::move(record));
    return true;
}

// Lists a single zero-size record that carries the description as its name, without looking at the
// file system.
void Para::gendummybackupfile() {
    auto record = std::make_unique<Fileinfo>();
    record->setfilename(description);
    record->size = 0;
    addFileinfo(std::move(record));
    num_objects = 1;
}

// Each line holds a name and an optional group number. Answers 0 when manual sorting is off or the
// file was read, and -1 when it cannot be opened. Only a '#' in the first column makes a comment
// line.
int32_t Para::readsortfile() {
    if (!parameter.manual_sorting) return 0;
    LineReader file(localName(parameter.sortfile));
    if (!file.isOpen()) {
        report(jobMessage(Kind::Stop, zuq::ZUQ1210E, parameter.sortfile));
        return -1;
    }
    for (std::string line; file.next(line);) {
        if (!line.empty() && line.front() == '#') continue;
        size_t pos = 0;
        const std::string_view name = nextWord(line, pos);
        if (name.empty()) continue;
        const std::string_view number = nextWord(line, pos);
        // A written 5 becomes group 100005, which addDiskGroup leaves out when it looks for the
        // highest disk number below 10000. A name without a number gets group 0.
        const int32_t group = number.empty() ? 0 : 100000 + leadingNumber(std::string(number));
        const std::u16string wide = kvz::fromMultibyte(name);
        {
            JobLock lock(job_mutex);
            sort_list.push_back({wide, group});
        }
        addDiskGroup({wide, group, 0, 0});
    }
    return 0;
}

// The first record of a name stays and later ones are dropped; names must match exactly. A
// negative number asks for the next free one: with 1, 2 and 100005 listed the new record gets 3,
// and in an empty list it gets 1.
void Para::addDiskGroup(DiskRecord record) {
    for (const auto& disk : group_list) {
        if (disk.name == record.name) return;
    }
    if (record.number < 0) {
        int32_t highest = 0;
        for (const auto& disk : group_list) {
            if (disk.number < 10000) highest = std::max(highest, disk.number);
        }
        record.number = highest + 1;
    }
    group_list.push_back(std::move(record));
}

// Both names pass through upperName before they are compared, and the first matching entry wins. A
// name that is not in the sort file costs a warning and answers -1.
int32_t Para::findSortGroup(const std::u16string& name) {
    const std::u16string wanted = upperName(name);
    for (const auto& entry : sort_list) {
        if (upperName(entry.name) == wanted) return entry.group;
    }
    report(jobMessage(Kind::Warning, zuq::ZUQ1212W, name));
    return -1;
}

void Para::applySortFile() {
    for (auto& record : backup_list) {
        const int32_t group = findSortGroup(record->getfilename());
        // The group replaces the whole disk set: a file on disks 1 and 2 with group 100005 keeps
        // only 100005. Without a group the record keeps the disks it had.
        if (group >= 0) record->disks = {group};
    }
}

// Only sets the flag and never clears it. addDiskReader and removeDiskReader pass over entries
// without it, so the marking has to come before any reader is counted.
void Para::markUsedDisks() {
    for (const auto& record : backup_list) {
        for (auto& disk : group_list) {
            if (std::find(record->disks.begin(), record->disks.end(), disk.number) != record->disks.end())
                disk.used = 1;
        }
    }
}

// Quicksort in place, largest first, with both bounds inclusive and cut to the list. Objects of
// equal size may change their order. Sizes 10, 30, 20 become 30, 10, 20 around the pivot 30, then
// 30, 20, 10.
void Para::sortObjectsBySize(int32_t first, int32_t last) {
    auto& v = backup_list;
    first = std::max(first, 0);
    last = std::min<int64_t>(last, static_cast<int64_t>(v.size()) - 1);
    // The smaller part is sorted by recursion and the larger one by the loop, so the depth stays
    // logarithmic even when every size is equal.
    while (first < last) {
        // The middle object becomes the pivot, so a list already in order is still split near its
        // half. The sum is formed in 64 bits because two large indexes could overflow 32.
        std::swap(v[first], v[static_cast<size_t>((int64_t{first} + last) / 2)]);
        int32_t split = first;
        for (int32_t i = first + 1; i <= last; ++i) {
            // Everything from first + 1 to split is larger than the pivot, which waits at first
            // until the swap after the loop puts it between the two parts.
            if (v[i]->size > v[first]->size) std::swap(v[++split], v[i]);
        }
        std::swap(v[first], v[split]);
        if (split - first < last - split) {
            sortObjectsBySize(first, split - 1);
            first = split + 1;
        } else {
            sortObjectsBySize(split + 1, last);
            last = split - 1;
        }
    }
}

// Answers the count whether or not the disk is marked as used, and -1 for an unknown number.
int32_t Para::getDiskReaders(int32_t number) const {
    for (const auto& disk : group_list) {
        if (disk.number == number) return disk.readers;
    }
    return -1;
}

// Answers the count before the new reader, so the first reader of a disk gets 0. An unknown or
// unmarked disk answers -1 and nothing changes.
int32_t Para::addDiskReader(int32_t number) {
    for (auto& disk : group_list) {
        if (disk.number == number && disk.used) return disk.readers++;
    }
    return -1;
}

// Answers the count before the reader left, so the last one gets 1. Several entries can share a
// group number; adding and removing both take the first marked one and so work on the same
// counter.
int32_t Para::removeDiskReader(int32_t number) {
    for (auto& disk : group_list) {
        if (disk.number == number && disk.used) return disk.readers--;
    }
    return -1;
}

// Empties everything at once, whatever state the records are in. The records die with their lists,
// so no pointer from a snapshot may be used afterwards.
void Para::cleanupObjectLists() {
    copy_window = 0;
    backup_list.clear();
    inquire_list.clear();
    restore_list.clear();
    sort_list.clear();
    group_list.clear();
}

// Unlike cleanupObjectLists, it keeps all lists while a backup or restore still has a record
// waiting or in work, and it leaves the sort and disk lists alone. Other functions clear without
// this check.
void Para::clearObjectLists() {
    const int32_t f = parameter.bi_function;
    if (f == FUNCTION_BACKUP || f == FUNCTION_RESTORE) {
        const auto& list = f == FUNCTION_RESTORE ? restore_list : backup_list;
        for (const auto& record : list) {
            const int32_t s = record->state;
            if (s == STATE_WAITING_BACKUP || s == STATE_IN_BACKUP || s == STATE_WAITING_RESTORE ||
                s == STATE_IN_RESTORE)
                return;
        }
    }
    backup_list.clear();
    inquire_list.clear();
    restore_list.clear();
}

}  // namespace kestel
