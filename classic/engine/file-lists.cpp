// The four list readers, found and deleted objects, inquire and restore result lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "classic/engine/cformat.h"
#include "classic/engine/disk-sort.h"
#include "classic/engine/lists.h"
#include "classic/engine/messages.h"
#include "classic/engine/requests.h"
#include "classic/engine/utilities.h"
#include "classic/protocol/file-kind.h"
#include "classic/protocol/restore-target.h"
#include "platform/os/disks.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

constexpr const char* kNull = "#NULL";

// One whole input line without its line end; false at the end of input.
bool readLine(FILE* in, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    // A last line without a line feed still counts, and an empty line returns true with empty
    // text. False means that not one character was left.
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    // In a list with CR LF line ends the CR would otherwise become part of the last token, such as
    // a file name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// Runs of spaces and tabs separate, also at the start of the line, so no token is empty. A name
// with a blank in it becomes two tokens.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A missing column reads as an empty string, so readers can ask for an optional one without
// checking the count.
std::string token(const std::vector<std::string>& t, size_t i) {
    return i < t.size() ? t[i] : std::string();
}

// A backup id is the first 16 characters of a longer description; a shorter text comes back whole.
std::string bid16(const std::string& s) {
    return s.substr(0, std::min<size_t>(16, s.size()));
}

void prompt(RunState& rs, const char* text) {
    // Prompts depend on stdin being the source; a list read from another stream gets none.
    if (rs.input == stdin) writeStdout(text);
}

constexpr const char* kPromptEnd =
    "(Press ENTER after each filename. Press CTRL-Z and ENTER to finish the list.)\n";

// A list's reading begins: the run's counts back to 0, the prompts shown to a terminal.
void startList(RunState& rs, std::initializer_list<const char*> prompts) {
    rs.work.objects = 0;
    rs.work.totalBytes = 0;
    for (const char* text : prompts) prompt(rs, text);
}

// Calls take(line, tokens) for every input line with a token; whether there was such a line.
template <class Take>
bool eachRecord(RunState& rs, Take take) {
    std::string line;
    bool any = false;
    while (readLine(rs.input, line)) {
        const std::vector<std::string> t = tokens(line);
        // Blank lines are skipped before any is set, while a line that take() refuses still
        // counts. The inquire and restore readers therefore do not treat a list of refused lines
        // as empty.
        if (t.empty()) continue;
        any = true;
        take(line, t);
    }
    return any;
}

// Keeps objects in step with the records added since startList; doBackup derives its number of
// agents from it.
void addRecord(Work& w, const FileRecord& r) {
    w.input.push_back(r);
    ++w.objects;
}

void assignSapDisks(RunState& rs) {
    for (FileRecord& r : rs.work.input) r.disk = sapDiskOf(rs, r.name);
}

void traceDisks(RunState& rs) {
    for (const FileRecord& r : rs.work.input) {
        // The higher limit is tested first, because a number from 100000 up would also pass the
        // test for logical disks at 10000.
        if (r.disk >= kSortDisk)
            CLASSIC_TRACE(rs, 201, "Log. disk %d:'sortfile', file '%s'.", r.disk, r.name);
        else if (r.disk >= kLogicalDisk)
            CLASSIC_TRACE(rs, 201, "Log. disk %d:'%s', file '%s'.", r.disk, diskName(rs, r.disk), r.name);
        else
            CLASSIC_TRACE(rs, 201, "Disk #'%d' '%s', file '%s'.", r.disk, diskName(rs, r.disk), r.name);
    }
}

size_t hostSlot(RunState& rs, const std::string& host) {
    for (size_t i = 0; i < rs.work.hosts.size(); ++i)
        if (rs.work.hosts[i] == host) return i;
    // hosts and hostLists are parallel, with one index for a host and its files, so both must grow
    // together. Growing can move the lists: take a reference into hostLists after this call, as
    // distributeFilesByHost does.
    rs.work.hosts.push_back(host);
    rs.work.hostLists.emplace_back();
    return rs.work.hosts.size() - 1;
}

// Builds work.send in two steps: a list per host, then one record from each host in turn. Sizes 9
// and 4 on the first host and 7 on the second give the order 9, 7, 4. For kBrarchive a host's
// files keep their input order instead of being sorted by size.
void distributeFilesByHost(RunState& rs) {
    Work& w = rs.work;
    for (const FileRecord& r : w.input) {
        FileList& list = w.hostLists[hostSlot(rs, r.host)];
        if (rs.caller == kBrarchive) {
            list.push_back(r);
            continue;
        }
        auto at =
            std::find_if(list.begin(), list.end(), [&](const FileRecord& x) { return x.size < r.size; });
        // Inserting before the first smaller file keeps the list in descending size, and files of
        // equal size in input order.
        list.insert(at, r);
    }
    // A round takes at most one record per host, so objects + 1 rounds are enough even if one host
    // has them all. kMoved marks what is taken; the copies in send carry it too and are reset
    // below.
    for (int round = 0; round <= w.objects; ++round)
        for (FileList& list : w.hostLists)
            for (FileRecord& r : list)
                if (r.status != kMoved) {
                    r.status = kMoved;
                    w.send.push_back(r);
                    break;
                }
    int16_t n = 0;
    for (FileRecord& r : w.send) {
        r.status = kBackupWaiting;
        // Records with flag 2 get index -1 and use up no number, so the others count 1, 2, 3
        // without a gap.
        if (r.flag != 2) {
            ++n;
            r.index = r.xindex = n;
        } else {
            r.index = -1;
        }
    }
}

void printHosts(const RunState& rs) {
    std::string t = "NodeList:\n";
    for (size_t i = 0; i < rs.work.hosts.size(); ++i)
        t += cformat("    node='%s', files=%zu\n", rs.work.hosts[i].c_str(), rs.work.hostLists[i].size());
    writeStdout(t);
}

// Query records for every usable server and every input record.
void buildQueryList(RunState& rs, bool numbered) {
    int16_t n = 0;
    for (const ServConf& s : rs.servers) {
        // Servers without sessions are left out as well. Two usable servers and three records give
        // six queries, and with numbered set their index runs from 1 to 6 across both servers.
        if (!(s.available && s.ok && s.sessions != 0)) continue;
        for (const FileRecord& r : rs.work.input) {
            FileRecord q = r;
            q.server = s.name;
            q.status = kQueryWaiting;
            if (numbered) q.index = ++n;
            rs.work.send.push_back(q);
        }
    }
}

// A line whose name or target the agents cannot be asked for gets "#ERROR", its reason and exit
// code 2: whether the file is stored is never known, so it is not reported missing.
bool refusedTarget(RunState& rs, const std::string& name, const std::string& folder) {
    const std::optional<std::string> refusal = targetRefusal(name, folder);
    if (!refusal) return false;
    rs.raise(2);
    const std::string line = errorLine(name);
    resultLine(rs, line);
    // The result line ends in a line feed, which is cut off for the trace.
    CLASSIC_TRACE(rs, 1, "%s", line.substr(0, line.size() - 1));
    outMessage(rs, ZUQ9100E, *refusal);
    return true;
}

bool serverKnown(const RunState& rs, const std::string& name) {
    return std::any_of(rs.servers.begin(), rs.servers.end(),
                       [&](const ServConf& s) { return s.name == name; });
}

}  // namespace

