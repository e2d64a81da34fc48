// File backup, restore and delete of the application-server client through datamover.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "framework/log/message-format.h"
#include "framework/log/user-messages.h"
#include "framework/text/wide.h"
#include "platform/os/restore-target.h"
#include "service/core/service-settings.h"
#include "service/handlers/appserver-backup-ids.h"
#include "service/handlers/appserver-handlers.h"
#include "service/handlers/appserver-support.h"

namespace kestel {

namespace {

// Used both to cut ids out of datamover's lines and to test the id a restore asks for.
constexpr size_t kBackupIdLength = 16;

// Depth first: entries in the order the file system lists them; folders whose names begin with
// "." are not entered. A folder that cannot be listed stands for itself.
void walk(const std::string& folder, std::vector<std::string>& out, int depth) {
    DIR* dir = ::opendir(folder.c_str());
    // The depth limit bounds the recursion. A folder below it is listed by its own name, just like
    // one that cannot be opened.
    if (dir == nullptr || depth > 256) {
        if (dir != nullptr) ::closedir(dir);
        out.push_back(folder);
        return;
    }
    const std::string prefix = folder == "/" ? folder : folder + "/";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = prefix + name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is listed as an entry and a loop of
        // links cannot trap the walk. An entry whose lstat fails is listed too.
        const bool isFolder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isFolder) {
            // This also skips "." and "..", without which the walk would never end. Only folders
            // are left out: a file whose name begins with a dot is still listed.
            if (name.empty() || name[0] == '.') continue;
            walk(path, out, depth + 1);
        } else {
            out.push_back(path);
        }
    }
    ::closedir(dir);
}

void appendMessages(const std::vector<std::string>& lines, std::u16string& text) {
    for (const std::string& line : lines) {
        if (isDatamoverMessage(line)) text += kvz::fromMultibyte(line) + u"\n";
    }
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

}  // namespace

// Expands the requested names into a flat list of paths. A name that does not exist adds a warning
// to `text`, which the caller takes as a reason to save nothing, and the remaining names are still
// looked at so that one answer reports all missing ones.
std::vector<std::string> appServerBackupFiles(const std::vector<std::u16string>& names,
                                              std::u16string& text) {
    std::vector<std::string> files;
    for (const std::u16string& wide : names) {
        const std::string name = kvz::toMultibyte(wide);
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) {
            text += win_msgid_format(zuq::ZUQ0031W, wide);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            files.push_back(name);
        } else if (S_ISDIR(st.st_mode)) {
            walk(name, files, 0);
        }
    }
    // A file named by itself and also found in a named folder would appear twice. The first
    // occurrence stays, so the order of the request is kept.
    std::set<std::string> seen;
    std::vector<std::string> once;
    for (std::string& f : files) {
        if (seen.insert(f).second) once.push_back(std::move(f));
    }
    return once;
}

// Runs in stages that each need code 0 from the one before: expand the names, write the input
// list, run datamover. Whatever happens, control reaches the single answer at the end, which
// removes the lists before it is sent.
void KVZOR_BackupMessageHandler::work(OKR_MessageBlock& block) {
    KVZOR_BackupMessage request;
    block.decodeMessage(request);
    KVZOR_BackupResultMessage answer;
    std::u16string text;
    int32_t code = 0;
    AppServerLists lists;
    const std::vector<std::string> files = appServerBackupFiles(request.list(), text);
    // A missing object, or a list that cannot be written, answers 2 rather than 1: the client reads
    // 1 as "done with warnings", and nothing was saved. The restore's own failures alike.
    if (!text.empty()) code = 2;
    if (!lists.ok()) {
        text += kInputListFailed;
        code = 2;
    }
    if (code == 0) {
        std::ofstream in(lists.input(), std::ios::binary | std::ios::trunc);
        for (const std::string& f : files) in << quoted(f) << "\n";
        std::string root;
        getRegistryValue(kAppServerKey, kAppServerRootValue, root);
        in << quoted(root + "/bin/admin.config");
        // Closed before the test because buffered data may fail only when flushed; the stream's
        // state then covers opening, writing and closing together.
        in.close();
        if (!in) {
            text += kInputListFailed;
            code = 2;
        }
    }
    std::u16string backupId;
    if (code == 0) {
        // The library names the list in its absolute form, as datamover (in our folder) makes it.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(lists.input(), ec);
        // Must live until datamover has ended: the library job looks its list up by this exact
        // text, and without the mark it would get no shared id. If the absolute path cannot be
        // formed, the name is used as it stands.
        const AppServerBackupRun run(kvz::fromMultibyte(ec ? lists.input() : absolute.string()));
        code = runDatamover("backup", lists);
        std::vector<std::string> lines;
        if (!readLines(lists.output(), lines)) {
            text += kOutputListFailed;
            code = 2;
        }
        bool saved = false;
        for (const std::string& line : lines) {
            // Only the first #SAVED line gives the key. Its id starts at offset 7, after the six
            // characters of the tag and one separator, and at most 16 characters are taken.
            if (!saved && line.compare(0, 6, "#SAVED") == 0) {
                saved = true;
                if (line.size() > 7) backupId = kvz::fromMultibyte(line.substr(7, kBackupIdLength));
            } else if (isDatamoverMessage(line) || line.compare(0, 9, "#NOTFOUND") == 0) {
                text += kvz::fromMultibyte(line) + u"\n";
            }
        }
    }
    answer.setRc(code);
    answer.setText(text);
    answer.setBackupKey(backupId);
    lists.remove();
    answer.sendToSocket(getSocket());
}

