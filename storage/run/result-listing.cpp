/*
 * Writes the answer to an inquiry by matching the requested files against the stubs found, handing
 * each finished line to the run's listing callback. The first requested file alone picks one of
 * four forms, by whether it names a file and whether its description holds a full 16-character
 * backup id. Two of the forms walk the stubs found, the other two walk the requested files and
 * also report those without a match. The code relies on the descending order that InquireList
 * keeps.
 */
#include "storage/run/result-listing.h"

#include <ctime>

#include "framework/task/backup-id-tools.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"

namespace {

std::u16string backupId(const OKR_Object_Description& od) {
    return od.description().substr(0, 16);
}

}  // namespace

std::u16string expirationText(const OKR_Expiration& e) {
    if (e.year == 65535) return u"unlimited";
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so year 2024, month 3 becomes 124 and 2.
    // The negative tm_isdst leaves it to mktime to find out whether daylight saving time applies.
    tm.tm_year = e.year - 1900;
    tm.tm_mon = e.month - 1;
    tm.tm_mday = e.day;
    tm.tm_hour = e.hour;
    tm.tm_min = e.minute;
    tm.tm_sec = e.second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    std::tm local{};
    // A date that cannot be converted is printed from the fields as they were given.
    if (t == static_cast<std::time_t>(-1) || localtime_r(&t, &local) == nullptr) local = tm;
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &local);
    return kvz::widen(std::string(buf, n));
}

int printFiles(const RunContext& run) {
    const FileList& files = *run.file_list;
    const InquireList& found = *run.inquire_list;
    if (files.empty()) return 1;
    auto out = [&](const std::u16string& line) {
        if (run.host_list_output) run.host_list_output(line);
    };
    const bool detail = run.function == kFunctionInquireDetail;
    const FileElement& first = files.at(0);
    const bool full_id = first.description.size() >= 16;
    auto savedLine = [&](const OKR_Object_Description& od, bool with_expiration) {
        std::u16string line = u"#BACKUP " + backupId(od) + u" " + od.fileName();
        if (with_expiration) line += u"\t" + expirationText(od.expiration());
        out(line + u"\n");
    };

    if (first.filename.empty() && !full_id) {  // backups
        std::u16string last;
        for (const auto& e : found.items()) {
            const std::u16string id = backupId(*e.description);
            // Equal ids stand next to each other because the list is sorted by description, which
            // begins with the id. Comparing with the last one printed is therefore enough to give
            // one line per backup.
            if (id == last) continue;
            last = id;
            std::u16string line = u"#BACKUP " + id;
            if (detail) line += u" " + kvz::widen(std::to_string(GetBIDSeq(e.description->description())));
            out(line + u"\n");
        }
    } else if (first.filename.empty()) {  // files of a backup
        for (const auto& e : found.items()) savedLine(*e.description, detail);
    } else if (!full_id) {  // newest version of each file
        for (const auto& f : files.items()) {
            const OKR_Object_Description* hit = nullptr;
            // The search stops at the first match, which has the greatest description of that file
            // name since the list is descending.
            for (const auto& e : found.items())
                if (e.description->fileName() == f->filename) {
                    hit = e.description.get();
                    break;
                }
            if (hit)
                savedLine(*hit, false);
            else
                out(u"#NOTFOUND " + f->filename + u"\n");
        }
    } else {  // versions of each file in a backup
        // Here no match ends the search: a file stored twice under the same backup id gets two
        // lines, and #NOTFOUND comes only after the whole list was searched.
        for (const auto& f : files.items()) {
            bool any = false;
            for (const auto& e : found.items()) {
                if (e.description->fileName() == f->filename && backupId(*e.description) == f->description) {
                    savedLine(*e.description, false);
                    any = true;
                }
            }
            if (!any) out(u"#NOTFOUND " + f->filename + u"\n");
        }
    }
    return 0;
}