void resultLine(RunState& rs, const std::string& line) {
    writeOut(rs, line);
}

std::string savedLine(const RunState& rs, const std::string& name) {
    return cformat("%s %s %s\n", "#SAVED", rs.runBid.c_str(), name.c_str());
}

std::string errorLine(const std::string& name) {
    return cformat("%s %s\n", "#ERROR", name.c_str());
}

FileList& workList(RunState& rs) {
    // Any function other than kBackup gets the restore list.
    return rs.function == kBackup ? rs.work.send : rs.work.restore;
}

// Returns -1 when not one file could be taken, otherwise 0, even if some lines were refused. A
// refused line gets its error line at once and adds no record, so the later steps see just files
// that passed the checks.
int readBackupList(RunState& rs) {
    Work& w = rs.work;
    w.objects = 0;
    w.totalBytes = 0;
    readSortFileList(rs);
    scanLocalDrives(rs);
    startList(rs, {"\nPlease enter the filenames:\n", kPromptEnd});
    std::string line;
    while (readLine(rs.input, line)) {
        // The first token is the file name and the rest of the line is ignored. Unlike in
        // eachRecord a blank line is not skipped: its empty name fails access() and gets an error
        // line.
        const std::string name = token(tokens(line), 0);
        struct stat st {};
        if (name.size() > kPathMax || ::access(name.c_str(), R_OK) != 0) {
            CLASSIC_TRACE(rs, 1, "ReadBackupList: file = '%s' error = '%s'.", name, std::strerror(errno));
            resultLine(rs, errorLine(name));
            logMessage(rs, ZUQ0031E, kToAll, name);
            continue;
        }
        // stat() follows symbolic links, so a link to a regular file passes the tests below and a
        // link to a directory is refused like the directory.
        if (::stat(name.c_str(), &st) != 0) {
            printSysError("stat", "STD", errno);
            resultLine(rs, errorLine(name));
            logMessage(rs, ZUQ0031E, kToAll, name);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            CLASSIC_TRACE(rs, 201, "ReadBackupList: dir = '%s'.", name);
            rs.raise(2);
            resultLine(rs, errorLine(name));
            outMessage(rs, ZUQ0032E);
            continue;
        }
        // Only regular files can be saved. Refused here, a FIFO or device fails by itself instead
        // of failing the request it would share with regular files.
        if (!S_ISREG(st.st_mode)) {
            CLASSIC_TRACE(rs, 201, "ReadBackupList: not a regular file = '%s'.", name);
            rs.raise(2);
            resultLine(rs, errorLine(name));
            outMessage(rs, ZUQ9100E, notRegularText(name, st.st_mode));
            continue;
        }
        const double size = static_cast<double>(st.st_size);
        CLASSIC_TRACE(rs, 201, "ReadBackupList: file = '%s' size = %.0f bytes.", name, size);
        const bool copies = rs.redologCopies >= 1 && rs.caller == kBrarchive && rs.biRequest == 1;
        // With two copies wanted a file becomes two records, copy 1 and copy 2; without copies it
        // is one record with copy 0. Both totals count per copy, so a file of 100 bytes then adds
        // 2 objects and 200 bytes.
        const int first = copies ? 1 : 0, last = copies ? rs.redologCopies : 0;
        for (int copy = first; copy <= last; ++copy) {
            FileRecord r;
            r.name = r.real = makeAbsolutePath(name);
            r.copy = static_cast<int16_t>(copy);
            r.flag = 1;
            r.retry = 1;
            r.size = size;
            r.device = r.rawDevice = os::Disks::foldDevice(st.st_dev);
            r.host = w.hostName;
            addRecord(w, r);
            w.totalBytes += size;
        }
    }
    logMessage(rs, ZUQ0013I, kToAll, w.objects);
    if (w.objects == 0) return -1;
    // Up to three sources set the disk number and the later one wins: the logical number from the
    // path, then a file disk above 0, then a sort file number from 0 up. A file that the last two
    // do not place keeps its logical number.
    assignSapDisks(rs);
    for (FileRecord& r : w.input) {
        const int32_t d = getFileDisk(r);
        if (d > 0) r.disk = d;
    }
    if (rs.sortFileFlag && rs.caller == kBrbackup && rs.biRequest == 1)
        for (FileRecord& r : w.input) {
            const int32_t d = getSortFileDisk(rs, r);
            if (d >= 0) r.disk = d;
        }
    // The disk numbers must be final before distributeFilesByHost, which copies the records into
    // the host lists and work.send; a later change in input would not reach those copies.
    markUsedDisks(rs, w.input);
    traceDisks(rs);
    distributeFilesByHost(rs);
    dumpFileList(w.input);
    printHosts(rs);
    logMessage(rs, ZUQ0008I, kToAll, sizeText(w.totalBytes));
    return 0;
}

