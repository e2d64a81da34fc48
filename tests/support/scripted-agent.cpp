// Test support: a stand-in for the engine's agent program. Started with the agent's command line
// (program, host, port, index, job code, trace flags), it connects back, announces itself and
// answers every request from a script named by KVZ_AGENT_SCRIPT, one directive a line:
//   version <n>               the version in the ok message
//   noconnect [<index>]       end without connecting
//   close [<index>]           close the connection on the first request
//   fail <text>               a request with a file whose name or description holds the text fails
//   error <class> <rc> <rs>   one error message before the first result
//   progress                  a progress message (50 %) per file before the result
//   object <server> <desc> <name> <insdate> <expdate> <size>   a stored object for queries
//   deleted <desc> <name>     an object that deletes report
//   refusedeletes <n>         the first n delete requests are answered as refused by the store
//   extra                     an unknown type 99 and a type 51 message before the first result
//   log <path>                every request appended as "<index> <type> <name>/<copy-or-path> ..."
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "classic/protocol/protocol.h"

namespace {

namespace proto = kvz::classic::proto;

// Plays the agent's part of the classic protocol with canned answers. The script is read once at
// startup, for this agent's index, into a Script that main then consults for every request. After
// connecting and sending the ok message, main receives one message at a time, logs it, and answers
// in the same thread, so answers leave in the order of the requests. Objects and deletions come
// from the script's lists alone; nothing is stored, and a backup adds nothing to what a later
// query returns.
struct Object {
    std::string server, desc, name, insDate, expDate;
    double size = 0;
};

// With the defaults the agent connects, reports kAgentVersion, accepts every backup and restore,
// and answers queries and deletes as done with nothing found.
struct Script {
    int version = proto::kAgentVersion;
    bool noConnect = false, closeOnRequest = false, progress = false, extra = false;
    std::vector<std::string> fails;
    // A negative class means no error message; class 0 is already sent.
    int errorClass = -1, errorRc = 0, errorRs = 0;
    std::vector<Object> objects;
    std::vector<std::pair<std::string, std::string>> deleted;
    // Counted down by main as deletes are refused, so it is the only part of the script that
    // changes during the run.
    int refuseDeletes = 0;
    // Empty means no log. The path is read as one word, so it cannot contain a blank.
    std::string log;
};

// A directive without a readable index applies to every agent, because the failed read gives true.
// For index 2, "close" and "close 2" match, while "close 3" does not.
bool forMe(std::istringstream& in, int index) {
    int which = 0;
    return !(in >> which) || which == index;
}

// An unset variable or a file that cannot be opened leaves the defaults. Lines with an unknown
// first word, blank ones included, are skipped.
Script readScript(int index) {
    Script s;
    const char* path = std::getenv("KVZ_AGENT_SCRIPT");
    if (!path) return s;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Each line gets its own stream, so a directive with missing values cannot take words from
        // the next line.
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "version") {
            in >> s.version;
        } else if (word == "noconnect") {
            // Earlier matches are kept, so several lines can name several agents: "noconnect 1"
            // followed by "noconnect 3" stops both.
            s.noConnect = s.noConnect || forMe(in, index);
        } else if (word == "close") {
            s.closeOnRequest = s.closeOnRequest || forMe(in, index);
        } else if (word == "fail") {
            std::string text;
            // Takes the rest of the line, inner blanks included, after dropping the blanks behind
            // the directive word.
            std::getline(in >> std::ws, text);
            s.fails.push_back(text);
        } else if (word == "error") {
            in >> s.errorClass >> s.errorRc >> s.errorRs;
        } else if (word == "progress") {
            s.progress = true;
        } else if (word == "extra") {
            s.extra = true;
        } else if (word == "object") {
            Object o;
            std::string desc1, desc2;
            // A description holds one blank or two ("... 1.COPY 0001"): it is given with "+" for blanks.
            in >> o.server >> o.desc >> o.name >> o.insDate >> o.expDate >> o.size;
            // The fields are split at blanks, so the description has to arrive as one word:
            // "A+1.COPY+0001" becomes "A 1.COPY 0001". A literal plus sign therefore cannot be
            // scripted.
            for (char& c : o.desc)
                if (c == '+') c = ' ';
            s.objects.push_back(o);
        } else if (word == "deleted") {
            std::string desc, name;
            in >> desc >> name;
            for (char& c : desc)
                if (c == '+') c = ' ';
            // An empty name cannot be read as a word, so "-" stands for it.
            s.deleted.emplace_back(desc, name == "-" ? "" : name);
        } else if (word == "refusedeletes") {
            in >> s.refuseDeletes;
        } else if (word == "log") {
            in >> s.log;
        }
    }
    return s;
}