// Works in two datamover runs over the same pair of lists: "inquire" with the id alone finds the
// files saved under it, then "restore" gets one line for each of them. Exit code 1 counts as
// warnings at both steps and lets the work go on with the messages kept; other non-zero codes end
// it.
void KVZOR_RestoreMessageHandler::work(OKR_MessageBlock& block) {
    KVZOR_RestoreMessage request;
    block.decodeMessage(request);
    KVZOR_RestoreResultMessage answer;
    AppServerLists lists;
    // Every way out goes through here, so the lists are removed before the client has its answer.
    auto reply = [&](int32_t code, const std::u16string& text) {
        answer.setRc(code);
        answer.setText(text);
        lists.remove();
        answer.sendToSocket(getSocket());
    };
    const std::string id = kvz::toMultibyte(request.getFiles());
    if (!lists.ok()) return reply(2, kInputListFailed);
    // A backup id is 16 characters; any other text names no backup.
    if (request.getFiles().size() != kBackupIdLength) return reply(2, kNoFilesToRestore);
    {
        std::ofstream in(lists.input(), std::ios::binary | std::ios::trunc);
        in << id;
        in.close();
        if (!in) return reply(2, kInputListFailed);
    }
    std::u16string text;
    const int inquired = runDatamover("inquire", lists);
    std::vector<std::string> lines;
    if (!readLines(lists.output(), lines))
        return reply(2, std::u16string(kOutputListFailed) + u" " + kvz::fromMultibyte(lists.output()));
    if (inquired != 0) {
        appendMessages(lines, text);
        if (inquired != 1) return reply(inquired, text);
    }
    size_t listed = 0;
    {
        std::ofstream in(lists.input(), std::ios::binary | std::ios::trunc);
        if (!in) return reply(2, u"failed to open the input file - second try");
        for (const std::string& line : lines) {
            // A listing line has 8 characters, the 16 of the id, one separator and then the name
            // from offset 25. A line under 26 characters has no name, and one with another id,
            // such as a message, is passed over.
            if (line.size() < 26 || line.compare(8, kBackupIdLength, id) != 0) continue;
            const std::string name = line.substr(25);
            in << id << " " << quoted(name) << "\n";
            ++listed;
            const size_t slash = name.rfind('/');
            // For "/a/b.txt" the folder "/a" is made. A file directly under "/" has its slash at 0
            // and needs no folder.
            if (slash != std::string::npos && slash > 0) {
                // As datamover will write there: a folder it cannot make shows in its file's line.
                try {
                    kvz::os::makeRestoreFolders(name.substr(0, slash));
                } catch (const kvz::os::OsError&) {
                }
            }
        }
        in.close();
        if (!in) return reply(2, u"failed to open the input file - second try");
    }
    // Tested before the second run, so datamover is never started with an empty list.
    if (listed == 0) return reply(2, kNoFilesToRestore);
    const int restored = runDatamover("restore", lists);
    lines.clear();
    if (!readLines(lists.output(), lines))
        return reply(2, std::u16string(kOutputListFailed) + u" " + kvz::fromMultibyte(lists.output()));
    if (restored != 0) {
        appendMessages(lines, text);
        if (restored != 1) return reply(restored, text);
    }
    size_t reported = 0;
    for (const std::string& line : lines) {
        if (line.compare(0, 8, "#RESTORE") == 0) ++reported;
    }
    // Compares result lines with requested files, so a shortfall is noticed even when datamover
    // exits with 0 or 1: three listed and two reported answers 2.
    if (reported != listed) return reply(2, text + kNotAllRestored);
    reply(restored, text);
}

void KVZOR_DeleteMessageHandler::work(OKR_MessageBlock& block) {
    KVZOR_DeleteMessage request;
    block.decodeMessage(request);
    KVZOR_DeleteResultMessage answer;
    AppServerLists lists;
    auto reply = [&](int32_t code, const std::u16string& text) {
        answer.setRc(code);
        answer.setText(text);
        lists.remove();
        answer.sendToSocket(getSocket());
    };
    const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
    // The check value is tested before anything is written or run, so a mismatch deletes nothing.
    if (request.getCheck() != settings.deleteCheckValue) return reply(2, kCheckMismatch);
    if (!lists.ok()) return reply(2, kInputListFailed);
    {
        std::ofstream in(lists.input(), std::ios::binary | std::ios::trunc);
        in << kvz::toMultibyte(request.getList()) << "\n";
        in.close();
        if (!in) return reply(2, kInputListFailed);
    }
    const int code = runDatamover("delete", lists);
    std::vector<std::string> lines;
    // Without a readable output list the answer is 2, whatever datamover returned.
    if (!readLines(lists.output(), lines)) return reply(2, kOutputListFailed);
    std::u16string text;
    // Messages are passed on only for a non-zero code; a successful delete answers with an empty
    // text.
    if (code != 0) appendMessages(lines, text);
    reply(code, text);
}

}  // namespace kestel