int readInquireList(RunState& rs) {
    Work& w = rs.work;
    startList(rs,
              {"\nPlease enter the records:\n", "Format:\tBackupID\tFilename\nor:\t#NULL\nor:\tBackupID\n",
               "or:\t#NULL\t\tFilename\nor:\tBackupID\tFilename\n", kPromptEnd});
    const bool any = eachRecord(rs, [&](const std::string&, const std::vector<std::string>& t) {
        FileRecord r;
        r.bid = t[0] == kNull ? t[0] : bid16(t[0]);
        // A line with one column asks for all files of its id. A line with just #NULL therefore
        // leaves both fields at #NULL and sets inquireAll, which changes how addFoundObject
        // recognises duplicates.
        r.name = t.size() > 1 ? t[1] : kNull;
        if (refusedTarget(rs, r.name, "")) return;
        if (r.bid == kNull && r.name == kNull) w.inquireAll = true;
        r.status = kRequestRead;
        addRecord(w, r);
    });
    // -1 stands for a list without records. If the lines were there but all refused, the result is
    // 0 and no query is added to send.
    if (!any) return -1;
    buildQueryList(rs, false);
    return 0;
}

int readRestoreList(RunState& rs) {
    Work& w = rs.work;
    startList(rs,
              {"\nPlease enter the records:\n", "Format:\tBackupID\tFilename\n", "or\t#NULL\t\tFilename\n",
               "or\tBackupID\tFilename\tPath\n", "or\t#NULL\t\tFilename\tPath\n", kPromptEnd});
    const bool any = eachRecord(rs, [&](const std::string&, const std::vector<std::string>& t) {
        FileRecord r;
        r.bid = t[0] == kNull ? t[0] : bid16(t[0]);
        r.name = token(t, 1);
        r.mount = token(t, 2);
        // One trailing slash is dropped, so that /data/ and /data count as the same target when
        // buildRestoreList looks for repeated lines. The root / stays as it is.
        if (r.mount.size() > 1 && r.mount.back() == '/') r.mount.pop_back();
        if (refusedTarget(rs, r.name, r.mount)) return;
        r.status = kRestoreWaiting;
        r.host = w.hostName;
        addRecord(w, r);
    });
    if (!any) return -1;
    // Registers the hosts without adding files to their lists. doRestore divides the sessions by
    // the number of hosts, so they must be known before it runs.
    for (const FileRecord& r : w.input) hostSlot(rs, r.host);
    buildQueryList(rs, true);
    writeStdout("FilesToSend:\n");
    dumpFileList(w.send);
    printHosts(rs);
    return 0;
}