// Plain substring search, case-sensitive, in either the name or the description; one matching text
// is enough.
bool fails(const Script& s, const std::string& name, const std::string& desc) {
    for (const std::string& f : s.fails)
        if (name.find(f) != std::string::npos || desc.find(f) != std::string::npos) return true;
    return false;
}

// The file is opened for append and closed again for each line, so the line is written out before
// the caller sends its answer, and agents sharing a script can share the log.
void logLine(const Script& s, const std::string& line) {
    if (s.log.empty()) return;
    std::ofstream(s.log, std::ios::app) << line << "\n";
}

// "#NULL" in a request matches any value; everything else must be equal.
bool matches(const std::string& pattern, const std::string& value) {
    return pattern == "#NULL" || pattern == value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s host port index job trace\n", argv[0]);
        return 2;
    }
    proto::setAgentSide(true);
    const int port = std::atoi(argv[2]);
    const int index = std::atoi(argv[3]);
    const int job = std::atoi(argv[4]);
    Script script = readScript(index);
    if (script.noConnect) return 0;
    const int fd = proto::comm_connect(argv[1], port);
    if (fd < 0) return 2;
    proto::set_sock_opts(fd);
    proto::send_ok_msg(fd, index, job, script.version);
    bool first = true;
    for (;;) {
        const proto::Received m = proto::receive_message(fd);
        if (m.kind <= 0 || m.header.type == proto::kStop) break;
        // Checked before logging and answering, so the request that triggers the close leaves no
        // trace in the log.
        if (script.closeOnRequest) break;
        // The scripted error and the extra messages go out once per connection, ahead of the first
        // answer. They do not replace it: the request is still handled below.
        if (first) {
            first = false;
            if (script.errorClass >= 0)
                proto::send_error_msg(
                    fd, index,
                    proto::ErrorMsg{script.errorRc, script.errorRs, script.errorClass, 0, "scripted"});
            if (script.extra) {
                proto::send_message(fd, 99, index, std::vector<uint8_t>(100, 'x'));
                proto::send_message(fd, proto::kBidDeleted, index,
                                    proto::encode(proto::DeletedMsg{"X", "Y"}));
            }
        }
        switch (m.header.type) {
            case proto::kBackupRequest: {
                const auto req = proto::decode<proto::BackupRequest>(m.body);
                std::string line = std::to_string(index) + " 10";
                proto::BackupOk ok;
                proto::BackupError err;
                ok.server = err.server = req.server;
                ok.mgmt = err.mgmt = req.mgmt;
                size_t good = 0, bad = 0;
                // The slots are filled from the front; the first empty name ends the list.
                for (size_t i = 0; i < proto::kSlots && !req.names[i].empty(); ++i) {
                    line += " " + req.names[i] + "/" + std::to_string(req.copies[i]);
                    if (script.progress)
                        proto::send_progress_msg(
                            fd, index, proto::ProgressMsg{1, 50.0, req.names[i], req.copies[i], 0.0});
                    if (fails(script, req.names[i], req.descs[i])) {
                        err.names[bad++] = req.names[i];
                        err.copy = req.copies[i];
                    } else {
                        ok.stats[good].values[6] = 2.0;
                        ok.names[good++] = req.names[i];
                        ok.copy = req.copies[i];
                    }
                }
                logLine(script, line);
                // One answer a request: when a file fails, the whole request does.
                if (bad) {
                    // Replaces the failed names gathered in the loop with all requested ones: for
                    // files A and B where only B fails, the answer names A and B.
                    err.names = req.names;
                    proto::send_message(fd, proto::kBackupError, index, proto::encode(err));
                } else {
                    proto::send_message(fd, proto::kBackupOk, index, proto::encode(ok));
                }
                break;
            }
            case proto::kRestoreRequest: {
                const auto req = proto::decode<proto::RestoreRequest>(m.body);
                std::string line = std::to_string(index) + " 30";
                proto::RestoreOk ok;
                proto::RestoreError err;
                ok.server = err.server = req.server;
                size_t good = 0, bad = 0;
                for (size_t i = 0; i < proto::kSlots && !req.names[i].empty(); ++i) {
                    line += " " + req.names[i] + "/" + req.descs[i];
                    if (fails(script, req.names[i], req.descs[i])) {
                        err.names[bad] = req.names[i];
                        err.bids[bad++] = req.descs[i];
                    } else {
                        ok.names[good] = req.names[i];
                        ok.paths[good] = req.paths[i];
                        ok.bids[good++] = req.descs[i];
                    }
                }
                logLine(script, line);
                if (bad) {
                    err.names = req.names;
                    // The descriptions sent with a restore request go back as the bids of the
                    // error, slot by slot beside the names.
                    err.bids = req.descs;
                    proto::send_message(fd, proto::kRestoreError, index, proto::encode(err));
                } else {
                    proto::send_message(fd, proto::kRestoreOk, index, proto::encode(ok));
                }
                break;
            }
            case proto::kQueryRequest: {
                const auto req = proto::decode<proto::QueryRequest>(m.body);
                logLine(script, std::to_string(index) + " 20 " + req.bid + " " + req.name);
                // The bid is compared as a prefix, the name as a whole: bid "A 1" finds both "A
                // 1.COPY" and "A 10.COPY". Each hit is a message of its own.
                for (const Object& o : script.objects)
                    if (matches(req.name, o.name) && (req.bid == "#NULL" || o.desc.rfind(req.bid, 0) == 0))
                        proto::send_message(fd, proto::kQueried, index,
                                            proto::encode(proto::QueryResult{o.server, o.desc, o.name,
                                                                             o.insDate, o.expDate, o.size}));
                // Closes the result list, and is sent even when nothing matched.
                proto::send_message(fd, proto::kQueryOk, index, {});
                break;
            }
            case proto::kDeleteRequest:
            case proto::kDeleteBidRequest: {
                const auto req = proto::decode<proto::DeleteRequest>(m.body);
                logLine(script, std::to_string(index) + " " + std::to_string(m.header.type) + " " + req.bid);
                // With "refusedeletes 2" the first two deletes, of either type, get only the
                // error, and the third is answered normally.
                if (script.refuseDeletes > 0) {
                    --script.refuseDeletes;
                    proto::ErrorTexts e;
                    e.texts = {req.bid, "", "refused by the store (rc=-50)."};
                    proto::send_message(fd, proto::kDeleteError, index, proto::encode(e));
                    break;
                }
                // The list is not changed, so repeating a delete reports the same objects again.
                for (const auto& [desc, name] : script.deleted)
                    if (desc.rfind(req.bid, 0) == 0)
                        proto::send_message(fd, proto::kDeleted, index,
                                            proto::encode(proto::DeletedMsg{desc, name}));
                proto::send_message(
                    fd, m.header.type == proto::kDeleteRequest ? proto::kDeleteOk : proto::kDeleteBidOk,
                    index, {});
                break;
            }
            // Other request types get no answer and no log line; the connection stays open for the
            // next message.
            default:
                break;
        }
    }
    ::close(fd);
    return 0;
}
