// The entries of a backint run that the service left without an answer when it went away: each
// gets its own "#ERROR" line, so the caller learns of every one that was not saved, restored or
// listed.
//
// An entry is answered by a result line that names its file: "#SAVED <id> <file>",
// "#RESTORED <id> <file>", "#ERROR <file>" or "#NOTFOUND <file>". The entries are the lines of the
// run's input list: a backup line's first name, a restore or inquiry line's name behind its backup
// id (names as the list rule reads them, framework/text/list-names.h, and made a path as the
// service makes them, framework/text/list-entry-path.h). A name listed twice is answered once; an
// inquiry line without a name (every file of a backup, or the backups) names no file and gets none.
#include <fstream>
#include <mutex>
#include <string>

#include "engine/control/engine-entry-support.h"
#include "engine/control/host-callbacks.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/text/list-entry-path.h"
#include "framework/text/list-names.h"
#include "framework/text/wide.h"

namespace {

constexpr int32_t kBackup = 1;
constexpr int32_t kRestore = 2;
constexpr int32_t kInquire = 3;
constexpr int32_t kInquireDetail = 6;

// The file a result line names; empty for any other line.
std::u16string resultLineFile(std::u16string line) {
    while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
    const size_t blank = line.find(u' ');
    if (blank == std::u16string::npos) return {};
    const std::u16string tag = line.substr(0, blank);
    std::u16string rest = line.substr(blank + 1);
    if (tag == u"#SAVED" || tag == u"#RESTORED") {
        const size_t id = rest.find(u' ');
        return id == std::u16string::npos ? std::u16string() : rest.substr(id + 1);
    }
    if (tag == u"#ERROR" || tag == u"#NOTFOUND") return rest;
    return {};
}

// The file an input-list line asks for; empty for a line that names none.
std::string entryFile(const std::string& line, int32_t function) {
    size_t pos = 0;
    if (function != kBackup && kvz::listName(line, pos).empty()) return {};  // the backup id
    return kvz::listEntryPath(std::string(kvz::listName(line, pos)), zolt_workingDirectory());
}

}  // namespace

void ZOLT_Control::noteResultLine(const std::u16string& text) const {
    if (text.empty() || text.front() != u'#') return;
    std::u16string file = resultLineFile(text);
    if (file.empty()) return;
    std::lock_guard lock(answered_mutex_);
    answered_files_.insert(std::move(file));
}

void ZOLT_Control::answerUnansweredEntries() {
    const int32_t type = stat_info.type;
    if (stat_info.database != 5 ||
        (type != kBackup && type != kRestore && type != kInquire && type != kInquireDetail))
        return;
    std::ifstream list(kvz::toMultibyte(stat_info.infile));
    if (!list) return;
    bool told = false;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string file = entryFile(line, stat_info.type);
        if (file.empty()) continue;
        const std::u16string wide = kvz::fromMultibyte(file);
        {
            std::lock_guard lock(answered_mutex_);
            if (!answered_files_.insert(wide).second) continue;
        }
        if (!told) {
            // The reason, once, before the lines it explains.
            callHostOutput(*this, win_msgid_format(zuq::ZUQ2004E));
            told = true;
        }
        callHostOutput(*this, u"#ERROR " + wide + u"\n");
    }
    if (told) setError(2);
}