int readDeleteList(RunState& rs) {
    Work& w = rs.work;
    startList(rs, {"\nPlease enter the records:\n", "Format:\tBackupID\n",
                   "(Press ENTER after each BackupID. Press CTRL-Z and ENTER to finish the list.)\n"});
    eachRecord(rs, [&](const std::string& line, const std::vector<std::string>& t) {
        CLASSIC_TRACE(rs, 201, "ReadDeleteBIDList: inputline = '%s'.", line);
        FileRecord r;
        r.bid = bid16(t[0]);
        r.status = kRequestRead;
        addRecord(w, r);
    });
    if (w.input.empty()) return -1;
    if (rs.input == stdin) {
        std::string line;
        writeStdout("\nDo you really want to delete the BackupID's (Y/N) ?\n");
        // The list was ended by end of file, a state that stdin keeps until it is cleared; without
        // this the answer could not be read. An answer line that does not begin with Y or y, an
        // empty one included, gives -1.
        std::clearerr(stdin);
        if (readLine(stdin, line) && !(line.size() > 0 && (line[0] == 'Y' || line[0] == 'y'))) return -1;
    }
    return 0;
}

void addFoundObject(RunState& rs, const std::string& server, const std::string& desc, const std::string& name,
                    const std::string& insDate, const std::string& expDate, double size) {
    Work& w = rs.work;
    // Six characters of the description are compared with the whole prefix, so a longer
    // description matches just a prefix of exactly that length. Other objects are dropped without
    // a message.
    if (desc.compare(0, 6, rs.prefix) != 0) return;
    // The server named in the description goes before the one that answered, as long as it is
    // among the configured servers. If it is missing or unknown, the answering server takes its
    // place with a warning.
    std::string objectServer = descServer(desc).value_or("");
    if (!serverKnown(rs, objectServer)) {
        CLASSIC_TRACE(rs, 201, "*** server %s not found -> using %s instead.\n", objectServer, server);
        outMessage(rs, ZUQ0025W, objectServer, server);
        objectServer = server;
    }
    const int copy = descCopyNumber(desc);
    // preferCopies later takes lowestCopy as the copy to restore, so the range must cover the
    // found objects before that call.
    w.lowestCopy = std::min(w.lowestCopy, copy);
    w.highestCopy = std::max(w.highestCopy, copy);
    const std::string id = bid16(desc);
    for (const FileRecord& f : w.found) {
        // What counts as the same object depends on the question. Asking for everything keeps one
        // entry per backup id, and the detailed form one per id and version. Otherwise name, id
        // and copy must all agree, so copies 1 and 2 of a file both stay.
        bool duplicate;
        if (w.inquireAll && rs.function == kInquire)
            duplicate = bid16(f.bid) == id;
        else if (w.inquireAll && rs.function == kInquireDetail)
            duplicate = bid16(f.bid) == id && descVersion(f.bid) == descVersion(desc);
        else
            duplicate = f.name == name && bid16(f.bid) == id && f.copy == copy;
        if (duplicate) return;
    }
    FileRecord r;
    r.name = name;
    r.bid = desc;
    r.insDate = insDate;
    r.expDate = expDate;
    r.server = objectServer;
    r.size = size;
    r.copy = static_cast<int16_t>(copy);
    r.index = static_cast<int16_t>(w.foundCounter++);
    // A first guess from this object alone: copies 0 and 1 are to be restored, higher ones stand
    // by. preferCopies corrects it once the whole list is known.
    r.status = copy <= 1 ? kRestoreWaiting : kAlternative;
    if (copy >= 1) w.copies = true;
    // Keeps found in descending id order, with equal ids in order of arrival. buildRestoreList
    // relies on this to pick the highest id for a #NULL line.
    auto at =
        std::find_if(w.found.begin(), w.found.end(), [&](const FileRecord& f) { return bid16(f.bid) < id; });
    w.found.insert(at, r);
}

// The full description is compared here rather than its first 16 characters, so two objects of one
// backup stay apart even under the same name.
void addDeletedObject(RunState& rs, const std::string& desc, const std::string& name) {
    for (const FileRecord& f : rs.work.deleted)
        if (f.name == name && f.bid == desc) return;
    FileRecord r;
    r.bid = desc;
    r.name = name;
    rs.work.deleted.push_back(r);
}

namespace {

// XIndex, copy preference and promotion of lone alternatives; joined by name and (withBid) id.
void preferCopies(RunState& rs, FileList& list, bool withBid) {
    auto same = [&](const FileRecord& a, const FileRecord& b) {
        return a.name == b.name && (!withBid || bid16(a.bid) == bid16(b.bid));
    };
    int16_t x = 0;
    for (FileRecord& r : list) {
        // Records that belong together share one xindex. Those with a number are passed over, so
        // the list must come in with xindex 0 for its groups to be numbered from 1.
        if (r.xindex != 0) continue;
        ++x;
        for (FileRecord& o : list)
            if (same(o, r)) o.xindex = x;
    }
    for (FileRecord& r : list)
        if (r.copy == rs.work.lowestCopy) r.status = kRestoreWaiting;
    for (FileRecord& r : list) {
        if (r.status != kAlternative) continue;
        const bool other = std::any_of(list.begin(), list.end(), [&](const FileRecord& o) {
            return same(o, r) && o.status != kAlternative;
        });
        // The status changes during the loop, so one promotion per group is enough. If lowestCopy
        // is 1 but a file has just copies 2 and 3, the one listed first becomes kRestoreWaiting
        // with ignoreCopy set, and the other then finds it and stays an alternative.
        if (!other) {
            r.ignoreCopy = 1;
            r.status = kRestoreWaiting;
        }
    }
    rs.work.preferredCopy = rs.work.lowestCopy;
}

}  // namespace

void numberFoundObjects(RunState& rs) {
    int16_t n = 0;
    for (FileRecord& r : rs.work.found) {
        // Replaces the arrival number from addFoundObject by the position in the sorted list, so
        // this belongs after the last object was added.
        r.index = ++n;
        r.stream = static_cast<int16_t>(descObjectNumber(r.bid));
        r.version = static_cast<int16_t>(descVersion(r.bid));
    }
    // With the id in the comparison the same file in two backups forms two groups, and each of
    // them gets a copy to restore.
    preferCopies(rs, rs.work.found, true);
}

void writeResultLines(RunState& rs) {
    const bool details = rs.function == kInquireDetail;
    auto out = [&](const std::string& line) {
        resultLine(rs, line);
        std::string traced = line;
        if (!traced.empty()) traced.pop_back();
        CLASSIC_TRACE(rs, 1, "%s", traced);
    };
    for (const FileRecord& in : rs.work.input) {
        const bool allIds = in.bid == kNull, allFiles = in.name == kNull;
        // A query the store did not answer says nothing about what it holds.
        if (queryFailed(rs, in)) {
            rs.raise(2);
            out(errorLine(allFiles ? in.bid : in.name));
            continue;
        }
        bool any = false;
        for (const FileRecord& f : rs.work.found) {
            const std::string id = bid16(f.bid);
            // The status is not checked here, because addFoundObject has already reduced the list
            // to one entry per id, or per id and version for details.
            if (allIds && allFiles) {
                out(details ? cformat("%s %*.*s %d\n", "#BACKUP", 16, 16, id.c_str(), f.version)
                            : cformat("%s %*.*s\n", "#BACKUP", 16, 16, id.c_str()));
            } else if (allIds) {
                // Alternatives are passed over, so a file with two copies gives one line per
                // backup id instead of two.
                if (f.name != in.name || f.status != kRestoreWaiting) continue;
                out(cformat("%s %*.*s %s\n", "#BACKUP", 16, 16, id.c_str(), f.name.c_str()));
                any = true;
            } else if (allFiles) {
                if (id != in.bid || f.status != kRestoreWaiting) continue;
                out(details ? cformat("%s %*.*s %s %s\n", "#BACKUP", 16, 16, id.c_str(), f.name.c_str(),
                                      f.expDate.c_str())
                            : cformat("%s %*.*s %s\n", "#BACKUP", 16, 16, id.c_str(), f.name.c_str()));
                any = true;
            } else {
                if (f.name != in.name || f.status != kRestoreWaiting) continue;
                out(cformat("%s %*.*s %s\n", "#BACKUP", 16, 16, id.c_str(), f.name.c_str()));
                any = true;
                break;
            }
        }
        // A request for everything writes no #NOTFOUND line, even when found is empty.
        if (allIds && allFiles) continue;
        if (any) continue;
        if (allIds)
            out(cformat("%s %s\n", "#NOTFOUND", in.name.c_str()));
        else if (allFiles)
            out(cformat("%s %*.*s\n", "#NOTFOUND", 16, 16, in.bid.c_str()));
        else
            out(cformat("%s %*.*s %s\n", "#NOTFOUND", 16, 16, in.bid.c_str(), in.name.c_str()));
    }
}

void buildRestoreList(RunState& rs) {
    Work& w = rs.work;
    auto addRestoreObject = [&](FileRecord r) {
        auto key = [&](const FileRecord& x) {
            // Zero padding makes the text comparison follow the numbers up to four digits: 0009
            // sorts before 0010, while 9 would sort after 10.
            return cformat("%16.16s %04d", x.bid.c_str(), descObjectNumber(x.bid));
        };
        auto at = w.restore.end();
        // Without copies the object number alone sets the order. With copies the backup id comes
        // first, so the objects of one id stay together. Equal keys keep their order of arrival in
        // both cases.
        if (!w.copies)
            at = std::find_if(w.restore.begin(), w.restore.end(), [&](const FileRecord& x) {
                return descObjectNumber(x.bid) > descObjectNumber(r.bid);
            });
        else
            at = std::find_if(w.restore.begin(), w.restore.end(),
                              [&](const FileRecord& x) { return key(x) > key(r); });
        w.restore.insert(at, r);
    };
    for (auto line = w.input.begin(); line != w.input.end(); ++line) {
        const FileRecord& in = *line;
        // A line given again asks for nothing more: its file gets one result line and one writer.
        if (std::any_of(w.input.begin(), line, [&](const FileRecord& e) {
                // Just earlier lines are searched, so the first of several equal lines is the one
                // that counts. The same file with another target path differs in mount and is
                // restored there as well.
                return e.name == in.name && e.bid == in.bid && e.mount == in.mount && e.host == in.host;
            }))
            continue;
        if (queryFailed(rs, in)) {
            rs.raise(2);
            const std::string line = errorLine(in.name);
            resultLine(rs, line);
            CLASSIC_TRACE(rs, 1, "%s", line.substr(0, line.size() - 1));
            continue;
        }
        bool taken = false;
        std::string firstId;
        for (const FileRecord& f : w.found) {
            if (f.name != in.name || (f.status != kRestoreWaiting && f.status != kAlternative)) continue;
            // Without an id the first match decides, which is the highest id because found is in
            // descending order. With matches under ids B3, B3 and B2, both objects of B3 are
            // taken, such as copies 1 and 2, and B2 is skipped.
            if (in.bid == kNull) {
                if (taken && bid16(f.bid) != firstId) continue;
                firstId = bid16(f.bid);
            } else if (bid16(f.bid) != in.bid) {
                continue;
            }
            FileRecord r = f;
            r.mount = in.mount;
            r.host = in.host;
            // Clears the group number from numberFoundObjects, since preferCopies would pass over
            // a record that still has one.
            r.xindex = 0;
            addRestoreObject(r);
            taken = true;
        }
        // The store answered but had nothing that fits, so unlike the failed query above this does
        // not raise the exit code.
        if (!taken) {
            const std::string line = cformat("%s %s\n", "#NOTFOUND", in.name.c_str());
            resultLine(rs, line);
            CLASSIC_TRACE(rs, 1, "%s", line.substr(0, line.size() - 1));
        }
    }
    int16_t n = 0;
    for (FileRecord& r : w.restore) {
        r.index = ++n;
        r.stream = static_cast<int16_t>(descObjectNumber(r.bid));
    }
    // The groups are formed by name alone here, so objects of one file under different ids stand
    // in for each other.
    preferCopies(rs, w.restore, false);
    // Until now objects counted the input lines. From here it counts what will be restored,
    // without the alternatives, and doRestore sizes its agents by it: a file with copies 1 and 2
    // counts once, with its size added once.
    w.objects = 0;
    w.totalBytes = 0;
    for (const FileRecord& r : w.restore)
        if (r.status == kRestoreWaiting) {
            ++w.objects;
            w.totalBytes += r.size;
        }
    logMessage(rs, ZUQ0014I, kToAll, w.objects);
    logMessage(rs, ZUQ0009I, kToAll, sizeText(w.totalBytes));
}

// Writes the objects in the order they were added, with the description cut to its 16 character
// id.
void writeDeletedLines(RunState& rs) {
    for (const FileRecord& r : rs.work.deleted)
        resultLine(rs, cformat("#DELETED %*.*s %s\n", 16, 16, r.bid.c_str(), r.name.c_str()));
}

// The number after File is the position in this list, which need not agree with the Index printed
// below it. The text is collected first and written in one call.
void dumpFileList(const FileList& list) {
    if (list.empty()) {
        writeStdout("BFileListe leer.\n");
        return;
    }
    std::string t;
    int n = 0;
    for (const FileRecord& r : list) {
        t += cformat("File %d : '%s'\n", ++n, r.name.c_str());
        t += cformat(
            "\tStatus\t\t= %d\n\tRetry\t\t= %d\n\tSparse\t\t= %s\n\tIndex\t\t= %d\n\tXIndex\t\t= %d\n",
            r.status, r.retry, r.sparse ? "Yes" : "No", r.index, r.xindex);
        t += cformat("\tCopy\t\t= %d\n\tIgnore Copy\t= %d\n\tFlag\t\t= %d\n\tStream\t\t= %d\n", r.copy,
                     r.ignoreCopy, r.flag, r.stream);
        t += cformat("\ts_time\t\t= %ld\n\te_time\t\t= %ld\n\tSize\t\t= %f Bytes\n",
                     static_cast<long>(r.sTime), static_cast<long>(r.eTime), r.size);
        t += cformat("\tBlocks\t\t= %ld x 512 Byte Bloecke\n\tType\t\t= %ld\n\tDevice\t\t= %ld",
                     static_cast<long>(r.blocks), static_cast<long>(r.type), static_cast<long>(r.device));
        t += cformat("\tRaw-Device\t= %ld\n\tVirtual-Device\t= %ld\n\tFilesystemtype\t= %d\n",
                     static_cast<long>(r.rawDevice), static_cast<long>(r.virtualDevice), r.fsType);
        t += cformat("\tHost\t\t= '%s'\n\tDisk\t\t= '%d'\n\tReal\t\t= '%s'\n\tMount\t\t= '%s'\n",
                     r.host.c_str(), r.disk, r.real.c_str(), r.mount.c_str());
        t += cformat("\tPath\t\t= '%s/%s'\n\tBID\t\t= '%s'\n\tservername\t= '%s'\n", r.mount.c_str(),
                     baseName(r.name).c_str(), r.bid.c_str(), r.server.c_str());
    }
    writeStdout(t);
}

}  // namespace kvz::classic
